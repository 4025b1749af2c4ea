// Small text conversions shared across the agent: ASCII case and the limits named in
// failure texts.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace monitor::platform {

// ASCII letters only; every other byte stays as it is.
std::string Lower(std::string_view text);
std::string Upper(std::string_view text);

// A limit as failure texts name it: "5 s" when it is whole seconds, else "500 ms".
std::string LimitText(std::chrono::milliseconds limit);

}  // namespace monitor::platform
