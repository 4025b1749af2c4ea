#include "runner/runner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>

#include "platform/progress.h"
#include "platform/text.h"
#include "runner/commands.h"
#include "state/settings.h"

extern char** environ;

namespace monitor::probes {
namespace {

using Clock = std::chrono::steady_clock;

// Once the command has ended and its group is killed, a writer that escaped the group
// (a new session of its own) could hold the pipe open; we wait this long for it at most.
constexpr std::chrono::milliseconds kDrainGrace{1000};
// Without a process descriptor, how often the end of the command is looked for.
constexpr int kExitPollMs = 10;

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
  char buffer[65536];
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
  bool closing = false;  // the process is ending: a command that starts now is ended at once
};
Live& live = *new Live;

// The child is its group's leader, but where the spawn returns before the child has made its
// group (an emulator's spawn), the group does not exist yet: the child itself is signalled
// then. Only then: a leader signalled twice would run its TERM trap twice.
void KillGroup(pid_t group, int signal_number) {
  if (::kill(-group, signal_number) != 0 && errno == ESRCH) ::kill(group, signal_number);
}

class LiveGroup {
 public:
  LiveGroup(pid_t group, std::chrono::milliseconds limit) : group_(group) {
    std::lock_guard lock(live.mutex);
    live.groups.emplace(group, limit);
    if (live.closing) KillGroup(group, SIGKILL);
  }
  ~LiveGroup() {
    std::lock_guard lock(live.mutex);
    live.groups.erase(group_);
    live.ended.notify_all();
  }
  LiveGroup(const LiveGroup&) = delete;
  LiveGroup& operator=(const LiveGroup&) = delete;

 private:
  pid_t group_;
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

struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

}  // namespace

RunResult Run(const std::string& program, const std::vector<std::string>& args, Capture capture,
              std::chrono::milliseconds limit) {
  RunResult result;
  const auto deadline = Clock::now() + limit;
  // The command's limit, then at most the drain's grace.
  platform::progress::BoundedWait bounded(limit + kDrainGrace);

  // Close-on-exec, so a child spawned by another thread meanwhile never inherits our end.
  Fd read_end, write_end;
  if (capture != Capture::None) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
      result.error = "cannot start " + program + ": " + std::strerror(errno);
      return result;
    }
    read_end.Reset(fds[0]);
    write_end.Reset(fds[1]);
  }

  SpawnSetup setup;
  posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
  if (capture == Capture::None) {
    posix_spawn_file_actions_addopen(&setup.actions, 1, "/dev/null", O_WRONLY, 0);
  } else {
    posix_spawn_file_actions_adddup2(&setup.actions, write_end.get(), 1);
  }
  if (capture == Capture::Both) {
    posix_spawn_file_actions_adddup2(&setup.actions, write_end.get(), 2);
  } else {
    posix_spawn_file_actions_addopen(&setup.actions, 2, "/dev/null", O_WRONLY, 0);
  }
  // Whatever else is open here (a library's socket without close-on-exec) stays with us.
  posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);

  sigset_t empty, all;
  sigemptyset(&empty);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&setup.attr, &empty);
  posix_spawnattr_setsigdefault(&setup.attr, &all);
  posix_spawnattr_setpgroup(&setup.attr, 0);
  posix_spawnattr_setflags(&setup.attr,
                           POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = -1;
  const bool bare = program.find('/') == std::string::npos;
  int rc = bare ? ::posix_spawnp(&pid, program.c_str(), &setup.actions, &setup.attr, argv.data(), environ)
                : ::posix_spawn(&pid, program.c_str(), &setup.actions, &setup.attr, argv.data(), environ);
  write_end.Reset();
  if (rc != 0) {
    result.error = "cannot start " + program + ": " + std::strerror(rc);
    return result;
  }

  std::optional<LiveGroup> registered(std::in_place, pid, limit);
  Fd pidfd(PidFdOpen(pid));
  bool reading = read_end.get() >= 0;
  if (reading) ::fcntl(read_end.get(), F_SETFL, ::fcntl(read_end.get(), F_GETFL) | O_NONBLOCK);

  bool ended = false, killed = false;
  while (!ended) {
    int timeout = MillisUntil(deadline);
    if (timeout == 0) {
      ::kill(-pid, SIGKILL);
      killed = true;
      break;
    }
    pollfd fds[2];
    nfds_t n = 0;
    if (reading) fds[n++] = {read_end.get(), POLLIN, 0};
    if (pidfd.get() >= 0) {
      fds[n++] = {pidfd.get(), POLLIN, 0};
    } else if (timeout > kExitPollMs) {
      timeout = kExitPollMs;
    }
    int ready = ::poll(fds, n, timeout);
    if (ready < 0 && errno != EINTR) {
      // Without a working poll we cannot watch the limit: end the command now.
      ::kill(-pid, SIGKILL);
      killed = true;
      break;
    }
    if (ready > 0 && reading && (fds[0].revents & (POLLIN | POLLHUP | POLLERR))) {
      reading = ReadSome(read_end.get(), result.output);
    }
    ended = Ended(pid);
  }

  // The command has ended (or was killed): end the rest of its group, so a backgrounded
  // stage neither stays behind nor keeps the pipe open. The zombie leader keeps the group
  // id from being reused until we reap it below.
  if (!killed) ::kill(-pid, SIGKILL);

  if (reading) {
    const auto grace_end = Clock::now() + kDrainGrace;
    const auto drain_end = killed ? grace_end : std::min(deadline, grace_end);
    while (reading) {
      int timeout = MillisUntil(drain_end);
      if (timeout == 0) break;
      pollfd fd{read_end.get(), POLLIN, 0};
      int ready = ::poll(&fd, 1, timeout);
      if (ready < 0 && errno != EINTR) break;
      if (ready > 0) reading = ReadSome(read_end.get(), result.output);
    }
  }

  // Ended, and its group killed: nothing of it is left to end at exit. Before the reap, so
  // that the group id is never signalled once it may be reused.
  registered.reset();
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      status = 0;
      break;
    }
  }
  if (killed) {
    result.error = SignalText(SIGKILL);
  } else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    result.error = StatusText(status);
  }
  return result;
}

void EndRunningCommands(std::chrono::milliseconds grace, std::chrono::milliseconds long_grace) {
  {
    std::lock_guard lock(live.mutex);
    live.closing = true;
  }
  EndGroups(false, grace);
  EndGroups(true, long_grace);
}

RunResult Run(const std::string& program, const std::vector<std::string>& args, Capture capture) {
  return Run(program, args, capture, timing.command_limit);
}

RunResult RunShell(const std::string& line, Capture capture) {
  return Run(commands::kShell, {"-c", line}, capture);
}

RunResult RunShellPath(const std::string& line, Capture capture) {
  return Run(commands::kShellOnPath, {"-c", line}, capture);
}

}  // namespace monitor::probes
