// What the agent does with an exception nobody caught (a fault of its own).
#pragma once

namespace monitor::agent {

// Writes "terminate called after throwing an instance of 'TYPE'" and, for a std::exception,
// "  what():  TEXT" to standard error, or "terminate called without an active exception",
// then aborts, so systemd restarts the agent. TYPE is the name as the compiler wrote it
// (St13runtime_error): libstdc++'s own handler says the same with the name demangled, and
// with its demangler brings some 49 KB of code (on arm64) resident for nothing. Defined in the
// same file, libstdc++'s default handler is this one too, so the demangler is not linked.
[[noreturn]] void EndOnUncaughtException();

}  // namespace monitor::agent
