/*
 * Builds a module's configuration from defaults and a test's own changes, runs the module's
 * start-up or reload on it and gathers what the host sends. start() resets the host and module,
 * writes the files and hooks the output and message callbacks before start-up runs; reload()
 * rewrites the same folder, so it needs an earlier start(). The callbacks fill two members that
 * the take functions empty, so a test sees only what came since its last take.
 */
#include "support/fixture.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "module/record.h"

namespace qtest {

namespace {

const std::map<int, std::string> default_options = {
    {2, "text 15 \"COLOR\""}, {3, "text 15 \"BLINK\""}, {4, "text 15 \"CHARS\""}, {6, "yesno no"},
    {7, "yesno yes"},         {9, "yesno yes"},         {10, "char '~'"},         {11, "char '!'"},
};

const std::map<int, std::string> default_messages = {
    {267, "help 267"},
    {268, "notice 268"},
    {269, "no blink 269"},
    {270, "codes 270"},
    {271, "table {CLR_CHAR} {CLR_DC065}"},
    {272, "table2 {CLR_ABRT} {CLR_DC066}"},
};

}  // namespace

// Later layers win: the defaults, then "yesno yes" for 12 to 265, then the test's own entries.
// {10, "char 'X'"} replaces the default and gives the line "option 10 char 'X'". The maps keep the
// lines in number order whatever order the test used.
std::string message_source(const Config& config) {
  std::string src = "# written by the test\n";
  std::map<int, std::string> options = default_options;
  for (int n = 12; n <= 265; ++n) options[n] = "yesno yes";
  for (const auto& [n, v] : config.options) options[n] = v;
  for (const auto& [n, v] : options) src += "option " + std::to_string(n) + " " + v + "\n";
  std::map<int, std::string> msgs = default_messages;
  for (const auto& [n, v] : config.messages) msgs[n] = v;
  for (const auto& [n, v] : msgs) {
    src += "message " + std::to_string(n) + " <<END\n" + v + "\nEND\n";
  }
  return src + config.extra;
}

// mkdtemp fills in the X's in place, so dir is the real path afterwards. Each stream is a
// temporary closed at the end of its statement, so both files are complete on return. The caller
// removes the folder.
std::string write_config(const Config& config) {
  std::string dir = (std::filesystem::temp_directory_path() / "qovran-test-XXXXXX").string();
  if (mkdtemp(dir.data()) == nullptr) std::abort();
  std::ofstream(dir + "/QOVRAN.MDF") << "name: " << config.display_name << "\n";
  std::ofstream(dir + "/QOVRAN.MSG", std::ios::binary) << message_source(config);
  return dir;
}

std::string module_so() { return std::string(QOVRAN_BINARY_DIR) + "/qovran.so"; }

// The callback keeps this and a copy of the name, so the Screens object must outlive every caller
// it was given to.
board::Deliver Screens::to(const std::string& name) {
  return [this, name](std::string_view bytes) { seen_[name] += bytes; };
}

std::string Screens::take(const std::string& name) {
  auto it = seen_.find(name);
  if (it == seen_.end()) return {};
  std::string bytes = std::move(it->second);
  seen_.erase(it);
  return bytes;
}

std::map<std::string, std::string> Screens::untaken() const {
  std::map<std::string, std::string> left;
  for (const auto& [name, bytes] : seen_) {
    if (!bytes.empty()) left[name] = bytes;
  }
  return left;
}

// Both callbacks hold this, so they are dropped before the fixture goes away. config_dir is empty
// when the test never called start().
void ModuleTest::TearDown() {
  board::set_output_sink(nullptr);
  board::set_message_observer(nullptr);
  if (!config_dir.empty()) std::filesystem::remove_all(config_dir);
}

// May be called again within a test: the former folder is removed and a new one made. The
// callbacks are set before the start-up call so that what start-up itself sends is caught.
void ModuleTest::start(const Config& config) {
  board::reset_host();
  qovran::module_state = {};
  qovran::module_record.name[0] = '\0';
  if (!config_dir.empty()) std::filesystem::remove_all(config_dir);
  config_dir = write_config(config);
  board::set_config_dir(config_dir);
  output.clear();
  messages.clear();
  board::set_output_sink([this](int16_t user, std::string_view bytes) { output[user] += bytes; });
  board::set_message_observer([this](int16_t n) { messages.push_back(n); });
  _INIT__MURVELTIX();
}

void ModuleTest::reload(const Config& config) {
  std::ofstream(config_dir + "/QOVRAN.MDF") << "name: " << config.display_name << "\n";
  std::ofstream(config_dir + "/QOVRAN.MSG", std::ios::binary) << message_source(config);
  // The host must take in the new message file before the module reloads from it. A failed
  // assertion leaves only this function, with the module not reloaded.
  const board::Status recompiled = board::recompile_message_files();
  ASSERT_TRUE(recompiled) << recompiled.error().message();
  _RELOAD__QOVRAN();
}

int16_t ModuleTest::log_on(std::vector<std::string> keys) {
  host::current_user = board::connect_user("tester", std::move(keys));
  return host::current_user;
}

int16_t ModuleTest::offer(const std::string& line) {
  board::set_input_line(line);
  return board::offer_to_handlers();
}

// Indexing makes an entry for a user who was sent nothing; erasing it again leaves the map holding
// only users with output.
std::string ModuleTest::take_output(int16_t user) {
  std::string out = std::move(output[user]);
  output.erase(user);
  return out;
}

std::vector<int16_t> ModuleTest::take_messages() {
  std::vector<int16_t> m = std::move(messages);
  messages.clear();
  return m;
}

// With the port left at 0, bind picks a free one and getsockname tells which. The socket is closed
// before returning, so nothing reserves the port afterwards.
int free_port() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof a;
  const bool bound = fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
                     getsockname(fd, reinterpret_cast<sockaddr*>(&a), &size) == 0;
  if (fd >= 0) ::close(fd);
  if (!bound) throw std::runtime_error("no free port");
  return ntohs(a.sin_port);
}

size_t occurrences(const std::string& text, const std::string& what) {
  size_t n = 0;
  // Stepping by one finds overlaps: "aa" in "aaa" is found at 0 and 1, so 2.
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

}  // namespace qtest
