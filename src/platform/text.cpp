/*
 * Cleans and classifies short texts byte by byte and reads the start of a file through system
 * calls. The conversions return new strings, while TrimSpace returns a view into its argument,
 * which must outlive that view. CleanText chains two of them, newline removal first and then the
 * trim.
 */
#include "platform/text.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>

namespace monitor::platform {

std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string Upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

std::string_view TrimSpace(std::string_view text) {
  auto first = text.find_first_not_of(kAsciiSpace);
  if (first == std::string_view::npos) return {};
  auto last = text.find_last_not_of(kAsciiSpace);
  return text.substr(first, last - first + 1);
}

std::string WithoutNewlines(std::string_view text) {
  std::string joined(text);
  joined.erase(std::remove(joined.begin(), joined.end(), '\n'), joined.end());
  return joined;
}

std::string CleanText(std::string_view text) {
  // The joined string is a temporary that lives to the end of this expression, so the trimmed view
  // is copied while its storage still exists.
  return std::string(TrimSpace(WithoutNewlines(text)));
}

bool HasBlankOrControl(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u <= 0x20 || u == 0x7f;
  });
}

std::string LimitText(std::chrono::milliseconds limit) {
  auto ms = limit.count();
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + " s";
  return std::to_string(ms) + " ms";
}

std::optional<std::string> ReadFileStart(const char* path, std::size_t cap) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  char block[4096];
  bool failed = false;
  while (text.size() < cap) {
    // Asking for no more than what is left keeps text within cap: with cap 5000, the read after
    // one full block asks for 904 bytes.
    const ssize_t got = ::read(fd, block, std::min(sizeof block, cap - text.size()));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) failed = true;
    if (got <= 0) break;
    text.append(block, static_cast<std::size_t>(got));
  }
  ::close(fd);
  if (failed) return std::nullopt;
  return text;
}

}  // namespace monitor::platform
