// The schedule parser and its next-activation search. The input is read as an expression, and
// as choices that build a six-field expression together with the sets of values it stands
// for; each is searched from a moment the input gives, in UTC and in a zone with summer time.
//  - The next activation is after the moment, and no activation lies between: searching again
//    from any point before it finds it again.
//  - A built expression parses, and its next activation is the first second after the moment
//    whose fields are in the sets (worked out here by walking the days), in UTC exactly; in the
//    zone with summer time, the activation's local fields are in the sets.
#include <bitset>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "check.h"
#include "platform/cron.h"

namespace monitor::fuzz {
namespace {

using Clock = std::chrono::system_clock;
using std::chrono::seconds;
namespace cron = platform::cron;

constexpr const char* kUtc = "UTC0";
constexpr const char* kSummerTime = "CET-1CEST,M3.5.0,M10.5.0/3";

void Zone(const char* tz) {
  setenv("TZ", tz, 1);
  tzset();
}

// A moment from 2000 to 2100, to the millisecond.
Clock::time_point Moment(Bytes& in) {
  const std::int64_t ms = static_cast<std::int64_t>(in.Word() % (std::uint64_t{100} * 366 * 86400 * 1000));
  return Clock::time_point(std::chrono::milliseconds(std::int64_t{946684800} * 1000 + ms));
}

std::string Text(Clock::time_point t) {
  return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count()) +
         " ms";
}

void CheckSearch(const cron::Schedule& schedule, Clock::time_point t, Bytes& in, const std::string& what) {
  auto next = cron::Next(schedule, t);
  if (!next) return;
  FUZZ_CHECK(*next > t, "%s from %s", what.c_str(), Text(t).c_str());
  FUZZ_CHECK(*next == std::chrono::floor<seconds>(*next), "%s", what.c_str());
  const auto before = std::max(t, *next - seconds(1));
  FUZZ_CHECK(cron::Next(schedule, before) == next, "%s from %s", what.c_str(), Text(before).c_str());
  const auto span = std::chrono::duration_cast<std::chrono::milliseconds>(*next - t).count();
  const auto between =
      t + std::chrono::milliseconds(static_cast<std::int64_t>(in.Word() % static_cast<std::uint64_t>(span)));
  FUZZ_CHECK(cron::Next(schedule, between) == next, "%s: from %s gives %s, from %s another", what.c_str(),
             Text(t).c_str(), Text(*next).c_str(), Text(between).c_str());
}

struct Sets {
  std::bitset<60> second, minute;
  std::bitset<24> hour;
  std::bitset<32> day;
  std::bitset<13> month;
  std::bitset<7> weekday;
  bool any_day = false, any_weekday = false;
};

constexpr const char* kMonths[] = {"JAN", "FEB", "MAR", "APR", "MAY", "JUN",
                                   "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"};
constexpr const char* kDays[] = {"SUN", "MON", "TUE", "WED", "THU", "FRI", "SAT"};

// One field: a list of items, each "*", "?", a value, a range, with or without a step.
template <std::size_t N>
std::string BuildField(Bytes& in, int min, int max, const char* const* names, bool day_field,
                       std::bitset<N>& set, bool& any) {
  const int top = max == 7 ? 6 : max;  // the week's "*" is Sunday to Saturday
  auto value = [&](int v) {
    if (names && v != 7 && in.Below(3) == 0) {
      std::string name = names[v == 7 ? 0 : v - min];
      if (in.Byte() % 2) name[1] = static_cast<char>(name[1] - 'A' + 'a');
      return name;
    }
    std::string text = in.Below(4) == 0 ? "0" : "";  // a leading zero is still the value
    text += std::to_string(v);
    return text;
  };
  std::string text;
  for (std::size_t items = 1 + in.Below(3); items > 0; --items) {
    if (!text.empty()) text += ',';
    int low, high, step = 1;
    std::string item;
    const std::size_t form = in.Below(4);
    switch (form) {
      case 0:
        low = min, high = top;
        item.assign(1, day_field && in.Byte() % 2 ? '?' : '*');
        if (text.empty()) any = true;
        break;
      case 1:
        low = high = min + static_cast<int>(in.Below(static_cast<std::size_t>(max - min + 1)));
        item = value(low);
        break;
      default:
        low = min + static_cast<int>(in.Below(static_cast<std::size_t>(max - min + 1)));
        high = low + static_cast<int>(in.Below(static_cast<std::size_t>(max - low + 1)));
        item = value(low);
        item += '-';
        item += value(high);
        break;
    }
    if (in.Below(3) == 0) {
      step = 1 + static_cast<int>(in.Below(static_cast<std::size_t>(max - min + 1)));
      item += '/';
      item += std::to_string(step);
      if (form == 1) high = max;  // "N/S" runs from N to the end of the field
    }
    for (int v = low; v <= high; v += step) set.set(static_cast<std::size_t>(v == 7 && max == 7 ? 0 : v));
    text += item;
  }
  return text;
}

bool DayIn(const Sets& s, const std::tm& lt) {
  bool d = s.day[static_cast<std::size_t>(lt.tm_mday)], w = s.weekday[static_cast<std::size_t>(lt.tm_wday)];
  return s.any_day || s.any_weekday ? d && w : d || w;
}

bool Matches(const Sets& s, const std::tm& lt) {
  return s.second[static_cast<std::size_t>(lt.tm_sec)] && s.minute[static_cast<std::size_t>(lt.tm_min)] &&
         s.hour[static_cast<std::size_t>(lt.tm_hour)] && s.month[static_cast<std::size_t>(lt.tm_mon + 1)] &&
         DayIn(s, lt);
}

// The first matching second after t in UTC, day by day, within the search's reach of nine
// years of 366 days.
std::optional<Clock::time_point> FirstAfter(const Sets& s, Clock::time_point t) {
  const std::time_t after = Clock::to_time_t(std::chrono::floor<seconds>(t));
  const std::time_t limit = after + 1 + std::time_t{9} * 366 * 86400;
  for (std::time_t day = after - after % 86400; day <= limit; day += 86400) {
    std::tm lt{};
    gmtime_r(&day, &lt);
    if (!s.month[static_cast<std::size_t>(lt.tm_mon + 1)] || !DayIn(s, lt)) continue;
    for (int h = 0; h < 24; ++h) {
      if (!s.hour[static_cast<std::size_t>(h)]) continue;
      for (int m = 0; m < 60; ++m) {
        if (!s.minute[static_cast<std::size_t>(m)]) continue;
        for (int sec = 0; sec < 60; ++sec) {
          const std::time_t at = day + h * 3600 + m * 60 + sec;
          if (s.second[static_cast<std::size_t>(sec)] && at > after)
            return at <= limit ? std::optional(Clock::from_time_t(at)) : std::nullopt;
        }
      }
    }
  }
  return std::nullopt;
}

void CheckBuilt(Bytes& in) {
  Sets s;
  bool unused_any = false;
  // One statement each: the fields draw on the input in this order.
  std::string expression = BuildField(in, 0, 59, nullptr, false, s.second, unused_any);
  expression += ' ' + BuildField(in, 0, 59, nullptr, false, s.minute, unused_any);
  expression += ' ' + BuildField(in, 0, 23, nullptr, false, s.hour, unused_any);
  expression += ' ' + BuildField(in, 1, 31, nullptr, true, s.day, s.any_day);
  expression += ' ' + BuildField(in, 1, 12, kMonths, false, s.month, unused_any);
  expression += ' ' + BuildField(in, 0, 7, kDays, true, s.weekday, s.any_weekday);
  auto parsed = cron::Parse(expression);
  FUZZ_CHECK(parsed.value, "%s: %s", expression.c_str(), parsed.error.value_or("").c_str());
  const auto t = Moment(in);

  Zone(kUtc);
  const auto expected = FirstAfter(s, t);
  FUZZ_CHECK(cron::Next(*parsed.value, t) == expected, "%s from %s", expression.c_str(), Text(t).c_str());

  Zone(kSummerTime);
  if (auto next = cron::Next(*parsed.value, t)) {
    const std::time_t at = Clock::to_time_t(*next);
    std::tm lt{};
    localtime_r(&at, &lt);
    FUZZ_CHECK(Matches(s, lt), "%s from %s", expression.c_str(), Text(t).c_str());
  }
  CheckSearch(*parsed.value, t, in, expression);
}

}  // namespace
}  // namespace monitor::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace monitor::fuzz;
  // The expression is the input up to its first NUL; what follows picks the moments.
  std::string_view all(reinterpret_cast<const char*>(data), size);
  std::string_view expression = all.substr(0, all.find('\0'));
  auto parsed = cron::Parse(expression);
  FUZZ_CHECK((parsed.value != nullptr) != parsed.error.has_value());
  std::string_view rest = all.substr(std::min(all.size(), expression.size() + 1));
  Bytes moments(reinterpret_cast<const std::uint8_t*>(rest.data()), rest.size());
  if (parsed.value) {
    const auto t = Moment(moments);
    // "@every" counts its interval from the moment searched from; the others have fixed
    // activations.
    const auto first = expression.find_first_not_of(" \t\n\v\f\r");
    const bool interval = first != std::string_view::npos && expression.substr(first).starts_with("@every");
    for (const char* zone : {kUtc, kSummerTime}) {
      Zone(zone);
      if (!interval) {
        CheckSearch(*parsed.value, t, moments, std::string(expression));
        continue;
      }
      auto next = cron::Next(*parsed.value, t);
      FUZZ_CHECK(next && *next >= std::chrono::floor<seconds>(t) + seconds(1));
      const auto later = t + std::chrono::milliseconds(moments.Word() % 1000000000);
      FUZZ_CHECK(cron::Next(*parsed.value, later) ==
                 *next - std::chrono::floor<seconds>(t) + std::chrono::floor<seconds>(later));
    }
  }
  Bytes in(data, size);
  CheckBuilt(in);
  return 0;
}
