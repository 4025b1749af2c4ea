/*
 * Cuts tool output into fields and picks figures by position. Two splitters serve different
 * formats: SplitEvery keeps empty fields, so positions count separators, while Words collapses
 * runs of white space, which suits padded columns. Positions that do not exist become empty
 * strings, no value or "0MB", so the readers need no well-formed input.
 */
#include "probes/readings.h"

#include <algorithm>

#include "platform/text.h"
#include "probes/decimal.h"

namespace monitor::probes {
namespace {

std::string Field(const std::vector<std::string>& fields, std::size_t i) {
  return i < fields.size() ? fields[i] : std::string();
}

bool AllDigits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

// Gives one field more than there are separators: "a::b" becomes "a", "" and "b", and an empty
// text becomes one empty field, so the result is never an empty vector.
std::vector<std::string> SplitEvery(std::string_view text, char sep) {
  std::vector<std::string> fields;
  std::size_t start = 0;
  for (;;) {
    auto at = text.find(sep, start);
    fields.emplace_back(
        text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return fields;
    start = at + 1;
  }
}

std::vector<std::string> Words(std::string_view text) {
  std::vector<std::string> words;
  std::size_t at = text.find_first_not_of(platform::kAsciiSpace);
  while (at != std::string_view::npos) {
    std::size_t end = text.find_first_of(platform::kAsciiSpace, at);
    words.emplace_back(text.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at));
    at = end == std::string_view::npos ? end : text.find_first_not_of(platform::kAsciiSpace, end);
  }
  return words;
}

std::vector<std::string> TemperatureFields(std::string_view output) {
  // Newlines vanish without leaving a separator: "40 41\n" gives "40" and "41", but "40\n41" gives
  // the single field "4041".
  return SplitEvery(platform::WithoutNewlines(output), ' ');
}

std::pair<std::string, std::string> VersionFields(std::string_view output) {
  if (output.empty()) return {};
  auto lines = SplitEvery(output, '\n');
  // Only the text between the first and second ":" is taken, with its blanks kept: "fw: 1.2:b"
  // yields " 1.2".
  return {Field(SplitEvery(Field(lines, 0), ':'), 1), Field(SplitEvery(Field(lines, 1), ':'), 1)};
}

SystemLoad LoadFields(std::string_view line) {
  auto fields = SplitEvery(line, ' ');
  return {Field(fields, 0), Field(fields, 1), Field(fields, 2)};
}

std::optional<std::string> ListingPid(std::string_view listing) {
  auto words = Words(listing);
  if (words.size() < 2 || !AllDigits(words[1])) return std::nullopt;
  return words[1];
}

std::string ListingCpu(std::string_view listing) {
  auto words = Words(listing);
  return words.size() < 3 ? std::string() : words[2];
}

std::string StatusMiB(std::string_view line) {
  auto words = Words(line);
  if (words.size() < 2) return "0MB";
  platform::Result<std::int64_t> kib = ParseDecimal(words[1]);
  // The error is tested because an out-of-range figure comes back as the nearest limit, which must
  // not be shown as a size. Division drops the remainder: 2047 KiB reads as "1MB".
  return std::to_string(kib.error ? 0 : kib.value / 1024) + "MB";
}

}  // namespace monitor::probes
