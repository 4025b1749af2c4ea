#include "platform/md5.h"

#include <fcntl.h>
#include <nettle/md5.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>

namespace monitor::platform {
namespace {

// Large enough that a multi-gigabyte image costs few system calls, small enough to keep the
// agent's footprint flat.
constexpr std::size_t kChunk = 64 * 1024;

std::string Failure(const char* op, const std::string& path, int err) {
  char buf[256];
  std::string text = op;
  text += ' ';
  text += path;
  text += ": ";
  text += strerror_r(err, buf, sizeof buf);  // the GNU form: returns the text
  return text;
}

struct FdCloser {
  int fd;
  ~FdCloser() { ::close(fd); }
};

}  // namespace

bool Exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

Result<std::string> HashFileMd5(const std::string& filePath) {
  // Close-on-exec: commands are started from other threads meanwhile.
  int fd = ::open(filePath.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {"", Failure("open", filePath, errno)};
  FdCloser closer{fd};

  md5_ctx ctx;
  md5_init(&ctx);
  auto buf = std::make_unique<std::uint8_t[]>(kChunk);
  while (true) {
    ssize_t n = ::read(fd, buf.get(), kChunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return {"", Failure("read", filePath, errno)};
    }
    if (n == 0) break;
    md5_update(&ctx, static_cast<std::size_t>(n), buf.get());
  }

  std::uint8_t digest[MD5_DIGEST_SIZE];
  md5_digest(&ctx, sizeof digest, digest);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  text.reserve(2 * sizeof digest);
  for (std::uint8_t byte : digest) {
    text += kHex[byte >> 4];
    text += kHex[byte & 0xf];
  }
  return {text, std::nullopt};
}

}  // namespace monitor::platform
