#include "platform/cron.h"

#include <strings.h>

#include <algorithm>
#include <atomic>
#include <bitset>
#include <cctype>
#include <cstdint>
#include <initializer_list>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "platform/background.h"
#include "platform/log.h"
#include "platform/progress.h"

namespace monitor::platform::cron {

class Schedule {
 public:
  std::bitset<60> second, minute;
  std::bitset<24> hour;
  std::bitset<32> day_of_month;  // 1..31
  std::bitset<13> month;         // 1..12
  std::bitset<7> day_of_week;    // 0 = Sunday
  // A day field written as "*" or "?" (also with a step) leaves the day to the other field;
  // when both are restricted, either one matching is enough.
  bool any_day_of_month = false;
  bool any_day_of_week = false;
  std::chrono::seconds every{0};  // "@every": a fixed interval instead of the fields
};

namespace {

using Clock = std::chrono::system_clock;

constexpr const char* kMonthNames[] = {"JAN", "FEB", "MAR", "APR", "MAY", "JUN",
                                       "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"};
constexpr const char* kDayNames[] = {"SUN", "MON", "TUE", "WED", "THU", "FRI", "SAT"};

struct Field {
  const char* name;
  int min, max;
  const char* const* names;  // names[i] stands for min + i
  int name_count;
  bool question_allowed;
};

constexpr Field kSecond{"second", 0, 59, nullptr, 0, false};
constexpr Field kMinute{"minute", 0, 59, nullptr, 0, false};
constexpr Field kHour{"hour", 0, 23, nullptr, 0, false};
constexpr Field kDayOfMonth{"day-of-month", 1, 31, nullptr, 0, true};
constexpr Field kMonth{"month", 1, 12, kMonthNames, 12, false};
// 7 is Sunday too, as in classic crontabs.
constexpr Field kDayOfWeek{"day-of-week", 0, 7, kDayNames, 7, true};

// A small decimal number, or one of the field's names; nullopt when it is neither.
std::optional<int> ParseValue(std::string_view text, const Field& field) {
  if (text.empty()) return std::nullopt;
  if (std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); })) {
    if (text.size() > 4) return 9999;  // surely out of range; reported as such
    int value = 0;
    for (char c : text) value = value * 10 + (c - '0');
    return value;
  }
  for (int i = 0; i < field.name_count; ++i)
    if (text.size() == 3 && strncasecmp(text.data(), field.names[i], 3) == 0) return field.min + i;
  return std::nullopt;
}

std::string Cat(std::initializer_list<std::string_view> pieces) {
  std::string out;
  for (auto piece : pieces) out.append(piece);
  return out;
}

std::string NotAValue(std::string_view text) {
  return Cat({"\"", text, "\" is not a value"});
}

std::string FieldError(const Field& field, std::string_view text, const std::string& reason) {
  return Cat({field.name, " field \"", text, "\": ", reason});
}

