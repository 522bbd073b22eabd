// The SSH server's host key, made on the first start and read on every later one.
#include "board/net/ssh_host_key.h"

#include <fcntl.h>
#include <libssh/libssh.h>
#include <string.h>  // explicit_bzero
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "board/core/file.h"

namespace board {

void HostKey::Free::operator()(ssh_key_struct* owned) const { ssh_key_free(owned); }

namespace {

// A private key file is a few hundred bytes; anything much larger is not one.
constexpr size_t max_key_file = size_t{64} * 1024;

Error file_error(const std::string& path, const std::string& what) { return Error{what, path, 0}; }

std::string errno_text() { return std::strerror(errno); }

// Writes the new key where none is; O_EXCL, so that of two boards started at
// once one makes the key and the other reads it.
Result<bool> make_key(const std::string& path) {
  ssh_key key = nullptr;
  if (ssh_pki_generate(SSH_KEYTYPE_ED25519, 0, &key) != SSH_OK) {
    return file_error(path, "cannot make an Ed25519 host key");
  }
  char* text = nullptr;
  const int exported = ssh_pki_export_privkey_base64(key, nullptr, nullptr, nullptr, &text);
  ssh_key_free(key);
  if (exported != SSH_OK) return file_error(path, "cannot write the new host key out");
  const size_t size = std::strlen(text);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  bool written = fd >= 0;
  const int open_errno = errno;
  for (size_t done = 0; written && done < size;) {
    const ssize_t n = ::write(fd, text + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    written = n > 0;
    if (written) done += static_cast<size_t>(n);
  }
  written = written && ::fsync(fd) == 0;
  const int write_errno = errno;
  explicit_bzero(text, size);
  ssh_string_free_char(text);
  if (fd < 0) {
    if (open_errno == EEXIST) return false;  // made by another start meanwhile
    errno = open_errno;
    return file_error(path, "cannot create the host key: " + errno_text());
  }
  ::close(fd);
  if (!written) {
    ::unlink(path.c_str());
    errno = write_errno;
    return file_error(path, "cannot write the host key: " + errno_text());
  }
  return true;
}

Result<HostKey> read_key(const std::string& path) {
  // Without blocking or following a link: a FIFO in the key's place is
  // refused, not waited on.
  struct stat st {};
  Result<std::string> read = read_regular_file(path, "the host key", max_key_file, &st, true);
  if (!read) return read.error();
  std::string& text = *read;
  const auto wiped = [&text](Error error) {
    explicit_bzero(text.data(), text.size());
    return error;
  };
  if (st.st_uid != ::geteuid()) {
    return wiped(
        file_error(path, "the host key belongs to another user; it must be the board's own"));
  }
  if (Status private_key = check_private_file(path, st); !private_key) {
    return wiped(private_key.error());
  }
  ssh_key key = nullptr;
  const int imported = ssh_pki_import_privkey_base64(text.c_str(), nullptr, nullptr, nullptr, &key);
  explicit_bzero(text.data(), text.size());
  if (imported != SSH_OK) return file_error(path, "the host key cannot be read as a private key");
  HostKey host;
  host.key.reset(key);
  host.path = path;
  if (ssh_key_type(key) != SSH_KEYTYPE_ED25519) {
    return file_error(path, "the host key is not an Ed25519 key");
  }
  unsigned char* hash = nullptr;
  size_t hash_size = 0;
  if (ssh_get_publickey_hash(key, SSH_PUBLICKEY_HASH_SHA256, &hash, &hash_size) != 0) {
    return file_error(path, "cannot take the host key's fingerprint");
  }
  char* fingerprint = ssh_get_fingerprint_hash(SSH_PUBLICKEY_HASH_SHA256, hash, hash_size);
  ssh_clean_pubkey_hash(&hash);
  if (fingerprint == nullptr) return file_error(path, "cannot take the host key's fingerprint");
  host.fingerprint = fingerprint;
  ssh_string_free_char(fingerprint);
  return host;
}

}  // namespace

Result<HostKey> open_host_key(const std::string& config_dir) {
  const std::string path = config_dir + "/" + host_key_file;
  bool created = false;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno != ENOENT) return file_error(path, "cannot look at the host key: " + errno_text());
    Result<bool> made = make_key(path);
    if (!made) return made.error();
    created = *made;
  }
  Result<HostKey> key = read_key(path);
  if (key) key->created = created;
  return key;
}

}  // namespace board
