// Log lines: each call is one write(2), so lines from different threads never interleave.
#pragma once

#include <string_view>

namespace monitor::platform::log {

void Out(std::string_view text);  // standard output
void Err(std::string_view text);  // standard error

}  // namespace monitor::platform::log