// Sets the bits of one field; returns an error text or nothing.
std::optional<std::string> ParseField(std::string_view text, const Field& field, std::bitset<64>& bits,
                                      bool& any) {
  any = !text.empty() && (text[0] == '*' || text[0] == '?');
  std::size_t start = 0;
  while (true) {
    std::size_t comma = text.find(',', start);
    std::string_view item =
        text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    if (item.empty()) return FieldError(field, text, "empty list item");

    std::string_view range = item;
    int step = 1;
    bool stepped = false;
    if (auto slash = item.find('/'); slash != std::string_view::npos) {
      range = item.substr(0, slash);
      std::string_view step_text = item.substr(slash + 1);
      auto parsed = ParseValue(step_text, Field{field.name, 0, 0, nullptr, 0, false});
      if (!parsed) return FieldError(field, text, Cat({"step \"", step_text, "\" is not a number"}));
      if (*parsed == 0) return FieldError(field, text, "step must be at least 1");
      step = *parsed;
      stepped = true;
    }

    int low, high;
    if (range == "*" || range == "?") {
      if (range == "?" && !field.question_allowed)
        return FieldError(field, text, "\"?\" is only for the day fields");
      low = field.min;
      high = field.max == 7 ? 6 : field.max;  // "*" over the week is Sunday to Saturday once
    } else {
      auto dash = range.find('-');
      std::string_view first = range.substr(0, dash);
      auto a = ParseValue(first, field);
      if (!a) return FieldError(field, text, NotAValue(first));
      low = high = *a;
      if (dash != std::string_view::npos) {
        std::string_view second = range.substr(dash + 1);
        auto b = ParseValue(second, field);
        if (!b) return FieldError(field, text, NotAValue(second));
        high = *b;
      } else if (stepped) {
        high = field.max;  // "N/S": from N to the end of the field
      }
      if (low < field.min || high > field.max)
        return FieldError(
            field, text,
            Cat({"values run from ", std::to_string(field.min), " to ", std::to_string(field.max)}));
      if (low > high) return FieldError(field, text, "range runs backwards");
    }
    for (int v = low; v <= high; v += step)
      bits.set(static_cast<std::size_t>(v == 7 && field.max == 7 ? 0 : v));

    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return std::nullopt;
}

template <std::size_t N>
std::bitset<N> Narrow(const std::bitset<64>& wide) {
  std::bitset<N> out;
  for (std::size_t i = 0; i < N; ++i) out[i] = wide[i];
  return out;
}

// "1h30m", "90s", "2.5m": decimal numbers each followed by a unit (h, m, s, ms, us, ns).
std::optional<std::chrono::nanoseconds> ParseDuration(std::string_view text) {
  if (text.empty()) return std::nullopt;
  long double total = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t begin = i;
    long double value = 0;
    while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])))
      value = value * 10 + (text[i++] - '0');
    if (i < text.size() && text[i] == '.') {
      ++i;
      long double scale = 0.1L;
      while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) {
        value += (text[i++] - '0') * scale;
        scale /= 10;
      }
    }
    if (i == begin || (i == begin + 1 && text[begin] == '.')) return std::nullopt;
    std::size_t unit_begin = i;
    while (i < text.size() && std::isalpha(static_cast<unsigned char>(text[i]))) ++i;
    std::string_view unit = text.substr(unit_begin, i - unit_begin);
    long double ns;
    if (unit == "h")
      ns = 3600e9L;
    else if (unit == "m")
      ns = 60e9L;
    else if (unit == "s")
      ns = 1e9L;
    else if (unit == "ms")
      ns = 1e6L;
    else if (unit == "us")
      ns = 1e3L;
    else if (unit == "ns")
      ns = 1;
    else
      return std::nullopt;
    total += value * ns;
    if (total > 1e18L) return std::nullopt;  // beyond any sensible interval
  }
  return std::chrono::nanoseconds(static_cast<std::int64_t>(total));
}

std::vector<std::string_view> SplitFields(std::string_view expression) {
  std::vector<std::string_view> fields;
  std::size_t i = 0;
  while (i < expression.size()) {
    while (i < expression.size() && std::isspace(static_cast<unsigned char>(expression[i]))) ++i;
    std::size_t begin = i;
    while (i < expression.size() && !std::isspace(static_cast<unsigned char>(expression[i]))) ++i;
    if (i > begin) fields.push_back(expression.substr(begin, i - begin));
  }
  return fields;
}

Result<std::shared_ptr<const Schedule>> Failure(std::string error) {
  return {nullptr, std::move(error)};
}

Result<std::shared_ptr<const Schedule>> ParseFields(const std::vector<std::string_view>& fields) {
  const Field* specs[] = {&kSecond, &kMinute, &kHour, &kDayOfMonth, &kMonth, &kDayOfWeek};
  std::bitset<64> bits[6];
  bool any[6];
  for (int i = 0; i < 6; ++i)
    if (auto error = ParseField(fields[static_cast<std::size_t>(i)], *specs[i], bits[i], any[i]))
      return Failure(*error);
  auto schedule = std::make_shared<Schedule>();
  schedule->second = Narrow<60>(bits[0]);
  schedule->minute = Narrow<60>(bits[1]);
  schedule->hour = Narrow<24>(bits[2]);
  schedule->day_of_month = Narrow<32>(bits[3]);
  schedule->month = Narrow<13>(bits[4]);
  schedule->day_of_week = Narrow<7>(bits[5]);
  schedule->any_day_of_month = any[3];
  schedule->any_day_of_week = any[5];
  return {std::move(schedule), std::nullopt};
}

