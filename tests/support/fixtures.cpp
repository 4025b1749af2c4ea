/*
 * Gives tests scratch files and a search path whose changes are undone by destructors, plus a
 * polling wait for conditions that other threads or processes bring about.
 */
#include "support/fixtures.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace monitor::testing {

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "monitor-test-XXXXXX").string();
  // mkdtemp writes the unique name over the X's in tmpl itself.
  if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  // Removal errors land in ec and are ignored, since an exception leaving a destructor would end
  // the process.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

void WriteFile(const std::string& path, const std::string& content) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

void WriteScript(const std::string& path, const std::string& content) {
  // Written under another name and renamed, so a concurrent exec never sees a half file.
  std::string tmp = path + ".tmp";
  WriteFile(tmp, content);
  ::chmod(tmp.c_str(), 0755);
  // The temporary name is in the same folder, so the rename replaces an existing script in one
  // step, with its execute bit already set.
  std::filesystem::rename(tmp, path);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

PathPrepend::PathPrepend(const std::string& dir) {
  const char* old = getenv("PATH");
  old_ = old ? old : "/usr/bin:/bin";
  setenv("PATH", (dir + ":" + old_).c_str(), 1);
}

PathPrepend::~PathPrepend() {
  setenv("PATH", old_.c_str(), 1);
}

bool Eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // A last check, for a condition met during the final sleep; it also makes cond run at least once
  // when limit is zero.
  return cond();
}

}  // namespace monitor::testing
