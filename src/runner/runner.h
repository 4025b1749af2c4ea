// The command runner: runs a device tool or a Linux command to its end (or its time limit)
// and returns what it captured and how it failed.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "platform/context.h"
#include "platform/result.h"

namespace monitor::runner {

enum class Capture {
  Out,   // standard output; standard error to the null device
  Both,  // standard output and standard error through one pipe, in the order written
  None,  // both to the null device
};

// Captured output beyond this is read and dropped. The largest output any caller reads is the
// process listing (some KiB); 1 MiB leaves room for a crowded device while several captures
// at once stay small.
inline constexpr std::size_t kMaxCapturedOutput = 1u << 20;

// A command's context: the shutdown's cancel (platform::ShutdownContext) and the time limit
// from now as its deadline.
platform::Context CommandContext(std::chrono::milliseconds limit);

// Runs program (an absolute path, or a bare name looked up in PATH) with args, no standard
// input, an empty signal mask, default dispositions and a process group of its own. At ctx's
// deadline (the ordinary command limit from now when it has none) the whole group is killed
// and the failure is "signal: killed". ctx's cancel is read once, as the command is spawned:
// requested by then, the command is killed at once; requested later, it is not looked at (the
// running command is EndRunningCommands' to end, in its order). The value is the captured
// bytes, as far as they were written; the error "exit status N", "signal: killed" or a start
// failure.
platform::Result<std::string> Run(const std::string& program, const std::vector<std::string>& args,
                                  Capture capture, const platform::Context& ctx);
// The same with CommandContext(Timing::command_limit).
platform::Result<std::string> Run(const std::string& program, const std::vector<std::string>& args,
                                  Capture capture);

// Ends the process groups of the commands still running, for the process's exit, once the
// shutdown's cancel has been requested (platform::BeginEnding; from then on a command spawned
// with it is ended at once): SIGTERM to each, SIGKILL to those not ended after their grace.
// Commands with a limit past the ordinary command limit (the update script) go last and get
// long_grace, the others grace.
void EndRunningCommands(std::chrono::milliseconds grace, std::chrono::milliseconds long_grace);

// The same for a signal handler (async-signal-safe: no lock, no memory, no wait): SIGKILL to
// the group of every command running now.
void KillRunningGroupsFromSignal();

// "/bin/bash" "-c" line.
platform::Result<std::string> RunShell(const std::string& line, Capture capture);
// "bash" (looked up in PATH) "-c" line.
platform::Result<std::string> RunShellPath(const std::string& line, Capture capture);

}  // namespace monitor::runner
