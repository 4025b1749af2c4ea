/*
 * Turns a signed decimal text into a 64-bit integer, or into an error that quotes the text.
 * ParseDecimal strips one sign, checks that only digits remain and then accumulates them with a
 * range test before each step. Both failure paths build their text through ParseError, which
 * escapes quotes, backslashes and control bytes by way of Quote.
 */
#include "probes/decimal.h"

#include <algorithm>
#include <cstdio>
#include <limits>

namespace monitor::probes {
namespace {

// Quoted so that the failing text is visible whole, whatever bytes it holds.
std::string Quote(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7f) {
      // Four characters such as "\x1b" and the terminating zero fill this exactly.
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

std::string ParseError(std::string_view text, std::string_view why) {
  return "parsing " + Quote(text) + ": " + std::string(why);
}

}  // namespace

platform::Result<std::int64_t> ParseDecimal(std::string_view text) {
  platform::Result<std::int64_t> result;
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  const bool well_formed = !digits.empty() && std::all_of(digits.begin(), digits.end(),
                                                          [](char c) { return c >= '0' && c <= '9'; });
  if (!well_formed) {
    result.error = ParseError(text, "invalid syntax");
    return result;
  }
  // Accumulate towards the sign so that the lowest value, which has no positive twin, fits.
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  std::int64_t value = 0;
  for (char c : digits) {
    const int digit = c - '0';
    // Tested before multiplying, since signed overflow is undefined. With 922337203685477580 read
    // so far, a next digit 7 gives the same bound and passes, while 8 lowers the bound to
    // 922337203685477579 and fails; on the negative side 8 still fits.
    if (negative ? value < (kMin + digit) / 10 : value > (kMax - digit) / 10) {
      result.value = negative ? kMin : kMax;
      result.error = ParseError(text, "value out of range");
      return result;
    }
    value = negative ? value * 10 - digit : value * 10 + digit;
  }
  result.value = value;
  return result;
}

}  // namespace monitor::probes
