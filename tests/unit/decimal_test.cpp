/*
 * Checks how text becomes a signed 64-bit integer: an optional sign and decimal digits, nothing
 * around them. Value and error are both compared in each row, because a failed parse still yields
 * a value: 0 for bad syntax, the nearer limit for a number out of range.
 */
#include "probes/decimal.h"

#include <gtest/gtest.h>

#include <limits>

namespace monitor::probes {
namespace {

// The negative limit lies one further from zero, so 9223372036854775808 is out of range while the
// same digits after a minus sign are not.
constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
constexpr auto kMin = std::numeric_limits<std::int64_t>::min();

TEST(ParseDecimal, SignAndDigitsOnly) {
  struct Case {
    std::string_view text;
    std::int64_t value;
    std::optional<std::string> error;
  };
  // The last row passes its length, 3, as a plain C string would end at the NUL byte. Its literal
  // is split because "\02" would be a single octal escape.
  const Case cases[] = {
      {"0", 0, std::nullopt},
      {"100000", 100000, std::nullopt},
      {"+42", 42, std::nullopt},
      {"-42", -42, std::nullopt},
      {"007", 7, std::nullopt},
      {"9223372036854775807", kMax, std::nullopt},
      {"-9223372036854775808", kMin, std::nullopt},
      {"9223372036854775808", kMax, "parsing \"9223372036854775808\": value out of range"},
      {"-9223372036854775809", kMin, "parsing \"-9223372036854775809\": value out of range"},
      {"123456789012345678901234567890", kMax,
       "parsing \"123456789012345678901234567890\": value out of range"},
      {"", 0, "parsing \"\": invalid syntax"},
      {"+", 0, "parsing \"+\": invalid syntax"},
      {"-", 0, "parsing \"-\": invalid syntax"},
      {"+-1", 0, "parsing \"+-1\": invalid syntax"},
      {" 12", 0, "parsing \" 12\": invalid syntax"},
      {"12\n", 0, "parsing \"12\\n\": invalid syntax"},
      {"1.5", 0, "parsing \"1.5\": invalid syntax"},
      {"0x10", 0, "parsing \"0x10\": invalid syntax"},
      {"abc", 0, "parsing \"abc\": invalid syntax"},
      {"say \"hi\"\\", 0, "parsing \"say \\\"hi\\\"\\\\\": invalid syntax"},
      {std::string_view("1\0"
                        "2",
                        3),
       0, "parsing \"1\\x002\": invalid syntax"},
  };
  for (const auto& c : cases) {
    platform::Result<std::int64_t> r = ParseDecimal(c.text);
    EXPECT_EQ(r.value, c.value) << c.text;
    EXPECT_EQ(r.error, c.error) << c.text;
  }
}

}  // namespace
}  // namespace monitor::probes
