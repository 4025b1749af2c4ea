#include "runner/runner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>

#include "platform/background.h"
#include "platform/progress.h"
#include "platform/text.h"
#include "runner/commands.h"
#include "state/settings.h"
#include "state/status.h"

extern char** environ;

namespace monitor::runner {
namespace {

using platform::Result;

using Clock = std::chrono::steady_clock;

// Once the command has ended and its group is killed, a writer that escaped the group
// (a new session of its own) could hold the pipe open; we wait this long for it at most.
constexpr std::chrono::milliseconds kDrainGrace{1000};
// Without a process descriptor, how often the end of the command is looked for.
constexpr int kExitPollMs = 10;

constexpr char kNullDevice[] = "/dev/null";

std::string CannotStart(const std::string& program, const std::string& why) {
  return "cannot start " + program + ": " + why;
}

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { Reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  void Reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

std::string SignalText(int sig) {
  const char* name = sigdescr_np(sig);
  return "signal: " + platform::Lower(name ? name : "signal " + std::to_string(sig));
}

std::string StatusText(int status) {
  if (WIFSIGNALED(status)) return SignalText(WTERMSIG(status));
  return "exit status " + std::to_string(WEXITSTATUS(status));
}

int PidFdOpen(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  errno = ENOSYS;
  return -1;
#endif
}

// True once the child has ended; it stays a zombie (its pid and group id cannot be reused)
// until we reap it.
bool Ended(pid_t pid) {
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) < 0) {
    if (errno != EINTR) return true;  // nothing to wait for: treat as ended
  }
  return info.si_pid == pid;
}

int MillisUntil(Clock::time_point end) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
  if (left <= 0) return 0;
  return left > 60000 ? 60000 : static_cast<int>(left);
}

// Reads what is there; false at end of file or on a read error.
bool ReadSome(int fd, std::string& out) {
  // One page: the build's stack clash protection touches every page of a larger frame on
  // each call, and the thread's stack keeps them resident.
  char buffer[4096];
  ssize_t n;
  do {
    n = ::read(fd, buffer, sizeof buffer);
  } while (n < 0 && errno == EINTR);
  if (n < 0 && errno == EAGAIN) return true;
  if (n <= 0) return false;
  std::size_t room = kMaxCapturedOutput - out.size();
  out.append(buffer, static_cast<std::size_t>(n) < room ? static_cast<std::size_t>(n) : room);
  return true;
}

// The commands running now, by process group, with their time limits: what the process's exit
// ends. Never destroyed: detached tasks may still run commands while static destructors run.
struct Live {
  std::mutex mutex;
  std::condition_variable ended;
  std::map<pid_t, std::chrono::milliseconds> groups;
};
Live& live = *new Live;

// The same groups for a signal handler, which may take no lock: one slot per running command
// (0: free). Far more slots than the agent ever runs commands at once.
constexpr std::size_t kSignalSlots = 256;
std::atomic<pid_t> signal_slots[kSignalSlots];
static_assert(std::atomic<pid_t>::is_always_lock_free);

// The child is its group's leader, but where the spawn returns before the child has made its
// group (an emulator's spawn), the group does not exist yet: the child itself is signalled
// then. Only then: a leader signalled twice would run its TERM trap twice.
void KillGroup(pid_t group, int signal_number) {
  if (::kill(-group, signal_number) != 0 && errno == ESRCH) ::kill(group, signal_number);
}

class LiveGroup {
 public:
  // Under the lock Run took before the spawn, which this releases. ending: the command's
  // cancel had been requested when Run took the lock.
  LiveGroup(pid_t group, std::chrono::milliseconds limit, bool ending, std::unique_lock<std::mutex>& held)
      : group_(group) {
    for (auto& slot : signal_slots) {
      pid_t free = 0;
      if (slot.compare_exchange_strong(free, group)) {
        slot_ = &slot;
        break;
      }
    }
    live.groups.emplace(group, limit);
    // The process was ending before this command was spawned: it is ended at once. A cancel
    // that came after the lock was taken is not looked at: EndRunningCommands waits for the
    // lock, finds this command registered and gives it its grace (the update script its long
    // one), as for any command that had started.
    if (ending) KillGroup(group, SIGKILL);
    held.unlock();
  }
  ~LiveGroup() {
    if (slot_ != nullptr) slot_->store(0);
    std::lock_guard lock(live.mutex);
    live.groups.erase(group_);
    live.ended.notify_all();
  }
  LiveGroup(const LiveGroup&) = delete;
  LiveGroup& operator=(const LiveGroup&) = delete;

 private:
  pid_t group_;
  std::atomic<pid_t>* slot_ = nullptr;
};

// The registered signals blocked in the calling thread while it lives: a command is spawned and
// registered with no handler in between, so a handler never misses one that has started.
class SignalsHeld {
 public:
  SignalsHeld() {
    sigset_t registered = platform::RegisteredSignals();
    pthread_sigmask(SIG_BLOCK, &registered, &old_);
  }
  ~SignalsHeld() { pthread_sigmask(SIG_SETMASK, &old_, nullptr); }
  SignalsHeld(const SignalsHeld&) = delete;
  SignalsHeld& operator=(const SignalsHeld&) = delete;

