// What the module needs of its message file, and a compiled file checked against it.
#include "board/core/contract.h"

#include <string>
#include <vector>

namespace board {
namespace {

// "12", "12, 14" or "12-265, 267": ascending numbers with their runs joined.
std::string number_list(const std::vector<int16_t>& numbers) {
  // Takes one run per turn: for 12, 13, 14, 267 the first turn moves j from 0 to 2 and writes
  // "12-14", and the next starts at index 3 and adds ", 267". Numbers must ascend without repeats
  // for the runs to be found.
  std::string out;
  for (size_t i = 0; i < numbers.size();) {
    size_t j = i;
    while (j + 1 < numbers.size() && numbers[j + 1] == numbers[j] + 1) ++j;
    if (!out.empty()) out += ", ";
    out += std::to_string(numbers[i]);
    if (j > i) out += "-" + std::to_string(numbers[j]);
    i = j + 1;
  }
  return out;
}

// numbers must not be empty; the callers below check that first.
std::string missing(const char* what, const std::vector<int16_t>& numbers) {
  const bool one = numbers.size() == 1;
  return std::string(what) + (one ? " " : "s ") + number_list(numbers) +
         (one ? " is missing" : " are missing");
}

}  // namespace

const MessageFileContract* contract_for(std::string_view mcv_name) {
  for (const MessageFileContract& c : contracts) {
    // An exact match, case included; null means there is nothing to check.
    if (c.file == mcv_name) return &c;
  }
  return nullptr;
}

Status check_contract(const MessageFileContract& contract, const CompiledMessages& compiled,
                      const std::string& source_name) {
  std::string why;
  auto add = [&why](const std::string& part) { why += (why.empty() ? "" : "; ") + part; };

  std::vector<int16_t> messages;
  for (const NeededMessage& m : contract.messages) {
    if (compiled.messages.count(m.number) == 0) messages.push_back(m.number);
  }
  if (!messages.empty()) add(missing("message", messages));

  const Option* mismatch = nullptr;
  int16_t mismatch_number = 0;
  OptionKind mismatch_read = OptionKind::text;
  for (const NeededOptions& range : contract.options) {
    std::vector<int16_t> absent;
    // Counted in int, so that ++n cannot overflow even if last were the highest int16_t.
    for (int n = range.first; n <= range.last; ++n) {
      auto it = compiled.options.find(static_cast<int16_t>(n));
      if (it == compiled.options.end()) {
        absent.push_back(static_cast<int16_t>(n));
      } else if (it->second.kind != range.kind && mismatch == nullptr) {
        // Only the first mismatch is kept, and it points into compiled, which outlives this call.
        mismatch = &it->second;
        mismatch_number = static_cast<int16_t>(n);
        mismatch_read = range.kind;
      }
    }
    if (!absent.empty()) {
      // Each range is reported on its own: with 7 and 9 both gone the error has two parts joined
      // by "; ", since each names the kind it is read as.
      add(missing("option", absent) + " (read as " + kind_name(range.kind) + ")");
    }
  }
  // Missing entries go before a wrong kind and carry no line, there being no declaration to point
  // to.
  if (!why.empty()) return Error{why, source_name};
  if (mismatch != nullptr) {
    return Error{"option " + std::to_string(mismatch_number) + " is declared " +
                     kind_name(mismatch->kind) + " but read as " + kind_name(mismatch_read),
                 source_name, mismatch->line};
  }
  return {};
}

}  // namespace board
