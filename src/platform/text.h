// Small text conversions shared across the agent: ASCII case, white space and newlines as tool
// outputs are cleaned, bytes that no URL or header may hold, and the limits named in failure texts.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace monitor::platform {

// ASCII letters only; every other byte stays as it is.
std::string Lower(std::string_view text);
std::string Upper(std::string_view text);

// ASCII white space, as the trims and word splits of tool outputs take it.
inline constexpr std::string_view kAsciiSpace = " \t\n\v\f\r";
// White space trimmed at both ends only.
std::string_view TrimSpace(std::string_view text);
// Every "\n" removed; nothing else changes.
std::string WithoutNewlines(std::string_view text);
// Every "\n" removed, then white space trimmed at both ends: how the serial number, the IPFS
// identity and similar tool outputs are cleaned.
std::string CleanText(std::string_view text);

// A blank, a control byte or DEL anywhere in text (bytes from 0x80 up pass): what a request
// target or a router's URL may not hold, since a reader would stop or split there.
bool HasBlankOrControl(std::string_view text);

// The first cap bytes of the file at path (the whole file without a cap), read with plain
// system calls: the agent has no use for the streams library, whose locale set alone is some
// hundred KiB of code. Nothing when it cannot be opened or read.
std::optional<std::string> ReadFileStart(const char* path, std::size_t cap = std::string::npos);

// A limit as failure texts name it: "5 s" when it is whole seconds, else "500 ms".
std::string LimitText(std::chrono::milliseconds limit);

}  // namespace monitor::platform
