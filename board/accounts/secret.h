// A password in memory of its own: a fixed block allocated once, so that no
// growth ever leaves an old copy behind; moved by handing the block over,
// never copied; wiped with explicit_bzero when done with and when destroyed.
// std::string cannot promise this: a short one lives in its inline buffer,
// which a move copies, and a growing one reallocates.
#pragma once

#include <cstddef>
#include <string_view>

namespace board {

// One more than the longest password, so that a line too long for one still
// shows as too long.
inline constexpr size_t secret_capacity = 255;

class Secret {
 public:
  Secret() = default;
  // Holds the first secret_capacity characters of text.
  explicit Secret(std::string_view text);
  ~Secret();
  Secret(Secret&& other) noexcept;
  Secret& operator=(Secret&& other) noexcept;
  Secret(const Secret&) = delete;
  Secret& operator=(const Secret&) = delete;

  // Wipes what is held and holds the first secret_capacity characters of text.
  void assign(std::string_view text);
  // False, and nothing added, when the secret is full.
  bool push_back(char c);
  // Overwrites every character with zeros and holds nothing; the block stays.
  void wipe();

  std::string_view view() const { return {data_, size_}; }
  const char* c_str() const { return data_ == nullptr ? "" : data_; }
  const char* data() const { return data_; }
  char* data() { return data_; }  // for explicit_bzero of size() bytes
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

 private:
  void allocate();
  void release();

  char* data_ = nullptr;  // secret_capacity + 1 bytes, NUL-terminated, or none yet
  size_t size_ = 0;
};

}  // namespace board