Result<std::shared_ptr<const Schedule>> ParseDescriptor(std::string_view expression) {
  struct Alias {
    const char* name;
    const char* fields;
  };
  static constexpr char kYearly[] = "0 0 0 1 1 *";
  static constexpr char kDaily[] = "0 0 0 * * *";
  static constexpr Alias kAliases[] = {
      {"@yearly", kYearly}, {"@annually", kYearly}, {"@monthly", "0 0 0 1 * *"}, {"@weekly", "0 0 0 * * 0"},
      {"@daily", kDaily},   {"@midnight", kDaily},  {"@hourly", "0 0 * * * *"},
  };
  for (const auto& alias : kAliases)
    if (expression == alias.name) return ParseFields(SplitFields(alias.fields));

  constexpr std::string_view kEvery = "@every";
  if (expression.substr(0, kEvery.size()) == kEvery &&
      (expression.size() == kEvery.size() ||
       std::isspace(static_cast<unsigned char>(expression[kEvery.size()])))) {
    auto words = SplitFields(expression.substr(kEvery.size()));
    if (words.size() != 1)
      return Failure(Cat({"\"", kEvery, "\" takes one duration, as in \"", kEvery, " 1m30s\""}));
    auto duration = ParseDuration(words[0]);
    if (!duration) return Failure(Cat({"\"", words[0], "\" is not a duration"}));
    // Runs start at whole seconds, so the interval is counted in whole seconds.
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(*duration);
    if (seconds.count() < 1)
      return Failure(Cat({"\"", kEvery, "\" needs an interval of at least one second"}));
    auto schedule = std::make_shared<Schedule>();
    schedule->every = seconds;
    return {std::move(schedule), std::nullopt};
  }
  return Failure(Cat({"unknown descriptor \"", expression, "\""}));
}

bool DayMatches(const Schedule& s, const std::tm& lt) {
  bool dom = s.day_of_month[static_cast<std::size_t>(lt.tm_mday)];
  bool dow = s.day_of_week[static_cast<std::size_t>(lt.tm_wday)];
  if (s.any_day_of_month || s.any_day_of_week) return dom && dow;
  return dom || dow;
}

// The local midnight that starts the given day (mktime normalises overflowing fields). If that
// wall time does not exist or libc hands back a moment not after `after`, the next hour
// boundary is taken instead, so the search always moves forward.
std::time_t StartOfDay(int year, int mon, int mday, std::time_t after, const std::tm& now) {
  std::tm t{};
  t.tm_year = year;
  t.tm_mon = mon;
  t.tm_mday = mday;
  t.tm_isdst = -1;
  std::time_t start = std::mktime(&t);
  if (start == static_cast<std::time_t>(-1) || start <= after)
    return after + 3600 - now.tm_min * 60 - now.tm_sec;
  return start;
}

void SleepAtMost(Clock::duration d) {
  // Short chunks: a clock set back or a resume from suspend is noticed within a second.
  progress::Sleep(DeadlineIn(std::min<Clock::duration>(d, std::chrono::seconds(1))));
}

// Clears the running mark when the run ends, also when its task could not be started.
class RunMark {
 public:
  explicit RunMark(std::shared_ptr<std::atomic<bool>> running) : running_(std::move(running)) {}
  RunMark(const RunMark&) = delete;
  RunMark& operator=(const RunMark&) = delete;
  ~RunMark() { running_->store(false); }

 private:
  std::shared_ptr<std::atomic<bool>> running_;
};

