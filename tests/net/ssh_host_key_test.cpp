// The SSH host key: made once in the configuration folder, readable by the
// board's user only, its fingerprint the one OpenSSH prints; a key others may
// read is refused.
#include "board/net/ssh_host_key.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "support/process.h"

namespace {

// Runs board::open_host_key against real folders: a first call on an empty folder makes the key, a
// later call loads it, and several tests alter the file in between to see what is still accepted.
// Failures are checked through the error's file, its what text or its whole message. The helper
// here gets a second opinion on the fingerprint from ssh-keygen, which must be installed; the path
// goes in single quotes, so it must contain none.
std::string ssh_keygen_fingerprint(const std::string& path) {
  const std::string command = "ssh-keygen -l -E sha256 -f '" + path + "' 2>&1";
  return ttest::fingerprint_in(ttest::shell_output(command));
}

TEST(HostKey, IsMadeOnceWithModeSixHundredAndKeepsItsFingerprint) {
  ttest::TempDir dir;
  auto first = board::open_host_key(dir.path);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_TRUE(first->created);
  struct stat st {};
  ASSERT_EQ(stat(first->path.c_str(), &st), 0);
  // The mask keeps the setuid, setgid and sticky bits as well, so none of them may be set either.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(first->path, dir.path + "/ssh_host_ed25519_key");
  // SHA256: and 32 bytes in unpadded base64.
  ASSERT_EQ(first->fingerprint.rfind("SHA256:", 0), 0u) << first->fingerprint;
  // 32 bytes are 256 bits; at 6 bits a character that takes 43 characters, after the 7 of the
  // prefix.
  EXPECT_EQ(first->fingerprint.size(), 7u + 43u);
  EXPECT_EQ(first->fingerprint, ssh_keygen_fingerprint(first->path));

  auto again = board::open_host_key(dir.path);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_FALSE(again->created);
  EXPECT_EQ(again->fingerprint, first->fingerprint);
}

TEST(HostKey, TwoFoldersGetTwoKeys) {
  ttest::TempDir a;
  ttest::TempDir b;
  auto ka = board::open_host_key(a.path);
  auto kb = board::open_host_key(b.path);
  ASSERT_TRUE(ka && kb);
  EXPECT_NE(ka->fingerprint, kb->fingerprint);
}

class LoosePermissions : public ::testing::TestWithParam<mode_t> {};

TEST_P(LoosePermissions, AreRefusedNamingTheFile) {
  ttest::TempDir dir;
  auto made = board::open_host_key(dir.path);
  ASSERT_TRUE(made);
  ASSERT_EQ(chmod(made->path.c_str(), GetParam()), 0);
  auto refused = board::open_host_key(dir.path);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().file, made->path);
  EXPECT_NE(refused.error().what.find("permissions"), std::string::npos) << refused.error().what;
  EXPECT_NE(refused.error().what.find("chmod 600"), std::string::npos) << refused.error().what;
}

// 0640 and 0660 open the file to the group, 0604 to others; 0602 grants writing alone, so reading
// is not the only access refused.
INSTANTIATE_TEST_SUITE_P(Modes, LoosePermissions, ::testing::Values(0644, 0640, 0604, 0660, 0602));

TEST(HostKey, ReadOnlyForTheOwnerIsAccepted) {
  ttest::TempDir dir;
  auto made = board::open_host_key(dir.path);
  ASSERT_TRUE(made);
  // Differs from 0600 yet passes, so the check cannot be for one exact mode.
  ASSERT_EQ(chmod(made->path.c_str(), 0400), 0);
  auto again = board::open_host_key(dir.path);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(again->fingerprint, made->fingerprint);
}

TEST(HostKey, AFileThatIsNoKeyIsRefused) {
  ttest::TempDir dir;
  const std::string path = dir.path + "/ssh_host_ed25519_key";
  std::ofstream(path) << "not a key\n";
  // With the mode right, only the contents can cause the refusal.
  ASSERT_EQ(chmod(path.c_str(), 0600), 0);
  auto refused = board::open_host_key(dir.path);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().file, path);
}

TEST(HostKey, ASymbolicLinkIsNotFollowed) {
  ttest::TempDir dir;
  ttest::TempDir elsewhere;
  auto real = board::open_host_key(elsewhere.path);
  ASSERT_TRUE(real);
  // The target is a good key with a good mode, leaving the link itself as the reason to fail.
  ASSERT_EQ(symlink(real->path.c_str(), (dir.path + "/ssh_host_ed25519_key").c_str()), 0);
  EXPECT_FALSE(board::open_host_key(dir.path));
}

TEST(HostKey, AMissingFolderIsAnError) {
  auto refused = board::open_host_key("/nonexistent/qovran-test");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("/nonexistent/qovran-test/ssh_host_ed25519_key"),
            std::string::npos);
}

}  // namespace
