// What the board says to its callers about sign-up, commands, private lines
// and rooms, every text in one place; {NAME} marks what is filled in.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

namespace board::text {

// The text with each {KEY} replaced by its value; an unknown one stays.
std::string fill(std::string_view text,
                 std::initializer_list<std::pair<std::string_view, std::string_view>> values);

// The greeting's line for a newcomer, when sign-up is on.
inline constexpr std::string_view sign_up_offer = "New here? Type new as your name to sign up.\r\n";

// Sign-up.
inline constexpr std::string_view sign_up_word = "new";  // typed at the name prompt
inline constexpr std::string_view sign_up_start =
    "\r\nSign-up. Choose a name of {MIN} to {MAX} letters, digits, _ or -, a letter first (an "
    "empty line goes back).\r\n";
inline constexpr std::string_view sign_up_name_prompt = "New name: ";
inline constexpr std::string_view sign_up_name_rule =
    "A name has {MIN} to {MAX} characters, each a letter, a digit, _ or -, a letter first.\r\n";
inline constexpr std::string_view sign_up_name_taken = "The name {NAME} is taken.\r\n";
inline constexpr std::string_view sign_up_password_rule =
    "Choose a password of {MIN} to {MAX} characters (no control characters).\r\n";
inline constexpr std::string_view sign_up_password_prompt = "Password: ";
inline constexpr std::string_view sign_up_again_prompt = "The same password again: ";
inline constexpr std::string_view sign_up_passwords_differ = "The two passwords differ.\r\n";
inline constexpr std::string_view sign_up_made = "Your account {NAME} is made. Welcome aboard!\r\n";
inline constexpr std::string_view sign_up_failed =
    "Your account could not be made. Please call again later.\r\n";
inline constexpr std::string_view sign_up_refused =
    "Too many accounts were made from your address lately. Please call again later.\r\n";

// The commands: /help lists each with one line.
struct CommandHelp {
  std::string_view usage, what;
};
inline constexpr CommandHelp command_help[] = {
    {"/help", "this list"},
    {"/who", "who is on line, their room, way in, terminal and idle time"},
    {"/msg NAME text", "a private line to NAME alone"},
    {"/me text", "an action: \"* yourname text\""},
    {"/join ROOM", "go to the room ROOM (made when first joined)"},
    {"/rooms", "the rooms and how many are in each"},
    {"/terminal KIND", "change your terminal; /terminal alone tells the kinds"},
    {"/quit", "log off (so does Ctrl-D on an empty line)"},
    {"//text", "a line that begins with a slash: /text"},
};
inline constexpr std::string_view welcome_help =
    "/help lists the commands; Ctrl-D on an empty line logs you off.\r\n";
inline constexpr std::string_view help_title = "Commands:\r\n";
inline constexpr std::string_view unknown_command = "unknown command, /help lists them\r\n";
inline constexpr std::string_view goodbye = "Goodbye.\r\n";

// Private lines: as the one it is for sees it, and as its sender does.
inline constexpr std::string_view private_shown = "(private) {NAME}: ";
inline constexpr std::string_view private_echo = "(private to {TO}) {NAME}: ";
inline constexpr std::string_view msg_usage = "Type /msg NAME text.\r\n";
inline constexpr std::string_view msg_nobody = "{NAME} is not on line.\r\n";
inline constexpr std::string_view msg_self = "That is you.\r\n";
inline constexpr std::string_view me_usage = "Type /me text.\r\n";

// Rooms.
inline constexpr std::string_view main_room = "main";
inline constexpr std::string_view join_usage = "Type /join ROOM.\r\n";
inline constexpr std::string_view room_name_rule =
    "A room's name has {MIN} to {MAX} characters, each a letter, a digit, _ or -, a letter "
    "first.\r\n";
inline constexpr std::string_view in_room_already = "You are in {ROOM} already.\r\n";
inline constexpr std::string_view you_joined = "You are in {ROOM} now{WITH}.\r\n";
inline constexpr std::string_view joined_with = ", with {NAMES}";
inline constexpr std::string_view alone_in_room = "; nobody else is here yet";
inline constexpr std::string_view joined_room = "{NAME} has joined {ROOM}.\r\n";
inline constexpr std::string_view left_room = "{NAME} has gone to {ROOM}.\r\n";
inline constexpr std::string_view rooms_title = "Rooms:\r\n";
inline constexpr std::string_view one_caller = "1 caller";
inline constexpr std::string_view callers = "{N} callers";
inline constexpr std::string_view who_title = "Who is on line:\r\n";
inline constexpr std::string_view whole_line = "{NAME}: ";  // a room's line
inline constexpr std::string_view action_line = "* {NAME} ";

// Recent lines, shown to a caller joining a room, set apart from what follows.
inline constexpr std::string_view recent_start = "-- The last lines in {ROOM} --\r\n";
inline constexpr std::string_view recent_end = "-- End of the last lines --\r\n";

}  // namespace board::text