 private:
  sigset_t old_;
};

// Ends the groups whose limit is past the ordinary one (long) or not; they count as ended when
// their runner has reaped them.
void EndGroups(bool long_ones, std::chrono::milliseconds grace) {
  std::unique_lock lock(live.mutex);
  auto ours = [&](const auto& entry) { return (entry.second > timing.command_limit) == long_ones; };
  for (const auto& entry : live.groups)
    if (ours(entry)) KillGroup(entry.first, SIGTERM);
  auto none_left = [&] { return std::none_of(live.groups.begin(), live.groups.end(), ours); };
  if (live.ended.wait_for(lock, grace, none_left)) return;
  for (const auto& entry : live.groups)
    if (ours(entry)) KillGroup(entry.first, SIGKILL);
  // The runner reaps at once after a SIGKILL; the wait is for its thread to be scheduled.
  live.ended.wait_for(lock, std::chrono::seconds(1), none_left);
}

// Both ends close-on-exec, so a child spawned by another thread meanwhile never inherits
// ours; the command gets its copy of the write end by dup2.
struct Pipe {
  Fd read_end, write_end;
};

Result<> OpenPipe(Pipe& pipe) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return {std::strerror(errno)};
  pipe.read_end.Reset(fds[0]);
  pipe.write_end.Reset(fds[1]);
  return {};
}

// How the child starts: no standard input, its output to the pipe or the null device, no
// other descriptor of ours, an empty signal mask, default dispositions, a group of its own.
class SpawnSetup {
 public:
  SpawnSetup(Capture capture, int write_end) {
    posix_spawn_file_actions_init(&actions_);
    posix_spawnattr_init(&attr_);
    posix_spawn_file_actions_addopen(&actions_, 0, kNullDevice, O_RDONLY, 0);
    if (capture == Capture::None) {
      posix_spawn_file_actions_addopen(&actions_, 1, kNullDevice, O_WRONLY, 0);
    } else {
      posix_spawn_file_actions_adddup2(&actions_, write_end, 1);
    }
    if (capture == Capture::Both) {
      posix_spawn_file_actions_adddup2(&actions_, write_end, 2);
    } else {
      posix_spawn_file_actions_addopen(&actions_, 2, kNullDevice, O_WRONLY, 0);
    }
    // Whatever else is open here (a library's socket without close-on-exec) stays with us.
    posix_spawn_file_actions_addclosefrom_np(&actions_, 3);

    sigset_t empty, all;
    sigemptyset(&empty);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr_, &empty);
    posix_spawnattr_setsigdefault(&attr_, &all);
    posix_spawnattr_setpgroup(&attr_, 0);
    posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions_);
    posix_spawnattr_destroy(&attr_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  const posix_spawn_file_actions_t* actions() const { return &actions_; }
  const posix_spawnattr_t* attr() const { return &attr_; }

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
};

// The child's pid, or the errno text of a spawn that failed.
Result<pid_t> Spawn(const std::string& program, const std::vector<std::string>& args,
                    const SpawnSetup& setup) {
  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  Result<pid_t> spawned{-1, std::nullopt};
  const bool bare = program.find('/') == std::string::npos;
  int rc = bare ? ::posix_spawnp(&spawned.value, program.c_str(), setup.actions(), setup.attr(), argv.data(),
                                 environ)
                : ::posix_spawn(&spawned.value, program.c_str(), setup.actions(), setup.attr(), argv.data(),
                                environ);
  if (rc != 0) spawned.error = std::strerror(rc);
  return spawned;
}

struct Followed {
  bool killed = false;   // the deadline passed (or poll failed) and the group was killed
  bool reading = false;  // the pipe is still open
};

// Reads the output (read_end -1: none captured) until the command ends or its deadline
// passes, when its whole group is killed.
Followed Follow(pid_t pid, int read_end, Clock::time_point deadline, std::string& output) {
  Followed followed;
  Fd pidfd(PidFdOpen(pid));
  followed.reading = read_end >= 0;
  if (followed.reading) ::fcntl(read_end, F_SETFL, ::fcntl(read_end, F_GETFL) | O_NONBLOCK);

  bool ended = false;
  while (!ended) {
    int timeout = MillisUntil(deadline);
    if (timeout == 0) {
      ::kill(-pid, SIGKILL);
      followed.killed = true;
      break;
    }
    pollfd fds[2];
    nfds_t n = 0;
    if (followed.reading) fds[n++] = {read_end, POLLIN, 0};
    if (pidfd.get() >= 0) {
      fds[n++] = {pidfd.get(), POLLIN, 0};
    } else if (timeout > kExitPollMs) {
      timeout = kExitPollMs;
    }
    int ready = ::poll(fds, n, timeout);
    if (ready < 0 && errno != EINTR) {
      // Without a working poll we cannot watch the limit: end the command now.
      ::kill(-pid, SIGKILL);
      followed.killed = true;
      break;
    }
    if (ready > 0 && followed.reading && (fds[0].revents & (POLLIN | POLLHUP | POLLERR))) {
      followed.reading = ReadSome(read_end, output);
    }
    ended = Ended(pid);
  }
  return followed;
}

