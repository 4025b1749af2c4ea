// Small helpers shared by the tests: a scratch folder that removes itself, executable
// scripts written into it, and the search path pointed at it for the test's duration.
#pragma once

#include <chrono>
#include <functional>
#include <string>

namespace monitor::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  // path() + "/" + relative
  std::string operator/(const std::string& relative) const { return path_ + "/" + relative; }

 private:
  std::string path_;
};

// Writes content to path (making its folders) and makes it executable.
void WriteScript(const std::string& path, const std::string& content);
void WriteFile(const std::string& path, const std::string& content);
std::string ReadFile(const std::string& path);  // empty when missing

// Puts dir in front of PATH until destroyed.
class PathPrepend {
 public:
  explicit PathPrepend(const std::string& dir);
  ~PathPrepend();

 private:
  std::string old_;
};

// Polls cond every few milliseconds until it holds or limit passes.
bool Eventually(const std::function<bool()>& cond,
                std::chrono::milliseconds limit = std::chrono::seconds(10));

}  // namespace monitor::testing
