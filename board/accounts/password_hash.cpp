// Passwords hashed with libcrypt's salted yescrypt, and checked against a
// hash in constant time.
#include <crypt.h>
#include <string.h>  // explicit_bzero

#include <cerrno>
#include <cstring>
#include <memory>

#include "board/accounts/accounts.h"

namespace board {

namespace {

// libcrypt's work area holds what it derived from the password: cleared
// before it is freed.
struct CryptArea {
  crypt_data data{};
  ~CryptArea() { explicit_bzero(&data, sizeof data); }
};

// The hash of password under setting (a salt, or a whole hash to check
// against); empty if libcrypt refuses.
std::string run_crypt(std::string_view password, const char* setting) {
  const Secret phrase(password);
  auto area = std::make_unique<CryptArea>();
  const char* hashed = crypt_rn(phrase.c_str(), setting, &area->data, sizeof area->data);
  return hashed == nullptr ? std::string() : std::string(hashed);
}

bool constant_time_equal(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  volatile unsigned char difference = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    difference = difference | static_cast<unsigned char>(a[i] ^ b[i]);
  }
  return difference == 0;
}

}  // namespace

Result<std::string> hash_password(std::string_view password) {
  char salt[CRYPT_GENSALT_OUTPUT_SIZE];
  if (crypt_gensalt_rn("$y$", 0, nullptr, 0, salt, sizeof salt) == nullptr) {
    return Error{std::string("cannot make a salt: ") + std::strerror(errno)};
  }
  std::string hash = run_crypt(password, salt);
  if (hash.empty()) return Error{std::string("cannot hash the password: ") + std::strerror(errno)};
  return hash;
}

bool password_matches(std::string_view password, const std::string& hash) {
  return constant_time_equal(run_crypt(password, hash.c_str()), hash);
}

}  // namespace board
