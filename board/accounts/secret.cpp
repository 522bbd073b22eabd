// A password in a block of its own, wiped when done with.
#include "board/accounts/secret.h"

#include <string.h>  // explicit_bzero

#include <algorithm>
#include <utility>

namespace board {

Secret::Secret(std::string_view text) { assign(text); }

Secret::~Secret() { release(); }

// Leaves other with no block, so its destructor frees nothing and no character is copied.
Secret::Secret(Secret&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

Secret& Secret::operator=(Secret&& other) noexcept {
  // Without this test, moving a secret onto itself would wipe and free the block it is to keep.
  if (this != &other) {
    release();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

void Secret::allocate() {
  // Zeroed, with a byte beyond the capacity, so that c_str() finds a NUL even when 255 characters
  // are held.
  if (data_ == nullptr) data_ = new char[secret_capacity + 1]();
}

void Secret::release() {
  if (data_ == nullptr) return;
  explicit_bzero(data_, secret_capacity + 1);
  delete[] data_;
  data_ = nullptr;
  size_ = 0;
}

void Secret::assign(std::string_view text) {
  // Wiping first keeps the tail of a longer password from following a shorter one. So text must
  // not view this secret's own block.
  wipe();
  allocate();
  size_ = std::min(text.size(), secret_capacity);
  std::copy_n(text.data(), size_, data_);
}

bool Secret::push_back(char c) {
  allocate();
  if (size_ == secret_capacity) return false;
  data_[size_++] = c;
  return true;
}

void Secret::wipe() {
  if (data_ != nullptr) explicit_bzero(data_, secret_capacity + 1);
  size_ = 0;
}

}  // namespace board
