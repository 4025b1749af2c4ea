#include "platform/text.h"

#include <algorithm>
#include <cctype>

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

}  // namespace monitor::platform
