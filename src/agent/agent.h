// The agent core: start-up, the supervision cycle and the signal shutdown.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace monitor::agent {

// The start-up sequence; returns when the agent may start its activities.
void init();
// Never returns: a pass that fails is logged and the next one follows; the
// timing.failed_passes_for_restart-th failed pass in a row (5 unless a test shortens it) ends
// the process with status 1. network is the outage state the first pass starts from.
void RunSupervisionCycle(std::int64_t network);
// Takes the first registered signal, removes the port mappings, ends the process with 0.
void WatchSignals();

}  // namespace monitor::agent

namespace monitor::agent {

// One pass of the supervision cycle; outage_pending is the cycle's own state (1 or 0). Returns
// what failed when a task could not be started (the pass still waits for the others).
std::optional<std::string> RunSupervisionPass(std::int64_t& outage_pending);
// The same, with an exception that escapes the pass caught and returned as the failure.
std::optional<std::string> RunGuardedPass(std::int64_t& outage_pending);
// The outage-pending table: the state after a network check, and whether the end of an
// outage is to be reported now.
struct OutageStep {
  std::int64_t state;
  bool report;
};
OutageStep NextOutageState(std::int64_t state, bool network_up);
// The pass failed here when it made exchanges and every one of them failed for want of this
// host's own resources (descriptors, memory, threads): it is out of work however healthy it
// looks. One that reached a peer, even one that answered badly or not at all, did not fail.
std::optional<std::string> LocalFailureOfPass(std::int64_t exchanges, std::int64_t local_failures,
                                              const std::string& last_local_failure);
// What the shutdown does for one signal, short of ending the process: its line, then
// LeaveNothingBehind.
void ShutDownFor(int signal_number);
// What every exit the agent controls does first, within the shutdown's budget: the router's
// mappings removed (when a gateway is known) while the running commands are ended beside.
void LeaveNothingBehind();
// Ends the commands still running (SIGTERM, SIGKILL after 1 s; the update script last, after 5 s).
void EndCommands();

}  // namespace monitor::agent
