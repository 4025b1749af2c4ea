// Local-time texts written in log lines and records.
#pragma once

#include <chrono>
#include <string>

namespace monitor::platform {

// "2022-06-02 09:05:07": local time, 19 characters, 24-hour clock.
std::string LocalTimeText();
std::string LocalTimeText(std::chrono::system_clock::time_point t);

// "2022-06-02 09:05:07.123456789 +0800 CST m=+12.345678901": local time with the fraction
// (trailing zeros dropped, no point when zero), the zone's offset and abbreviation, and the
// seconds on the process's monotonic clock.
std::string LongTimeText();
std::string LongTimeText(std::chrono::system_clock::time_point t, std::chrono::steady_clock::time_point mono);

}  // namespace monitor::platform