// What a writer that escaped the group still writes, until the pipe closes, the drain's
// grace ends or (for a command that ended by itself) its deadline passes.
void Drain(int read_end, bool killed, Clock::time_point deadline, std::string& output) {
  const auto grace_end = Clock::now() + kDrainGrace;
  const auto drain_end = killed ? grace_end : std::min(deadline, grace_end);
  bool reading = true;
  while (reading) {
    int timeout = MillisUntil(drain_end);
    if (timeout == 0) break;
    pollfd fd{read_end, POLLIN, 0};
    int ready = ::poll(&fd, 1, timeout);
    if (ready < 0 && errno != EINTR) break;
    if (ready > 0) reading = ReadSome(read_end, output);
  }
}

// The wait status of the ended child (0 if it cannot be had).
int Reap(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return 0;
  }
  return status;
}

std::optional<std::string> FailureText(bool killed, int status) {
  if (killed) return SignalText(SIGKILL);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return StatusText(status);
  return std::nullopt;
}

}  // namespace

platform::Context CommandContext(std::chrono::milliseconds limit) {
  return platform::ShutdownContext().WithDeadline(Clock::now() + limit);
}

namespace {

Result<std::string> RunToItsEnd(const std::string& program, const std::vector<std::string>& args,
                                Capture capture, const platform::Context& ctx) {
  Result<std::string> result;
  const auto start = Clock::now();
  const auto deadline = ctx.HasDeadline() ? ctx.Deadline() : start + timing.command_limit;
  // What is left of it: also what tells the update script from the ordinary commands at exit.
  const auto limit =
      std::max(std::chrono::milliseconds(0), std::chrono::ceil<std::chrono::milliseconds>(deadline - start));
  // The command's limit, then at most the drain's grace.
  platform::progress::BoundedWait bounded(limit + kDrainGrace);

  Pipe pipe;
  if (capture != Capture::None) {
    if (auto opened = OpenPipe(pipe); !opened.ok()) {
      result.error = CannotStart(program, *opened.error);
      return result;
    }
  }
  std::optional<SignalsHeld> held(std::in_place);
  // From the spawn to the registration under the lock: the command may write before it is
  // registered, and an exit that begins meanwhile must still find it and give it its grace.
  std::unique_lock spawning(live.mutex);
  const bool ending = ctx.Cancelled();
  Result<pid_t> spawned = Spawn(program, args, SpawnSetup(capture, pipe.write_end.get()));
  pipe.write_end.Reset();
  if (!spawned.ok()) {
    result.error = CannotStart(program, *spawned.error);
    return result;
  }
  const pid_t pid = spawned.value;

  std::optional<LiveGroup> registered(std::in_place, pid, limit, ending, spawning);
  held.reset();
  Followed followed = Follow(pid, pipe.read_end.get(), deadline, result.value);

  // The command has ended (or was killed): end the rest of its group, so a backgrounded
  // stage neither stays behind nor keeps the pipe open. The zombie leader keeps the group
  // id from being reused until we reap it below.
  if (!followed.killed) ::kill(-pid, SIGKILL);
  if (followed.reading) Drain(pipe.read_end.get(), followed.killed, deadline, result.value);

  // Ended, and its group killed: nothing of it is left to end at exit. Before the reap, so
  // that the group id is never signalled once it may be reused.
  registered.reset();
  result.error = FailureText(followed.killed, Reap(pid));
  return result;
}

}  // namespace

Result<std::string> Run(const std::string& program, const std::vector<std::string>& args, Capture capture,
                        const platform::Context& ctx) {
  Result<std::string> result = RunToItsEnd(program, args, capture, ctx);
  status::ToolRan(status::ToolOf(program, args), result.error);
  return result;
}

void EndRunningCommands(std::chrono::milliseconds grace, std::chrono::milliseconds long_grace) {
  EndGroups(false, grace);
  EndGroups(true, long_grace);
}

void KillRunningGroupsFromSignal() {
  for (auto& slot : signal_slots) {
    const pid_t group = slot.load();
    if (group != 0) KillGroup(group, SIGKILL);
  }
}

Result<std::string> Run(const std::string& program, const std::vector<std::string>& args, Capture capture) {
  return Run(program, args, capture, CommandContext(timing.command_limit));
}

Result<std::string> RunShell(const std::string& line, Capture capture) {
  return Run(commands::kShell, {"-c", line}, capture);
}

Result<std::string> RunShellPath(const std::string& line, Capture capture) {
  return Run(commands::kShellOnPath, {"-c", line}, capture);
}

}  // namespace monitor::runner
