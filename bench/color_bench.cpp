// The translator beside the work it cannot avoid, in the same run: the host
// sets the line and joins it again, both 2045-byte areas are zeroed and the
// line's bytes are copied into them. Each line is measured both ways and the
// report ends with the ratio of the two.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "board/core/services.h"
#include "color/color.h"
#include "module/record.h"
#include "module/state.h"

namespace {

using qovran::module_state;

constexpr int16_t zeroed_area = 2045;

// The module on the operator's example configuration, with a user who holds
// all three of its keys.
void start_module() {
  board::set_config_dir(QOVRAN_SOURCE_DIR "/example");
  _INIT__MURVELTIX();
  host::current_user = board::connect_user(
      "bencher", {module_state.color_key, module_state.blink_key, module_state.char_code_key});
}

// Codes are written with '~' and take the configured lead character.
std::string with_lead(std::string line) {
  for (char& c : line) c = c == '~' ? static_cast<char>(module_state.lead_char) : c;
  return line;
}

// The longest line the translator takes, 254 characters, packed with codes of
// every kind.
std::string packed_line() {
  const std::string codes = "~1a~02b~B3c~9d~c065~4e~b5f~9g";
  std::string line;
  while (line.size() < 254) line += codes;
  line.resize(254);
  return line;
}

void translate(benchmark::State& state, const std::string& line) {
  for (auto _ : state) {
    board::set_input_line(line);
    benchmark::DoNotOptimize(qovran::translate_input());
  }
}

void baseline(benchmark::State& state, const std::string& line) {
  for (auto _ : state) {
    board::set_input_line(line);
    host::restore_input();
    host::fill_bytes(module_state.work_buffer, zeroed_area, 0);
    host::copy_text(module_state.work_buffer, host::input_line);
    host::fill_bytes(module_state.out_buffer, zeroed_area, 0);
    host::copy_text(module_state.out_buffer, module_state.work_buffer);
    benchmark::ClobberMemory();
  }
}

// The usual table, then for each line the translator's time over its
// baseline's (the median when repetitions are asked for).
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  RatioReporter() : ConsoleReporter(OO_Tabular) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.error_occurred) continue;
      const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
      if (run.run_type == Run::RT_Aggregate && !median) continue;
      double& slot = times_[run.run_name.function_name];
      if (median || slot == 0) slot = run.GetAdjustedCPUTime();
    }
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("\n%-12s %s\n", "line", "translate / baseline (CPU time)");
    for (const auto& [name, translated] : times_) {
      const std::string line = name.substr(0, name.find('/'));
      if (name != line + "/translate") continue;
      const auto base = times_.find(line + "/baseline");
      if (base == times_.end() || base->second == 0) continue;
      std::printf("%-12s %.2f\n", line.c_str(), translated / base->second);
    }
  }

 private:
  std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  start_module();

  const std::map<std::string, std::string> lines = {
      {"no_code",
       "A line without a single code, as most of what callers type is: eighty characters"},
      {"typical",
       with_lead(
           "~1Hello ~02everyone~1, the ~B4meeting~9 starts~9 at ~c049~c050 today, see you!!!")},
      {"packed", with_lead(packed_line())},
  };
  for (const auto& [name, line] : lines) {
    benchmark::RegisterBenchmark((name + "/translate").c_str(), translate, line);
    benchmark::RegisterBenchmark((name + "/baseline").c_str(), baseline, line);
  }
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
}
