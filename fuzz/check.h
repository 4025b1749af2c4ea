// What the fuzz targets share: a check that stops the run with its reason, and a reader that
// turns the input's bytes into choices for the targets that build their own input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

// A broken invariant is a finding, in the fuzzer and in the replay of the corpora alike.
#define FUZZ_CHECK(condition, ...)                                                       \
  do {                                                                                   \
    if (!(condition)) {                                                                  \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition); \
      ::monitor::fuzz::Explain(__VA_ARGS__);                                             \
      std::fputc('\n', stderr);                                                          \
      std::abort();                                                                      \
    }                                                                                    \
  } while (0)

namespace monitor::fuzz {

inline void Explain() {}
template <class... Args>
void Explain(const char* format, Args... args) {
  if constexpr (sizeof...(Args) == 0)
    std::fputs(format, stderr);
  else
    std::fprintf(stderr, format, args...);
}

// Choices drawn from the input; once it is used up, every choice is 0.
class Bytes {
 public:
  Bytes(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

  bool empty() const { return at_ >= size_; }
  std::uint8_t Byte() { return at_ < size_ ? data_[at_++] : 0; }
  // A number from 0 to n - 1.
  std::size_t Below(std::size_t n) { return n == 0 ? 0 : Byte() % n; }
  std::uint64_t Word() {
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = v << 8 | Byte();
    return v;
  }
  // Valid UTF-8 of up to max characters: ASCII (control characters included) and a few
  // multi-byte characters.
  std::string Text(std::size_t max) {
    std::string out;
    for (std::size_t n = Below(max + 1); n > 0; --n) {
      std::uint8_t b = Byte();
      if (b < 0x80)
        out += static_cast<char>(b);
      else if (b < 0xc0)
        out += "\xc3\xa9";  // é
      else if (b < 0xf0)
        out += "\xe4\xb8\xad";  // 中
      else
        out += "\xf0\x9f\x98\x80";  // 😀
    }
    return out;
  }
  // Printable ASCII without the given characters.
  std::string Plain(std::size_t max, std::string_view without = "") {
    std::string out;
    for (std::size_t n = Below(max + 1); n > 0; --n) {
      char c = static_cast<char>(0x21 + Byte() % 94);
      if (without.find(c) == std::string_view::npos) out += c;
    }
    return out;
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

}  // namespace monitor::fuzz
