// What the agent has done lately, for `velmor-monitor status`: one record that the layers
// update where they already log, alarm or decide (a command's end, a server exchange, the
// router's answers, a pass, the LEDs), and that the agent writes out as its status file.
// Never a secret in it: no credentials, no token, no body of a server reply.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace monitor::status {

// Wall-clock seconds since the epoch; 0: never.
using Seconds = std::int64_t;
Seconds Now();

// Of something done again and again: its last success and its last failure.
struct Outcome {
  Seconds ok_at = 0;
  Seconds failed_at = 0;
  std::string error{};   // the last failure's
  bool failing = false;  // the last try failed (times alone cannot tell within one second)
  bool Failing() const { return failing; }
  bool operator==(const Outcome&) const = default;
};

struct Pass {
  std::int64_t count = 0;                // passes begun
  Seconds started_at = 0;                // of the pass under way, or of the last
  Seconds ended_at = 0;                  // of the last pass that ended
  std::int64_t took_ms = 0;              // the last pass's work, its pause left out
  std::optional<std::string> failure{};  // of the last pass that ended
  bool operator==(const Pass&) const = default;
};

// The restart rule of one activity: its failures in a row and the count that ends the agent.
struct Streak {
  int in_a_row = 0;
  int limit = 0;
  bool operator==(const Streak&) const = default;
};

struct Router {
  Seconds searched_at = 0;     // the gateway search, made once
  std::string gateway{};       // the gateway taken (nat::Describe), empty: none
  std::string search_error{};  // why none was taken
  std::string external_address{};
  Outcome external{};  // reading the external address
  bool operator==(const Router&) const = default;
};

// A pass's mapping of one port (the port keeper's renewals are the NAT handle's own).
struct PortMapping {
  std::int64_t external = 0;  // as last granted
  Outcome outcome{};
  bool operator==(const PortMapping&) const = default;
};

struct Tool {
  Outcome outcome{};
  int failed_in_a_row = 0;
  bool operator==(const Tool&) const = default;
};

struct Led {
  int state = -1;  // as last commanded; -1: never
  Outcome command{};
  bool operator==(const Led&) const = default;
};

enum class Light { kSystem, kNetwork };

struct Record {
  std::int64_t pid = 0;
  Seconds started_at = 0;
  std::string phase{};  // "start-up", then "running"
  Pass pass{};
  std::map<std::string, Streak> streaks{};  // by activity ("supervision pass", "light job")
  std::map<std::string, Outcome> server{};  // by endpoint ("GET /api/v1/getDevopsInfo/")
  Router router{};
  std::map<std::uint16_t, PortMapping> ports{};  // by internal port
  std::vector<std::string> allow_list{};
  Seconds allow_list_at = 0;  // when the accept script was last run with it
  Led system_led{}, network_led{};
  std::map<std::string, Tool> tools{};  // by the command's program name
  // Changed by every update that matters to a reader (not by a success that repeats).
  std::uint64_t generation = 0;
  bool operator==(const Record&) const = default;
};

void AgentStarted(std::int64_t pid, std::string phase);
void SetPhase(std::string phase);
void PassStarted();
// The pass's work is done, with its failure if any; its pause follows.
void PassWorkDone(const std::optional<std::string>& failure);
// After the pause: for a pass that never reached PassWorkDone (an exception), its end.
void PassEnded(const std::optional<std::string>& failure);
void StreakCounted(const std::string& activity, int in_a_row, int limit);
void ServerAnswered(const std::string& endpoint, const std::optional<std::string>& error);
void GatewaySearched(const std::string& gateway, const std::optional<std::string>& error);
void ExternalAddressRead(const std::string& address, const std::optional<std::string>& error);
void PortMapped(std::uint16_t internal, std::int64_t external, const std::optional<std::string>& error);
void AllowListApplied(std::vector<std::string> entries);
void LedCommanded(Light which, int state, const std::optional<std::string>& error);
// program: the command's program (a path or a name; a shell's line: its first word).
void ToolRan(const std::string& program, const std::optional<std::string>& error);
// The tool a command stands for: the file name of its program, or of a shell's script or the
// first word of its line.
std::string ToolOf(const std::string& program, const std::vector<std::string>& args);

Record Read();
// For the tests' save and restore.
void Replace(Record record);

}  // namespace monitor::status