void Fire(const std::function<void()>& job, const std::function<void()>& missed,
          const std::shared_ptr<std::atomic<bool>>& running) {
  // A run still going (a hung tool) makes the next ones skip, so runs never pile up.
  if (running->exchange(true)) return;
  bool started = false;
  try {
    auto mark = std::make_shared<RunMark>(running);
    started = Go([job, mark = std::move(mark)]() mutable {
      auto held = std::move(mark);
      job();
    });
  } catch (const std::exception& e) {  // no memory for the run's mark
    running->store(false);
    log::Err(std::string("cannot start a scheduled run: ") + e.what() + "\n");
  }
  if (!started && missed) missed();
}

void Loop(std::shared_ptr<const Schedule> schedule, std::function<void()> job, std::function<void()> missed) {
  auto running = std::make_shared<std::atomic<bool>>(false);
  auto due = Next(*schedule, Clock::now());
  while (due) {
    auto now = Clock::now();
    if (now < *due) {
      SleepAtMost(*due - now);
      now = Clock::now();
      if (now < *due) {
        // Not due yet, or the clock was set back: work it out again from the clock.
        due = Next(*schedule, now);
        continue;
      }
    }
    Fire(job, missed, running);
    // Counted from the clock, so a jump forward gives one late run, not a burst.
    due = Next(*schedule, std::max(now, *due));
  }
}

}  // namespace

Result<std::shared_ptr<const Schedule>> Parse(std::string_view expression) {
  auto fields = SplitFields(expression);
  if (fields.empty()) return Failure("empty schedule");
  if (fields[0][0] == '@') {
    const char* begin = fields.front().data();
    const char* end = fields.back().data() + fields.back().size();
    return ParseDescriptor(std::string_view(begin, static_cast<std::size_t>(end - begin)));
  }
  if (fields.size() != 6)
    return Failure(Cat({"expected 6 fields (second minute hour day-of-month month day-of-week), found ",
                        std::to_string(fields.size()), " in \"", expression, "\""}));
  return ParseFields(fields);
}

std::optional<Clock::time_point> Next(const Schedule& s, Clock::time_point t) {
  using std::chrono::seconds;
  const auto whole = std::chrono::floor<seconds>(t);
  if (s.every.count() > 0) return whole + s.every;

  std::time_t cand = static_cast<std::time_t>(whole.time_since_epoch().count()) + 1;
  // Long enough for the 29th of February after a century year; a schedule that matches no
  // real day (the 30th of February) ends the search.
  const std::time_t limit = cand + std::time_t{9} * 366 * 86400;
  while (cand <= limit) {
    std::tm lt{};
    if (localtime_r(&cand, &lt) == nullptr) return std::nullopt;
    if (!s.month[static_cast<std::size_t>(lt.tm_mon + 1)]) {
      cand = StartOfDay(lt.tm_year, lt.tm_mon + 1, 1, cand, lt);
    } else if (!DayMatches(s, lt)) {
      cand = StartOfDay(lt.tm_year, lt.tm_mon, lt.tm_mday + 1, cand, lt);
    } else if (!s.hour[static_cast<std::size_t>(lt.tm_hour)]) {
      cand += 3600 - lt.tm_min * 60 - lt.tm_sec;
    } else if (!s.minute[static_cast<std::size_t>(lt.tm_min)]) {
      cand += 60 - lt.tm_sec;
    } else if (lt.tm_sec > 59 || !s.second[static_cast<std::size_t>(lt.tm_sec)]) {
      cand += 1;
    } else {
      return Clock::time_point(seconds(cand));
    }
  }
  return std::nullopt;
}

void Start(std::shared_ptr<const Schedule> schedule, std::function<void()> job,
           std::function<void()> missed) {
  if (!schedule || !job) return;
  // Not a Go task: the scheduler lives for the rest of the run and is not work in flight.
  Result<std::thread> started = StartThread([activity = progress::Current(), schedule = std::move(schedule),
                                             job = std::move(job), missed = std::move(missed)]() mutable {
    progress::Member member(activity);
    Loop(std::move(schedule), std::move(job), std::move(missed));
  });
  if (!started.ok()) {
    log::Err("cannot start the scheduler: " + *started.error + "\n");
    return;
  }
  started.value.detach();
}

}  // namespace monitor::platform::cron
