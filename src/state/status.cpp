#include "state/status.h"

#include <chrono>
#include <mutex>
#include <utility>

namespace monitor::status {
namespace {

std::mutex mutex;
Record record;
std::chrono::steady_clock::time_point pass_started;
bool pass_ended = false;  // the pass under way has reached PassWorkDone

// A success that repeats one before it changes nothing a reader needs at once: it reaches the
// file with the next change. A failure, a recovery and a first success are changes.
void Count(Outcome& outcome, const std::optional<std::string>& error) {
  const Seconds now = Now();
  if (error) {
    outcome.failed_at = now;
    outcome.error = *error;
    outcome.failing = true;
    ++record.generation;
    return;
  }
  if (outcome.ok_at == 0 || outcome.failing) ++record.generation;
  outcome.ok_at = now;
  outcome.failing = false;
}

std::string FileName(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

Seconds Now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void AgentStarted(std::int64_t pid, std::string phase) {
  std::lock_guard lock(mutex);
  record.pid = pid;
  record.started_at = Now();
  record.phase = std::move(phase);
  ++record.generation;
}

void SetPhase(std::string phase) {
  std::lock_guard lock(mutex);
  record.phase = std::move(phase);
  ++record.generation;
}

void PassStarted() {
  std::lock_guard lock(mutex);
  ++record.pass.count;
  record.pass.started_at = Now();
  pass_started = std::chrono::steady_clock::now();
  pass_ended = false;
  ++record.generation;
}

namespace {

// With the mutex held.
void EndPass(const std::optional<std::string>& failure) {
  record.pass.ended_at = Now();
  record.pass.took_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - pass_started)
          .count();
  record.pass.failure = failure;
  pass_ended = true;
  ++record.generation;
}

}  // namespace

void PassWorkDone(const std::optional<std::string>& failure) {
  std::lock_guard lock(mutex);
  EndPass(failure);
}

void PassEnded(const std::optional<std::string>& failure) {
  std::lock_guard lock(mutex);
  if (!pass_ended) EndPass(failure);
}

void StreakCounted(const std::string& activity, int in_a_row, int limit) {
  std::lock_guard lock(mutex);
  Streak& streak = record.streaks[activity];
  const Streak now{in_a_row, limit};
  if (streak == now) return;
  streak = now;
  ++record.generation;
}

void ServerAnswered(const std::string& endpoint, const std::optional<std::string>& error) {
  std::lock_guard lock(mutex);
  Count(record.server[endpoint], error);
}

void GatewaySearched(const std::string& gateway, const std::optional<std::string>& error) {
  std::lock_guard lock(mutex);
  record.router.searched_at = Now();
  record.router.gateway = gateway;
  record.router.search_error = error.value_or("");
  ++record.generation;
}

void ExternalAddressRead(const std::string& address, const std::optional<std::string>& error) {
  std::lock_guard lock(mutex);
  if (!error && address != record.router.external_address) ++record.generation;
  if (!error) record.router.external_address = address;
  Count(record.router.external, error);
}

void PortMapped(std::uint16_t internal, std::int64_t external, const std::optional<std::string>& error) {
  std::lock_guard lock(mutex);
  PortMapping& mapping = record.ports[internal];
  if (!error) {
    if (mapping.external != external) ++record.generation;
    mapping.external = external;
  }
  Count(mapping.outcome, error);
}

void AllowListApplied(std::vector<std::string> entries) {
  std::lock_guard lock(mutex);
  if (entries != record.allow_list || record.allow_list_at == 0) ++record.generation;
  record.allow_list = std::move(entries);
  record.allow_list_at = Now();
}

void LedCommanded(Light which, int state, const std::optional<std::string>& error) {
  std::lock_guard lock(mutex);
  Led& led = which == Light::kSystem ? record.system_led : record.network_led;
  // The blink itself is no change: only what the command came to.
  led.state = state;
  Count(led.command, error);
}

void ToolRan(const std::string& program, const std::optional<std::string>& error) {
  std::lock_guard lock(mutex);
  Tool& tool = record.tools[program];
  if (error) {
    ++tool.failed_in_a_row;
  } else if (tool.failed_in_a_row != 0) {
    tool.failed_in_a_row = 0;
    ++record.generation;
  }
  Count(tool.outcome, error);
}

std::string ToolOf(const std::string& program, const std::vector<std::string>& args) {
  const std::string name = FileName(program);
  if (name != "bash" || args.empty()) return name;
  if (args[0] != "-c") return FileName(args[0]);
  if (args.size() < 2) return name;
  const std::string& line = args[1];
  const auto start = line.find_first_not_of(' ');
  if (start == std::string::npos) return name;
  return FileName(line.substr(start, line.find(' ', start) - start));
}

Record Read() {
  std::lock_guard lock(mutex);
  return record;
}

void Replace(Record saved) {
  std::lock_guard lock(mutex);
  record = std::move(saved);
}

}  // namespace monitor::status
