// File status and the MD5 digest of a file (nettle), read in chunks.
#pragma once

#include <string>

#include "platform/result.h"

namespace monitor::platform {

// True when the file status of path can be read.
bool Exists(const std::string& path);

// value: the digest, 32 lower-case hexadecimal digits (empty on failure); error: the file
// could not be opened or read.
Result<std::string> HashFileMd5(const std::string& filePath);

}  // namespace monitor::platform
