/*
 * Writes files into a temporary directory and checks what HashFileMd5 and Exists say of them. A
 * hash result carries a digest or an error text, and both sides are checked each time. Failure
 * paths matter as much as digests, since each must also give its descriptor back.
 */
#include "platform/md5.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/fixtures.h"

namespace monitor {
namespace {

using platform::Exists;
using platform::HashFileMd5;

TEST(HashFileMd5, FilesGiveTheirDigestInLowerCaseHex) {
  testing::TempDir dir;
  struct Case {
    std::string content;
    const char* digest;
  };
  // RFC 1321, appendix A.5, and one that spans several read chunks.
  const Case cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
      {std::string(1000000, 'a'), "7707d6ae4e027c70eea2a935c2296f21"},
  };
  for (const auto& c : cases) {
    // Each row rewrites the same path, so a shorter content must fully replace the longer one
    // before it.
    std::string path = dir / "image";
    testing::WriteFile(path, c.content);
    auto result = HashFileMd5(path);
    EXPECT_EQ(result.value, c.digest) << c.content.size() << " bytes";
    EXPECT_FALSE(result.error) << result.error.value_or("");
  }
}

TEST(HashFileMd5, UnreadableFilesGiveTheFailureAndNoDigest) {
  testing::TempDir dir;
  struct Case {
    std::string path;
    std::string error;
  };
  // A directory opens for reading on Linux and fails only at the first read, so the two rows reach
  // different error branches.
  const Case cases[] = {
      {dir / "missing", "open " + (dir / "missing") + ": No such file or directory"},
      {dir.path(), "read " + dir.path() + ": Is a directory"},
  };
  for (const auto& c : cases) {
    auto result = HashFileMd5(c.path);
    EXPECT_EQ(result.value, "") << c.path;
    EXPECT_EQ(result.error.value_or("(none)"), c.error);
  }
}

TEST(HashFileMd5, LeavesNoDescriptorOpen) {
  testing::TempDir dir;
  testing::WriteFile(dir / "image", "abc");
  // POSIX open returns the lowest free number, so one descriptor leaked by any of the nine calls
  // below would make the second probe return a higher one.
  auto probe = [] {
    int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ::close(fd);
    return fd;  // the lowest free descriptor
  };
  int lowest = probe();
  for (int i = 0; i < 3; ++i) {
    HashFileMd5(dir / "image");
    HashFileMd5(dir.path());
    HashFileMd5(dir / "missing");
  }
  EXPECT_EQ(probe(), lowest);
}

TEST(Exists, TellsWhetherThePathCanBeStatted) {
  testing::TempDir dir;
  testing::WriteFile(dir / "file", "");
  EXPECT_TRUE(Exists(dir / "file"));
  EXPECT_TRUE(Exists(dir.path()));
  EXPECT_FALSE(Exists(dir / "missing"));
  // A path below a regular file fails with ENOTDIR rather than ENOENT, and still counts as absent.
  EXPECT_FALSE(Exists(dir / "file/below"));
}

}  // namespace
}  // namespace monitor
