#include "platform/timetext.h"

#include <time.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace monitor::platform {
namespace {

const std::chrono::steady_clock::time_point process_start = std::chrono::steady_clock::now();

struct LocalTime {
  struct tm parts {};
  std::string zone;  // copied: tm_zone points into storage the C library owns
};

LocalTime LocalParts(std::chrono::system_clock::time_point t) {
  // The C library's zone data is shared by every thread; one lock of our own makes its
  // updates and our reads of the zone name ordered.
  static std::mutex zone_lock;
  time_t secs = std::chrono::system_clock::to_time_t(t);
  // to_time_t may round; take the floor so the fraction below is never negative.
  if (std::chrono::system_clock::from_time_t(secs) > t) --secs;
  LocalTime local;
  std::lock_guard lock(zone_lock);
  localtime_r(&secs, &local.parts);
  if (local.parts.tm_zone != nullptr) local.zone = local.parts.tm_zone;
  return local;
}

std::string DateTime(const struct tm& p) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", p.tm_year + 1900, p.tm_mon + 1, p.tm_mday,
                p.tm_hour, p.tm_min, p.tm_sec);
  return buf;
}

}  // namespace

std::string LocalTimeText(std::chrono::system_clock::time_point t) {
  return DateTime(LocalParts(t).parts);
}
std::string LocalTimeText() {
  return LocalTimeText(std::chrono::system_clock::now());
}

std::string LongTimeText(std::chrono::system_clock::time_point t,
                         std::chrono::steady_clock::time_point mono) {
  using namespace std::chrono;
  LocalTime local = LocalParts(t);
  const struct tm& parts = local.parts;
  std::string text = DateTime(parts);

  auto since_epoch = duration_cast<nanoseconds>(t.time_since_epoch());
  std::int64_t nanos = since_epoch.count() % 1000000000;
  if (nanos < 0) nanos += 1000000000;
  if (nanos != 0) {
    char frac[16];
    std::snprintf(frac, sizeof frac, "%09" PRId64, nanos);
    std::string digits(frac);
    while (!digits.empty() && digits.back() == '0') digits.pop_back();
    text += "." + digits;
  }

  long offset = parts.tm_gmtoff;
  char zone[32];
  std::snprintf(zone, sizeof zone, " %c%02ld%02ld ", offset < 0 ? '-' : '+', std::labs(offset) / 3600,
                (std::labs(offset) % 3600) / 60);
  text += zone;
  text += local.zone;

  std::int64_t mono_ns = duration_cast<nanoseconds>(mono - process_start).count();
  char m[48];
  std::int64_t mono_abs = mono_ns < 0 ? -mono_ns : mono_ns;
  std::snprintf(m, sizeof m, " m=%c%" PRId64 ".%09" PRId64, mono_ns < 0 ? '-' : '+', mono_abs / 1000000000,
                mono_abs % 1000000000);
  text += m;
  return text;
}

std::string LongTimeText() {
  return LongTimeText(std::chrono::system_clock::now(), std::chrono::steady_clock::now());
}

}  // namespace monitor::platform
