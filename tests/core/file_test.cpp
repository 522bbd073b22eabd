// The rule every private key file of the board is held to.
#include "board/core/file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <string>

namespace {

// Fills in a stat record by hand for each mode and passes it to check_private_file, so no key file
// is needed on disk. A mode with any of its low six bits set must be refused with one fixed
// message, and every other mode in the table accepted.
TEST(PrivateFile, AnyBitForTheGroupOrOthersIsRefusedInOneMessage) {
  struct Case {
    mode_t mode;
    bool refused;
  };
  const Case cases[] = {{0600, false}, {0400, false}, {0700, false}, {0200, false},
                        {0640, true},  {0620, true},  {0610, true},  {0604, true},
                        {0602, true},  {0601, true},  {0644, true},  {0777, true}};
  for (const Case& c : cases) {
    struct stat info {};
    info.st_mode = S_IFREG | c.mode;
    const board::Status checked = board::check_private_file("/keys/k", info);
    EXPECT_EQ(!checked, c.refused) << std::oct << c.mode;
    if (!c.refused || checked) continue;
    char shown[8];
    // Padded to four octal digits, so mode 0640 is expected in the message as 0640 and not as 640.
    std::snprintf(shown, sizeof shown, "%04o", static_cast<unsigned>(c.mode));
    EXPECT_EQ(checked.error().message(),
              std::string("/keys/k: a private key, and its permissions ") + shown +
                  " give others than its owner access to it; refused (chmod 600 /keys/k)");
  }
}

}  // namespace
