// SSH public keys read, checked and fingerprinted.
#include "board/net/ssh_keys.h"

#include <libssh/libssh.h>

#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <sstream>

#include "board/core/file.h"

namespace board {

namespace {

// A public key file holds a line of a few hundred bytes.
constexpr size_t max_public_key_file = size_t{1024} * 1024;

// Deletes for KeyPtr, so that every return in parse_ssh_public_key after the import gives the key
// back to libssh.
struct FreeKey {
  void operator()(ssh_key k) const { ssh_key_free(k); }
};
using KeyPtr = std::unique_ptr<ssh_key_struct, FreeKey>;

// Matched whole against the name libssh gives the key itself, so a certificate type or DSA is
// refused simply by not being listed. A new kind needs its name here before describe lets it
// through.
bool accepted_type(std::string_view type) {
  return type == "ssh-ed25519" || type == "ecdsa-sha2-nistp256" || type == "ecdsa-sha2-nistp384" ||
         type == "ecdsa-sha2-nistp521" || type == "ssh-rsa";
}

// The bytes of base64 text (padding optional); none if it is not base64.
std::optional<std::string> from_base64(std::string_view text) {
  std::string out;
  // Each character adds six bits at the low end of bits, and count says how many are not yet
  // written out. Old bits are never masked off: they shift out of the top, and the 0xff below
  // picks the byte wanted. For "TWFu", T (19) and W (22) make 1238 with count 12; shifted right by
  // 4 that is 77, the byte 'M', and 4 bits wait for the next character.
  uint32_t bits = 0;
  int count = 0;
  for (const char c : text) {
    int v = -1;
    if (c >= 'A' && c <= 'Z') v = c - 'A';
    if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
    if (c >= '0' && c <= '9') v = c - '0' + 52;
    if (c == '+') v = 62;
    if (c == '/') v = 63;
    // Padding ends the text: what follows it is not looked at, and fewer than eight bits left over
    // are dropped.
    if (c == '=') break;
    if (v < 0) return std::nullopt;
    bits = (bits << 6) | static_cast<uint32_t>(v);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out.push_back(static_cast<char>((bits >> count) & 0xff));
    }
  }
  return out;
}

// The bits of an RSA key's modulus, from its blob: string "ssh-rsa", mpint
// e, mpint n (RFC 4253, 6.6); 0 when the blob is not that.
int rsa_bits(std::string_view blob) {
  // Takes one length-prefixed field off the front of blob, the length being four bytes, high byte
  // first. Each call moves blob on, so the calls must come in the order of the fields.
  const auto field = [&blob](std::string_view& out) {
    if (blob.size() < 4) return false;
    const auto* p = reinterpret_cast<const unsigned char*>(blob.data());
    const uint32_t n =
        (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
    // Checked before the cut, since remove_prefix past the end of a view is undefined.
    if (blob.size() - 4 < n) return false;
    out = blob.substr(4, n);
    blob.remove_prefix(4 + n);
    return true;
  };
  std::string_view type, e, n;
  if (!field(type) || !field(e) || !field(n) || type != "ssh-rsa") return 0;
  while (!n.empty() && n.front() == '\0') n.remove_prefix(1);
  // An empty or all-zero modulus stops here; the loop below needs a set bit in the first byte to
  // end.
  if (n.empty()) return 0;
  int bits = static_cast<int>(n.size()) * 8;
  // Takes off the unset bits at the top of the first byte. 257 bytes starting with the mpint's
  // zero sign byte become 256, or 2048 bits; a first byte of 0x80 keeps all 2048, while 0x7f gives
  // 2047, which is refused.
  for (auto top = static_cast<unsigned char>(n.front()); (top & 0x80) == 0; top <<= 1) --bits;
  return bits;
}

// The checks and the fingerprint, for a key libssh read.
Result<SshKey> describe(ssh_key key, std::string comment) {
  // The key is only borrowed here: both callers keep it, and no path frees it. The type comes from
  // the key and not from any text that came with it.
  const char* type = ssh_key_type_to_char(ssh_key_type(key));
  if (type == nullptr || !accepted_type(type)) {
    return Error{std::string("an SSH key of type ") + (type != nullptr ? type : "unknown") +
                     " is not taken (Ed25519, ECDSA and RSA of at least 2048 bits are)",
                 {},
                 0};
  }
  char* b64 = nullptr;
  if (ssh_pki_export_pubkey_base64(key, &b64) != SSH_OK || b64 == nullptr) {
    return Error{"cannot read the SSH key", {}, 0};
  }
  SshKey out{type, b64, {}, std::move(comment)};
  std::free(b64);
  if (out.type == "ssh-rsa") {
    const auto blob = from_base64(out.blob);
    // A blob that cannot be taken apart counts as 0 bits and so fails the test below, rather than
    // passing unmeasured.
    const int bits = blob ? rsa_bits(*blob) : 0;
    if (bits < min_rsa_bits) {
      return Error{"an RSA key of " + std::to_string(bits) + " bits is too weak (at least " +
                       std::to_string(min_rsa_bits) + ")",
                   {},
                   0};
    }
  }
  unsigned char* hash = nullptr;
  size_t size = 0;
  if (ssh_get_publickey_hash(key, SSH_PUBLICKEY_HASH_SHA256, &hash, &size) != 0) {
    return Error{"cannot take the SSH key's fingerprint", {}, 0};
  }
  char* text = ssh_get_fingerprint_hash(SSH_PUBLICKEY_HASH_SHA256, hash, size);
  // Freed before the test, so that the hash does not leak when no text could be made of it.
  ssh_clean_pubkey_hash(&hash);
  if (text == nullptr) return Error{"cannot take the SSH key's fingerprint", {}, 0};
  out.fingerprint = text;
  ssh_string_free_char(text);
  return out;
}

}  // namespace

Result<SshKey> parse_ssh_public_key(std::string_view line) {
  const auto blank = [](char c) { return c == ' ' || c == '\t'; };
  // Skips blanks, then cuts the next word off line, so each call carries on where the last one
  // stopped. At the end of the line it gives an empty word.
  const auto word = [&]() {
    while (!line.empty() && blank(line.front())) line.remove_prefix(1);
    size_t n = 0;
    while (n < line.size() && !blank(line[n])) ++n;
    const std::string_view w = line.substr(0, n);
    line.remove_prefix(n);
    return w;
  };
  // From "ssh-ed25519 AAAA my laptop" these take the type and the blob, and line is left holding
  // "my laptop", the comment, inner spaces kept.
  const std::string type(word());
  const std::string blob(word());
  while (!line.empty() && blank(line.front())) line.remove_prefix(1);
  while (!line.empty() && (blank(line.back()) || line.back() == '\r')) line.remove_suffix(1);
  if (type.empty() || blob.empty()) {
    return Error{"expected an OpenSSH public key: TYPE KEY [COMMENT]", {}, 0};
  }
  const enum ssh_keytypes_e named = ssh_key_type_from_name(type.c_str());
  if (named == SSH_KEYTYPE_UNKNOWN) {
    return Error{
        "'" + type + "' is not a kind of SSH key (options before the key are not taken)", {}, 0};
  }
  ssh_key raw = nullptr;
  if (ssh_pki_import_pubkey_base64(blob.c_str(), named, &raw) != SSH_OK || raw == nullptr) {
    return Error{"not a valid " + type + " key", {}, 0};
  }
  // Owned from here on; describe gets the raw pointer and the key is freed on return.
  KeyPtr key(raw);
  if (ssh_key_type(raw) != named) {
    return Error{"the key is not of the type its line names, " + type, {}, 0};
  }
  return describe(raw, std::string(line));
}

Result<SshKey> read_ssh_public_key(const std::string& file) {
  std::istringstream opened;
  if (file != "-") {
    Result<std::string> text = read_regular_file(file, "the key file", max_public_key_file);
    if (!text) return text.error();
    opened.str(std::move(*text));
  }
  std::istream& in = file == "-" ? std::cin : opened;
  const std::string shown = file == "-" ? "standard input" : file;
  std::string line;
  std::optional<SshKey> found;
  // Blank and comment lines are counted too, so the number in an error is the one an editor shows.
  for (int number = 1; std::getline(in, line); ++number) {
    const size_t first = line.find_first_not_of(" \t\r");
    if (first == std::string::npos || line[first] == '#') continue;
    // A private key given by mistake is named as such, and nothing of it shown.
    if (line.find("PRIVATE KEY") != std::string::npos) {
      return Error{"a private key: give its public half (the .pub file)", shown, number};
    }
    if (found) return Error{"more than one key: add them one at a time", shown, number};
    auto key = parse_ssh_public_key(line);
    // The parser knows neither file nor line, so its message is wrapped again with both.
    if (!key) return Error{key.error().message(), shown, number};
    found = std::move(*key);
  }
  if (!found) return Error{"no SSH public key in it", shown, 0};
  return std::move(*found);
}

// The key stays the caller's. A client offers no comment with it, so that field is left empty.
Result<SshKey> offered_ssh_key(ssh_key_struct* key) {
  if (key == nullptr) return Error{"no key", {}, 0};
  return describe(key, {});
}

}  // namespace board
