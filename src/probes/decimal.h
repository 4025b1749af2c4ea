// The decimal reader of tool outputs and kernel figures.
#pragma once

#include <cstdint>
#include <string_view>

#include "platform/result.h"

namespace monitor::probes {

// An optional "+" or "-" and one or more decimal digits; anything else fails. On failure
// value is 0, or the nearest limit when out of range, and error quotes the text that failed.
platform::Result<std::int64_t> ParseDecimal(std::string_view text);

}  // namespace monitor::probes
