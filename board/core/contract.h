// What the module needs of its message file, as the host sees it: every
// option it reads (and as which kind) and every message it formats. The board
// checks a file against this before the module may use it, at start-up and
// at every reload, so that a file the module would stop on is refused while
// the old one still stands. A change to what the module reads or formats
// changes this table with it.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "board/core/error.h"
#include "board/core/message_file.h"

namespace board {

struct NeededOptions {
  int16_t first, last;  // a range of option numbers, both included
  OptionKind kind;      // as the module reads them
  const char* role;     // what the module takes from them
};

struct NeededMessage {
  int16_t number;
  const char* role;  // when the module formats it
};

struct MessageFileContract {
  std::string_view file;  // as the module names it to open_message_file
  std::span<const NeededOptions> options;
  std::span<const NeededMessage> messages;
};

inline constexpr NeededOptions qovran_options[] = {
    {2, 2, OptionKind::text, "the color key"},
    {3, 3, OptionKind::text, "the blink key"},
    {4, 4, OptionKind::text, "the character code key"},
    {6, 6, OptionKind::yes_no, "whether the handler waits for the first logon"},
    {7, 7, OptionKind::yes_no, "whether a refused blink is told"},
    {9, 9, OptionKind::yes_no, "whether the logon notice is sent"},
    {10, 10, OptionKind::character, "the lead character"},
    {11, 11, OptionKind::character, "the escape character"},
    {12, 265, OptionKind::yes_no, "whether character codes 1 to 254 are permitted"},
};

inline constexpr NeededMessage qovran_messages[] = {
    {267, "the help, for ~?"},
    {268, "the logon notice"},
    {269, "a blink refused"},
    {270, "the character code help, for ~c?"},
    {271, "the code table, cached at start-up and reload"},
    {272, "the code table's second part, cached likewise"},
};

inline constexpr MessageFileContract contracts[] = {
    {"QOVRAN.MCV", qovran_options, qovran_messages},
};

// The contract of the file the module opens by that name, if it has one.
const MessageFileContract* contract_for(std::string_view mcv_name);

// Whether compiled (from the source named source_name) holds all the contract
// needs. The error lists every message and option missing ("message 267 is
// missing; options 12-20 are missing (read as yesno)"), or else names the
// first option declared as another kind, with its line.
Status check_contract(const MessageFileContract& contract, const CompiledMessages& compiled,
                      const std::string& source_name);

}  // namespace board
