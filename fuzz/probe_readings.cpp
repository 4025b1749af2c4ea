// The readings taken out of the device tools' output, and the decimal conversion. The input
// is read as a tool's output and as choices that build an output whose reading is known.
#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "check.h"
#include "platform/text.h"
#include "probes/decimal.h"
#include "probes/readings.h"

namespace monitor::fuzz {
namespace {

using namespace probes;

// The separator goes only between neighbours, so an empty field still shows: "a", "" and "b"
// joined by a blank give two blanks in a row. No fields and a single empty field both give "".
std::string Join(const std::vector<std::string>& fields, char sep) {
  std::string out;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) out += sep;
    out += fields[i];
  }
  return out;
}

// A fixed set of six characters, whatever the locale; a NUL byte is not in it and so counts as
// part of a word.
bool IsSpace(char c) {
  return std::string_view(" \t\n\v\f\r").find(c) != std::string_view::npos;
}

// The decimal conversion against its description: an optional sign, digits, the value in the
// signed 64-bit range or the nearest limit with an error.
void CheckDecimal(std::string_view text) {
  platform::Result<std::int64_t> got = ParseDecimal(text);
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-'))
    negative = digits[0] == '-', digits.remove_prefix(1);
  const bool syntax = !digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos;
  // Empty text and a lone sign end here too, and the value that comes with the error must be 0.
  if (!syntax) {
    FUZZ_CHECK(got.error && got.error->ends_with(": invalid syntax") && got.value == 0);
    return;
  }
  while (digits.size() > 1 && digits[0] == '0') digits.remove_prefix(1);
  // Compared as decimal texts, so the check does no arithmetic of its own that could overflow.
  const std::string limit = negative ? "9223372036854775808" : "9223372036854775807";
  // With leading zeros gone, the longer text is the larger number, and texts of equal length
  // compare as their numbers do. 9223372036854775808 is in range after a minus sign and out of
  // range without one.
  const bool in_range = digits.size() < limit.size() || (digits.size() == limit.size() && digits <= limit);
  if (!in_range) {
    FUZZ_CHECK(got.error && got.error->ends_with(": value out of range"));
    FUZZ_CHECK(got.value == (negative ? std::numeric_limits<std::int64_t>::min()
                                      : std::numeric_limits<std::int64_t>::max()));
    return;
  }
  FUZZ_CHECK(!got.error);
  // The plus sign, leading zeros and the sign of zero do not come back: "+007" is expected as "7"
  // and "-0" as "0".
  std::string expected = negative && digits != "0" ? "-" : "";
  expected += digits;
  FUZZ_CHECK(std::to_string(got.value) == expected, "%s -> %lld", std::string(text).c_str(),
             static_cast<long long>(got.value));
}

void CheckOutput(std::string_view out) {
  CheckDecimal(out);

  auto temperatures = TemperatureFields(out);
  // Holds only if the split keeps the empty fields between neighbouring blanks.
  FUZZ_CHECK(Join(temperatures, ' ') == platform::WithoutNewlines(out));
  for (const auto& t : temperatures) FUZZ_CHECK(t.find_first_of(" \n") == std::string::npos);

  auto [current, backup] = VersionFields(out);
  for (const auto* v : {&current, &backup}) FUZZ_CHECK(v->find_first_of(":\n") == std::string::npos);
  // An empty version passes, as the empty text is found in any line.
  FUZZ_CHECK(out.substr(0, out.find('\n')).find(current) != std::string_view::npos);

  SystemLoad load = LoadFields(out);
  std::vector<std::string> three = {load.FiveMinutesSystemLoad, load.TenMinutesSystemLoad,
                                    load.QuarterMinutesSystemLoad};
  // Output of fewer than three fields passes whatever the load holds.
  FUZZ_CHECK(out.starts_with(Join(three, ' ')) || SplitEvery(out, ' ').size() < 3);

  auto words = Words(out);
  // Runs of white space may shrink to one blank, so the joined words can be shorter than the
  // output but not longer.
  FUZZ_CHECK(Join(words, ' ').size() <= out.size());
  for (const auto& w : words) FUZZ_CHECK(!w.empty() && std::none_of(w.begin(), w.end(), IsSpace));
  // Checked one way only: output for which no pid is returned passes.
  if (auto pid = ListingPid(out)) {
    FUZZ_CHECK(words.size() >= 2 && *pid == words[1]);
    FUZZ_CHECK(pid->find_first_not_of("0123456789") == std::string::npos && !pid->empty());
  }
  FUZZ_CHECK(ListingCpu(out) == (words.size() >= 3 ? words[2] : ""));

  std::string mib = StatusMiB(out);
  FUZZ_CHECK(mib.ends_with("MB") && mib.size() > 2);
}

// Outputs built from known readings read back to them.
void CheckBuilt(Bytes& in) {
  // At least one field, since no fields and one empty field join to the same text and could not be
  // told apart.
  std::vector<std::string> temps;
  for (std::size_t n = 1 + in.Below(6); n > 0; --n) temps.push_back(in.Plain(4, " "));
  std::string out = Join(temps, ' ');
  if (in.Byte() % 2) out += '\n';
  FUZZ_CHECK(TemperatureFields(out) == temps, "%s", out.c_str());

  const std::string current = in.Plain(10, ":"), backup = in.Plain(10, ":");
  const std::string first_name = in.Plain(6, ":"), second_name = in.Plain(6, ":");
  out = first_name + ":" + current + "\n" + second_name + ":" + backup;
  if (in.Byte() % 2) out += '\n';
  FUZZ_CHECK(VersionFields(out) == std::make_pair(current, backup), "%s", out.c_str());

  const std::string a = in.Plain(5, " "), b = in.Plain(5, " "), c = in.Plain(5, " ");
  out = a + " " + b + " " + c + " 1/234 5678\n";
  SystemLoad load = LoadFields(out);
  FUZZ_CHECK(load.FiveMinutesSystemLoad == a && load.TenMinutesSystemLoad == b &&
             load.QuarterMinutesSystemLoad == c);

  const std::uint64_t pid = in.Word() % 4194304, kib = in.Word() % (std::uint64_t{1} << 50);
  // Drawn in a statement of its own: inside the constructor call below, the order of the two draws
  // would be left to the compiler.
  const std::size_t pad_size = 1 + in.Below(6);
  const std::string pad(pad_size, in.Byte() % 2 ? ' ' : '\t');
  out = "root" + pad + std::to_string(pid) + pad + "12.5" + pad + "3.0 ipfs daemon\n";
  FUZZ_CHECK(ListingPid(out) == std::to_string(pid) && ListingCpu(out) == "12.5", "%s", out.c_str());
  out = "VmRSS:" + pad + std::to_string(kib) + " kB\n";
  // The division rounds down: 2047 kB reads as "1MB", and anything under 1024 kB as "0MB".
  FUZZ_CHECK(StatusMiB(out) == std::to_string(kib / 1024) + "MB", "%s", out.c_str());

  // The cast lets the input reach negative numbers and both limits of the range.
  const auto value = static_cast<std::int64_t>(in.Word());
  FUZZ_CHECK(ParseDecimal(std::to_string(value)).value == value &&
             !ParseDecimal(std::to_string(value)).error);
}

}  // namespace
}  // namespace monitor::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  monitor::fuzz::CheckOutput(std::string_view(reinterpret_cast<const char*>(data), size));
  monitor::fuzz::Bytes in(data, size);
  monitor::fuzz::CheckBuilt(in);
  return 0;
}
