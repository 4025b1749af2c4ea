// What this process holds (threads, open descriptors), to show that nothing of a call outlives it.
#pragma once

#include <dirent.h>

#include <chrono>
#include <ostream>
#include <string>
#include <thread>

namespace monitor::testing {

// Entries of a /proc/self folder (threads or open descriptors), without "." and "..".
inline int Entries(const char* folder) {
  DIR* dir = ::opendir(folder);
  if (dir == nullptr) return -1;
  int count = 0;
  while (dirent* entry = ::readdir(dir))
    if (entry->d_name[0] != '.') ++count;
  ::closedir(dir);
  return count - (std::string(folder) == "/proc/self/fd" ? 1 : 0);  // the one opendir holds
}

struct Usage {
  int threads, fds;
  bool operator==(const Usage&) const = default;
};
inline void PrintTo(const Usage& u, std::ostream* os) {
  *os << u.threads << " threads, " << u.fds << " descriptors";
}
inline Usage Now() {
  return {Entries("/proc/self/task"), Entries("/proc/self/fd")};
}

// The usage once the router's side of connections the client gave up has closed too.
inline Usage Settled(const Usage& expected) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  Usage now = Now();
  while (!(now == expected) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    now = Now();
  }
  return now;
}

}  // namespace monitor::testing
