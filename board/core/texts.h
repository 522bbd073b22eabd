// The shape of the teleconference's lines (who said a line, an action, a
// private line) and the words the board takes as typed; what it says to its
// callers is the operator's, in BOARD.MSG (board_texts.h). {NAME} marks what
// is filled in.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

namespace board::text {

// The text with each {KEY} replaced by its value; an unknown one stays.
std::string fill(std::string_view text,
                 std::initializer_list<std::pair<std::string_view, std::string_view>> values);

// Typed at the name prompt to sign up.
inline constexpr std::string_view sign_up_word = "new";

// The room every caller starts in, which is never removed.
inline constexpr std::string_view main_room = "main";

// A line as the room shows it, before what was typed: said, done (/me), and
// private (/msg) as the one it is for sees it and as its sender does.
inline constexpr std::string_view whole_line = "{NAME}: ";
inline constexpr std::string_view action_line = "* {NAME} ";
inline constexpr std::string_view private_shown = "(private) {NAME}: ";
inline constexpr std::string_view private_echo = "(private to {TO}) {NAME}: ";

}  // namespace board::text
