// The teleconference's rooms: which room each caller is in, how many are in
// each, and each room's last lines, bounded in lines and bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace board {

class Rooms {
 public:
  // The most bytes of recent lines a room holds, whatever the count of lines,
  // and all rooms together (past that, the room holding the most lets its
  // oldest go).
  static constexpr size_t max_recent_bytes = 64 * 1024;
  static constexpr size_t max_all_recent_bytes = 4 * 1024 * 1024;

  // How many recent lines each room keeps; 0 keeps none.
  void set_recent(size_t lines);
  size_t recent_lines() const { return recent_lines_; }

  // The caller is in the room of that name (made when first entered, its
  // spelling the first caller's), out of the one they were in, which goes
  // when the last caller leaves it; main always stays.
  void enter(int16_t user, std::string_view room);
  // The caller is off the board.
  void leave(int16_t user);
  // Their room's name; empty when they are in none.
  const std::string& room_of(int16_t user) const;
  // Whether both callers are in the same room.
  bool together(int16_t a, int16_t b) const {
    const Room* r = at(a);
    return r != nullptr && r == at(b);
  }
  // The room of that name, ignoring case; empty when there is none.
  std::string find(std::string_view room) const;

  struct Count {
    std::string name;
    size_t callers = 0;
  };
  // Every room, main first, the others by name.
  std::vector<Count> list() const;

  // A line the callers of user's room were shown, kept as they saw it.
  void remember(int16_t user, std::string line);
  // The room's last lines, oldest first.
  std::vector<std::string> recent(int16_t user) const;

 private:
  struct Room {
    std::string name;
    size_t callers = 0;
    std::deque<std::string> recent;
    size_t recent_bytes = 0;
  };
  Room* at(int16_t user) const;
  void trim(Room& room);
  void drop_oldest(Room& room);

  std::map<std::string, Room> rooms_;  // by the name in lower case
  std::vector<Room*> of_user_;         // null: not in a room
  size_t recent_lines_ = 0;
  size_t all_recent_bytes_ = 0;
};

}  // namespace board
