/*
 * Checks a cron schedule parser and its search for the next activation against fixed moments in a
 * zone with summer time. At turns text with a UTC offset into a time point, cron::Next moves on
 * from it, and Local turns the answer back into text to compare. At relies on the offset in the
 * text alone, while Local depends on the process's time zone, which the fixture sets before each
 * test. Refused schedules are checked by a fragment of their reason and, for a few, by the whole
 * text.
 */
#include "platform/cron.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <utility>

namespace monitor {
namespace {

namespace cron = platform::cron;
using Clock = std::chrono::system_clock;

// Central European time with its summer time, written out so the test needs no zone files:
// clocks go forward on 2024-03-31 at 02:00 and back on 2024-10-27 at 03:00.
class CronTest : public ::testing::Test {
 protected:
  // CET-1 means one hour east of UTC, as POSIX writes the sign the other way round from "+0100";
  // M3.5.0 is the last Sunday of March. tzset must follow setenv, since localtime_r need not
  // reread TZ by itself. The setting holds for the whole process and is not put back afterwards.
  void SetUp() override {
    setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
    tzset();
  }
};

// "2024-06-03 10:00:01.200 +0200": a moment given with its offset, so repeated wall times
// are told apart.
Clock::time_point At(const char* text) {
  // The fraction is read as a plain integer, so it needs three digits: ".200" is 200 ms, but ".2"
  // would be 2 ms. The offset's sign is read apart from its digits, which %d takes as decimal
  // despite the leading zero: "+0200" gives '+' and 200.
  int y, mo, d, h, mi, s, ms = 0, off;
  char sign;
  if (std::sscanf(text, "%d-%d-%d %d:%d:%d.%d %c%d", &y, &mo, &d, &h, &mi, &s, &ms, &sign, &off) != 9)
    ADD_FAILURE() << "bad time text " << text;
  std::tm t{};
  t.tm_year = y - 1900;
  t.tm_mon = mo - 1;
  t.tm_mday = d;
  t.tm_hour = h;
  t.tm_min = mi;
  t.tm_sec = s;
  // An offset of 200 is 2 * 3600 + 0 = 7200 seconds. timegm reads the fields as UTC whatever TZ
  // says, so the offset is subtracted: 10:00 +0200 becomes 08:00 UTC.
  long offset = (off / 100 * 3600 + off % 100 * 60) * (sign == '-' ? -1 : 1);
  return Clock::from_time_t(timegm(&t) - offset) + std::chrono::milliseconds(ms);
}

std::string Local(Clock::time_point t) {
  std::time_t secs = Clock::to_time_t(t);
  std::tm lt{};
  localtime_r(&secs, &lt);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S %z", &lt);
  // The formatted text cannot show a fraction, so one is marked in words and makes the comparison
  // fail.
  auto frac = t - std::chrono::floor<std::chrono::seconds>(t);
  if (frac.count() != 0) return std::string(buf) + " (not a whole second)";
  return buf;
}

TEST_F(CronTest, NextActivationIsTheFirstWholeSecondStrictlyAfter) {
  struct Case {
    const char* expression;
    const char* from;
    const char* next;  // empty: never
  };
  // "5,10-12,50-59/4" stands for the seconds 5, 10, 11, 12, 50, 54 and 58, so :58 leads to :05 of
  // the next minute. "30/15" has no end and runs to the top of its field: 30 and 45. After March
  // 2096 the next 29 February is in 2104, since 2100 is no leap year, so the search must reach
  // eight years ahead. 10:00:01.500 plus 90 seconds loses its half second and gives 10:01:31.
  const Case cases[] = {
      // The light job's schedule.
      {"*/3 * * * * ?", "2024-06-03 10:00:01.200 +0200", "2024-06-03 10:00:03 +0200"},
      {"*/3 * * * * ?", "2024-06-03 10:00:03.000 +0200", "2024-06-03 10:00:06 +0200"},
      {"*/3 * * * * ?", "2024-06-03 10:00:02.999 +0200", "2024-06-03 10:00:03 +0200"},
      {"*/3 * * * * ?", "2024-12-31 23:59:58.500 +0100", "2025-01-01 00:00:00 +0100"},
      // Clocks forward: the next second is three o'clock summer time.
      {"*/3 * * * * ?", "2024-03-31 01:59:59.000 +0100", "2024-03-31 03:00:00 +0200"},
      // A wall time that does not occur is not matched; one that occurs twice matches twice.
      {"0 30 2 * * *", "2024-03-30 12:00:00.000 +0100", "2024-04-01 02:30:00 +0200"},
      {"0 30 2 * * *", "2024-10-27 00:00:00.000 +0200", "2024-10-27 02:30:00 +0200"},
      {"0 30 2 * * *", "2024-10-27 02:30:00.000 +0200", "2024-10-27 02:30:00 +0100"},
      {"0 0 * * * *", "2024-10-27 02:59:59.000 +0200", "2024-10-27 02:00:00 +0100"},
      // Lists, ranges and steps.
      {"5,10-12,50-59/4 * * * * *", "2024-06-03 10:00:12.000 +0200", "2024-06-03 10:00:50 +0200"},
      {"5,10-12,50-59/4 * * * * *", "2024-06-03 10:00:54.000 +0200", "2024-06-03 10:00:58 +0200"},
      {"5,10-12,50-59/4 * * * * *", "2024-06-03 10:00:58.000 +0200", "2024-06-03 10:01:05 +0200"},
      {"30/15 7 8 * * *", "2024-06-03 08:07:45.000 +0200", "2024-06-04 08:07:30 +0200"},
      // Names, case-insensitive; 7 is Sunday.
      {"0 0 12 * JAN-MAR,dec MON-FRI", "2024-03-29 13:00:00.000 +0100", "2024-12-02 12:00:00 +0100"},
      {"0 0 0 * * 7", "2024-06-03 00:00:00.000 +0200", "2024-06-09 00:00:00 +0200"},
      // Both day fields restricted: either matches. One of them "*"-led: both must.
      {"0 0 0 13 * FRI", "2024-11-11 00:00:00.000 +0100", "2024-11-13 00:00:00 +0100"},
      {"0 0 0 13 * FRI", "2024-11-13 00:00:00.000 +0100", "2024-11-15 00:00:00 +0100"},
      {"0 0 0 */10 * MON", "2024-06-02 00:00:00.000 +0200", "2024-07-01 00:00:00 +0200"},
      {"0 0 0 ? * MON", "2024-06-01 00:00:00.000 +0200", "2024-06-03 00:00:00 +0200"},
      // Rare and impossible days.
      {"0 0 0 29 2 *", "2025-01-01 00:00:00.000 +0100", "2028-02-29 00:00:00 +0100"},
      {"0 0 0 29 2 *", "2096-03-01 00:00:00.000 +0100", "2104-02-29 00:00:00 +0100"},
      {"0 0 0 30 2 *", "2024-01-01 00:00:00.000 +0100", ""},
      // Descriptors.
      {"@hourly", "2024-06-03 10:00:00.000 +0200", "2024-06-03 11:00:00 +0200"},
      {"@daily", "2024-06-03 10:00:00.000 +0200", "2024-06-04 00:00:00 +0200"},
      {"@midnight", "2024-03-30 23:00:00.000 +0100", "2024-03-31 00:00:00 +0100"},
      {"@weekly", "2024-06-03 10:00:00.000 +0200", "2024-06-09 00:00:00 +0200"},
      {"@monthly", "2024-01-31 10:00:00.000 +0100", "2024-02-01 00:00:00 +0100"},
      {"@yearly", "2024-12-31 23:59:59.999 +0100", "2025-01-01 00:00:00 +0100"},
      {"@annually", "2024-06-03 10:00:00.000 +0200", "2025-01-01 00:00:00 +0100"},
      {"@every 1m30s", "2024-06-03 10:00:01.500 +0200", "2024-06-03 10:01:31 +0200"},
      {"@every 2.5s", "2024-06-03 10:00:00.000 +0200", "2024-06-03 10:00:02 +0200"},
  };
  for (const auto& c : cases) {
    auto parsed = cron::Parse(c.expression);
    // Stops the test on a failed parse, because the value is dereferenced below.
    ASSERT_TRUE(parsed.value) << c.expression << ": " << parsed.error.value_or("");
    EXPECT_FALSE(parsed.error) << c.expression;
    auto next = cron::Next(*parsed.value, At(c.from));
    // No activation becomes an empty text, which the row for 30 February expects.
    EXPECT_EQ(next ? Local(*next) : "", c.next) << c.expression << " from " << c.from;
  }
}

TEST_F(CronTest, SuccessiveActivationsOfTheLightScheduleAreThreeSecondsApart) {
  auto schedule = cron::Parse("*/3 * * * * ?").value;
  ASSERT_TRUE(schedule);
  auto t = At("2024-06-03 10:00:01.200 +0200");
  std::string runs;
  for (int i = 0; i < 21; ++i) {
    // Each answer is the next starting point, so the odd 200 ms of the start must be gone after
    // the first step.
    t = *cron::Next(*schedule, t);
    // In "2024-06-03 10:00:03 +0200" the five characters from index 14 are the minutes and
    // seconds, "00:03".
    runs += Local(t).substr(14, 5) + " ";
  }
  EXPECT_EQ(
      runs,
      "00:03 00:06 00:09 00:12 00:15 00:18 00:21 00:24 00:27 00:30 00:33 00:36 00:39 00:42 00:45 00:48 00:51 "
      "00:54 00:57 01:00 01:03 ");
}

TEST_F(CronTest, MalformedSchedulesAreRefusedWithTheReason) {
  struct Case {
    const char* expression;
    const char* reason;  // a piece the error text must hold
  };
  // "-1" is refused as a range with nothing before its hyphen, hence the empty quotes in its
  // reason. Descriptors must match as a whole: neither "@hourly *" nor "@everyday" passes for the
  // shorter name it begins with.
  const Case cases[] = {
      {"", "empty"},
      {"   ", "empty"},
      {"* * * * *", "found 5"},
      {"* * * * * * *", "found 7"},
      {"60 * * * * *", "second field \"60\""},
      {"* 60 * * * *", "minute field"},
      {"* * 24 * * *", "hour field"},
      {"* * * 0 * *", "day-of-month field"},
      {"* * * 32 * *", "day-of-month field"},
      {"* * * * 0 *", "month field"},
      {"* * * * 13 *", "month field"},
      {"* * * * * 8", "day-of-week field"},
      {"* * * * FOO *", "\"FOO\" is not a value"},
      {"* * * * * MON-", "\"\" is not a value"},
      {"5-1 * * * * *", "backwards"},
      {"*/0 * * * * *", "at least 1"},
      {"*/x * * * * *", "step \"x\""},
      {"1,,2 * * * * *", "empty list item"},
      {"1, * * * * *", "empty list item"},
      {"1-2-3 * * * * *", "is not a value"},
      {"-1 * * * * *", "\"\" is not a value"},
      {"? * * * * *", "only for the day fields"},
      {"99999 * * * * *", "values run from 0 to 59"},
      {"@every", "one duration"},
      {"@every 5", "not a duration"},
      {"@every 5x", "not a duration"},
      {"@every -5s", "not a duration"},
      {"@every 500ms", "at least one second"},
      {"@every 0s", "at least one second"},
      {"@fortnightly", "unknown descriptor"},
      {"@hourly *", "unknown descriptor"},
      {"@everyday", "unknown descriptor"},
  };
  for (const auto& c : cases) {
    auto parsed = cron::Parse(c.expression);
    EXPECT_FALSE(parsed.value) << c.expression;
    ASSERT_TRUE(parsed.error) << c.expression;
    EXPECT_NE(parsed.error->find(c.reason), std::string::npos) << c.expression << ": " << *parsed.error;
  }
}

// The texts that reach the log, whole.
TEST_F(CronTest, RefusalsReadWhole) {
  const std::pair<const char*, const char*> cases[] = {
      {"@every", "\"@every\" takes one duration, as in \"@every 1m30s\""},
      {"@every 1s 2s", "\"@every\" takes one duration, as in \"@every 1m30s\""},
      {"@every 500ms", "\"@every\" needs an interval of at least one second"},
      {"* * * * FOO *", "month field \"FOO\": \"FOO\" is not a value"},
      {"* * * * * MON-", "day-of-week field \"MON-\": \"\" is not a value"},
  };
  for (const auto& [expression, error] : cases) {
    auto parsed = cron::Parse(expression);
    // An accepted schedule shows up as "(none)", which matches no row.
    EXPECT_EQ(parsed.error.value_or("(none)"), error) << expression;
  }
}

}  // namespace
}  // namespace monitor
