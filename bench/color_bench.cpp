// The translator beside the work it cannot avoid, in the same run: the host
// sets the line and joins it again, both 2045-byte areas are zeroed, the line
// is copied into one and its translation written into the other, and the line
// goes back as the rules say (compared and split again, or written back and
// split again). Each line is measured both ways and the report ends with the
// ratio of the two.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "board/core/services.h"
#include "color/color.h"
#include "module/record.h"
#include "module/state.h"

namespace {

using qovran::module_state;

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

constexpr std::string_view reset = "\x1b[0m";

// A line to measure, with what the translator makes of it, so that the
// baseline can do the work any translator must do for it.
struct Line {
  std::string typed;
  std::string translation;  // what goes back into input_line, its closing reset left off
  bool rewritten;           // the translation differs from the line
  bool closed;              // with a reset (the bench's lines end in text, not in a code)
  bool cut;                 // to 250 characters before the reset
};

Line prepared(std::string typed) {
  board::set_input_line(typed);
  qovran::translate_input();
  const std::string after = board::joined_input_line();
  std::string translation = module_state.out_buffer;
  const bool closed = translation.ends_with(reset) && after != typed;
  if (closed) translation.resize(translation.size() - reset.size());
  // A cut leaves its intermediate in work_buffer in place of the line.
  const bool cut = closed && typed != module_state.work_buffer;
  return {typed, translation, after != typed, closed, cut};
}

void translate(benchmark::State& state, const Line& line) {
  for (auto _ : state) {
    board::set_input_line(line.typed);
    benchmark::DoNotOptimize(qovran::translate_input());
  }
}

// What the rules force whatever the translator does: the line joined, both
// areas zeroed, the copy made, the translation's bytes written, and then
// either the comparison that finds nothing changed, or the cut and the reset
// where the line needs them and the translation written back; the line split
// again either way.
void baseline(benchmark::State& state, const Line& line) {
  char* out = module_state.out_buffer;
  char* work = module_state.work_buffer;
  for (auto _ : state) {
    board::set_input_line(line.typed);
    host::restore_input();
    host::fill_bytes(work, qovran::zeroed_area, 0);
    host::copy_text(work, host::input_line);
    host::fill_bytes(out, qovran::zeroed_area, 0);
    std::memcpy(out, line.translation.data(), line.translation.size());
    if (!line.rewritten) {
      benchmark::DoNotOptimize(std::memcmp(out, work, line.typed.size() + 1));
      host::parse_input();
      benchmark::ClobberMemory();
      continue;
    }
    if (line.cut) {
      host::copy_bounded(work, out, qovran::reset_cut + 1);
      host::copy_text(out, work);
    }
    if (line.closed) host::append_text(out, reset.data());
    host::fill_bytes(host::input_line, qovran::line_room, 0);
    host::copy_bounded(host::input_line, out, qovran::line_room);
    host::parse_input();
    host::clear_output();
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

  const std::map<std::string, std::string> typed = {
      {"no_code",
       "A line without a single code, as most of what callers type is: eighty characters"},
      {"typical",
       with_lead(
           "~1Hello ~02everyone~1, the ~B4meeting~9 starts~9 at ~c049~c050 today, see you!!!")},
      {"packed", with_lead(packed_line())},
  };
  std::map<std::string, Line> lines;
  for (const auto& [name, text] : typed) lines[name] = prepared(text);
  for (const auto& [name, line] : lines) {
    benchmark::RegisterBenchmark((name + "/translate").c_str(), translate, line);
    benchmark::RegisterBenchmark((name + "/baseline").c_str(), baseline, line);
  }
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
}
