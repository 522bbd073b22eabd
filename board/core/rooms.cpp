// The teleconference's rooms: who is in which, and each room's last lines.
#include "board/core/rooms.h"

#include "board/core/ascii.h"
#include "board/core/texts.h"

namespace board {

namespace {

// room_of returns a reference, so a caller in no room needs an empty string that outlives the
// call.
const std::string nowhere;

}  // namespace

// A smaller limit takes effect at once on the lines already held; 0 empties every room's.
void Rooms::set_recent(size_t lines) {
  recent_lines_ = lines;
  for (auto& [key, room] : rooms_) trim(room);
}

Rooms::Room* Rooms::at(int16_t user) const {
  const auto k = static_cast<size_t>(user);
  return user >= 0 && k < of_user_.size() ? of_user_[k] : nullptr;
}

// Leaving comes first, even when the room is the same one. A caller alone in a room other than
// main who enters it again therefore finds it made anew, without its recent lines.
void Rooms::enter(int16_t user, std::string_view room) {
  if (user < 0) return;
  leave(user);
  auto [it, made] = rooms_.try_emplace(lower_ascii(room));
  if (made) it->second.name = std::string(room);
  ++it->second.callers;
  const auto k = static_cast<size_t>(user);
  if (k >= of_user_.size()) of_user_.resize(k + 1, nullptr);
  // A map's elements stay where they are as others come and go, so this pointer holds until the
  // room itself is erased.
  of_user_[k] = &it->second;
}

void Rooms::leave(int16_t user) {
  Room* r = at(user);
  if (r == nullptr) return;
  of_user_[static_cast<size_t>(user)] = nullptr;
  if (--r->callers == 0 && !(r->name == text::main_room)) {
    // The room's lines go with it, so their bytes must leave the shared total before the erase.
    all_recent_bytes_ -= r->recent_bytes;
    rooms_.erase(lower_ascii(r->name));
  }
}

const std::string& Rooms::room_of(int16_t user) const {
  const Room* r = at(user);
  return r == nullptr ? nowhere : r->name;
}

std::string Rooms::find(std::string_view room) const {
  const auto it = rooms_.find(lower_ascii(room));
  return it == rooms_.end() ? std::string() : it->second.name;
}

// The map is keyed by lower-case name, so walking it gives the order; main alone is put in front.
std::vector<Rooms::Count> Rooms::list() const {
  std::vector<Count> all;
  for (const auto& [key, room] : rooms_) {
    const Count c{room.name, room.callers};
    if (room.name == text::main_room) {
      all.insert(all.begin(), c);
    } else {
      all.push_back(c);
    }
  }
  return all;
}

// Dropped without a word when the user is in no room, when no lines are kept, or when the line
// alone is over the room's byte limit. The room's own limits are applied before the total's.
void Rooms::remember(int16_t user, std::string line) {
  Room* r = at(user);
  if (r == nullptr || recent_lines_ == 0 || line.size() > max_recent_bytes) return;
  r->recent_bytes += line.size();
  all_recent_bytes_ += line.size();
  r->recent.push_back(std::move(line));
  trim(*r);
  while (all_recent_bytes_ > max_all_recent_bytes) {
    // The fullest room lets go, another before this one when they hold as much.
    Room* most = nullptr;
    for (auto& [key, room] : rooms_) {
      if (&room != r && (most == nullptr || room.recent_bytes > most->recent_bytes)) most = &room;
    }
    // The total is over its limit here, so the fullest room holds bytes and has a line to drop.
    // With 64 rooms full at 64 KiB the total is exactly 4 MiB, and one more byte in another room
    // starts this.
    if (most == nullptr || most->recent_bytes < r->recent_bytes) most = r;
    drop_oldest(*most);
  }
}

void Rooms::trim(Room& room) {
  while (!room.recent.empty() &&
         (room.recent.size() > recent_lines_ || room.recent_bytes > max_recent_bytes)) {
    drop_oldest(room);
  }
}

// The room must hold a line. Both byte counts are lowered while the line is still there to
// measure.
void Rooms::drop_oldest(Room& room) {
  room.recent_bytes -= room.recent.front().size();
  all_recent_bytes_ -= room.recent.front().size();
  room.recent.pop_front();
}

std::vector<std::string> Rooms::recent(int16_t user) const {
  const Room* r = at(user);
  if (r == nullptr) return {};
  return {r->recent.begin(), r->recent.end()};
}

}  // namespace board
