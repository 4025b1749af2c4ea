// File status and the MD5 digest of a file (nettle), read in chunks.
#pragma once

#include <optional>
#include <string>

namespace monitor::platform {

// True when the file status of path can be read.
bool Exists(const std::string& path);

struct Md5Result {
  std::string digest;                // 32 lower-case hexadecimal digits
  std::optional<std::string> error;  // the file could not be opened or read
};
Md5Result HashFileMd5(const std::string& filePath);

}  // namespace monitor::platform
