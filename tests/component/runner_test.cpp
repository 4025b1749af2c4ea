#include "runner/runner.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "state/settings.h"
#include "support/agent_state.h"
#include "support/fixtures.h"

namespace monitor::runner {
namespace {

using namespace std::chrono_literals;
using testing::Eventually;
using testing::PathPrepend;
using testing::TempDir;
using testing::WriteScript;

// A cross-built suite runs under qemu-user, where a failed exec looks like exit status 127.
#if defined(__aarch64__)
constexpr bool kMaybeEmulated = true;
#else
constexpr bool kMaybeEmulated = false;
#endif

int OpenDescriptors() {
  int count = 0;
  DIR* dir = opendir("/proc/self/fd");
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] != '.') ++count;
  }
  closedir(dir);
  return count - 1;  // the listing's own
}

// Gone, or a zombie waiting for whoever adopted it.
bool ProcessGone(const std::string& pid) {
  std::string stat = testing::ReadFile("/proc/" + pid + "/stat");
  if (stat.empty()) return true;
  auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

void ExpectNoChildLeft() {
  errno = 0;
  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

struct ModeCase {
  const char* name;
  std::string program;
  std::vector<std::string> args;
  // Expected output in the modes Out, Both, None; the error is the same in every mode.
  std::string out, both;
  std::optional<std::string> error;
  bool start_failure = false;
};

TEST(Runner, CaptureModesAndOutcomes) {
  TempDir dir;
  WriteScript(dir / "probe-tool", "#!/bin/sh\necho from-path\necho complaint >&2\n");
  PathPrepend path(dir.path());

  const ModeCase cases[] = {
      {"success writes both streams in order",
       "/bin/bash",
       {"-c", "echo out; echo err >&2; echo out2"},
       "out\nout2\n",
       "out\nerr\nout2\n",
       std::nullopt},
      {"exit 1 keeps what was written",
       "/bin/bash",
       {"-c", "echo partial; echo why >&2; exit 1"},
       "partial\n",
       "partial\nwhy\n",
       "exit status 1"},
      {"missing script through bash is exit 127",
       "/bin/bash",
       {"-c", "/nonexistent/tool.sh"},
       "",
       "/bin/bash: line 1: /nonexistent/tool.sh: No such file or directory\n",
       "exit status 127"},
      {"killed by a signal",
       "/bin/bash",
       {"-c", "echo before; kill -TERM $$; echo after"},
       "before\n",
       "before\n",
       "signal: terminated"},
      {"ended by SIGKILL", "/bin/bash", {"-c", "kill -KILL $$"}, "", "", "signal: killed"},
      {"absolute program missing",
       "/nonexistent/prog",
       {},
       "",
       "",
       "cannot start /nonexistent/prog: No such file or directory",
       true},
      {"bare program missing from PATH",
       "no-such-program-4711",
       {"x"},
       "",
       "",
       "cannot start no-such-program-4711: No such file or directory",
       true},
      {"bare name looked up in PATH",
       "probe-tool",
       {},
       "from-path\n",
       "from-path\ncomplaint\n",
       std::nullopt},
      {"standard error only", "/bin/bash", {"-c", "echo only-err >&2"}, "", "only-err\n", std::nullopt},
      {"first pipeline stage fails, last succeeds",
       "/bin/bash",
       {"-c", "no-such-cmd-4711 | cat"},
       "",
       "/bin/bash: line 1: no-such-cmd-4711: command not found\n",
       std::nullopt},
      {"no standard input",
       "/bin/bash",
       {"-c", "read -r line; echo \"read=$? [$line]\""},
       "read=1 []\n",
       "read=1 []\n",
       std::nullopt},
  };
  for (const auto& c : cases) {
    for (Capture mode : {Capture::Out, Capture::Both, Capture::None}) {
      const char* mode_name = mode == Capture::Out ? "Out" : mode == Capture::Both ? "Both" : "None";
      SCOPED_TRACE(std::string(c.name) + " / " + mode_name);
      auto r = runner::Run(c.program, c.args, mode);
      if (c.start_failure && kMaybeEmulated && r.error == "exit status 127") {
        EXPECT_EQ(r.value, "");
        continue;
      }
      EXPECT_EQ(r.value, mode == Capture::Out ? c.out : mode == Capture::Both ? c.both : "");
      EXPECT_EQ(r.error, c.error);
    }
  }
  ExpectNoChildLeft();
}

TEST(Runner, ShellFormsRunBashByPathOrByName) {
  TempDir dir;
  // A bash earlier in PATH proves the bare name is looked up; /bin/bash is not.
  WriteScript(dir / "bash", "#!/bin/sh\necho path-bash \"$@\"\n");
  PathPrepend path(dir.path());
  EXPECT_EQ(RunShellPath("echo hi", Capture::Out).value, "path-bash -c echo hi\n");
  EXPECT_EQ(RunShell("echo hi", Capture::Out).value, "hi\n");
}

TEST(Runner, ChildStartsWithCleanSignalsAndOwnGroup) {
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &block, &old);
  struct sigaction ignore {
  }, old_int{};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGINT, &ignore, &old_int);

  auto signals = runner::Run("/bin/grep", {"-E", "^Sig(Blk|Ign)", "/proc/self/status"}, Capture::Out);
  auto group = RunShell("read -r _ _ _ _ pgid _ < /proc/$$/stat; [ \"$pgid\" = \"$$\" ] && echo own-group",
                        Capture::Out);

  sigaction(SIGINT, &old_int, nullptr);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);

  // The C library leaves its two internal signals (32 and 33), which no program can name,
  // ignored in a spawned child; every other signal must be at its default. qemu-user carries
  // the emulated library's two on host signals 34 and 35.
  constexpr unsigned long long kLibcInternal = kMaybeEmulated ? 0x780000000ull : 0x180000000ull;
  ASSERT_EQ(signals.value.size(), 50u) << signals.value;
  EXPECT_EQ(signals.value.substr(0, 25), "SigBlk:\t0000000000000000\n");
  const auto ignored = std::stoull(signals.value.substr(33, 16), nullptr, 16);
  EXPECT_EQ(ignored & ~kLibcInternal, 0u) << signals.value;
  EXPECT_EQ(signals.error, std::nullopt);
  EXPECT_EQ(group.value, "own-group\n");
}

TEST(Runner, TimeLimitKillsTheWholePipeline) {
  testing::SavedAgentState saved;
  timing.command_limit = 300ms;
  const auto start = std::chrono::steady_clock::now();
  // The background stage prints its pid so we can see it end with the rest of the group.
  auto r = RunShell("sleep 30 & echo $!; sleep 31 | sleep 32", Capture::Both);
  const auto took = std::chrono::steady_clock::now() - start;

  EXPECT_EQ(r.error, "signal: killed");
  ASSERT_FALSE(r.value.empty());
  const std::string pid = r.value.substr(0, r.value.find('\n'));
  EXPECT_EQ(r.value, pid + "\n");
  EXPECT_LT(took, 10s);
  EXPECT_TRUE(Eventually([&] { return ProcessGone(pid); }, 5s)) << pid;

  // The overload with its own limit.
  auto own = runner::Run("/bin/sleep", {"30"}, Capture::None, CommandContext(200ms));
  EXPECT_EQ(own.error, "signal: killed");
  ExpectNoChildLeft();
}

// The context's cancel is read as the command starts: one requested before is ended at once,
// one requested while it runs is not (the exit's ordered end of the commands is for that).
// A context without a deadline is given the command limit.
TEST(Runner, TheContextsCancelIsReadAtTheStartAndItsDeadlineBoundsTheCommand) {
  testing::SavedAgentState saved;
  timing.command_limit = 60s;
  using Clock = std::chrono::steady_clock;
  platform::Cancel before;
  before.Request();
  auto start = Clock::now();
  auto refused = runner::Run("/bin/sleep", {"30"}, Capture::None, platform::Context(before, start + 60s));
  EXPECT_EQ(refused.error, "signal: killed");
  EXPECT_LT(Clock::now() - start, 10s);

  TempDir dir;
  const std::string mark = dir.path() + "/started";
  platform::Cancel later;
  std::thread cancel([&] {
    if (Eventually([&] { return ::access(mark.c_str(), F_OK) == 0; }, 30s)) later.Request();
  });
  auto finished = runner::Run("/bin/bash", {"-c", "touch " + mark + "; sleep 1; echo finished"}, Capture::Out,
                              platform::Context(later, Clock::now() + 60s));
  cancel.join();
  EXPECT_TRUE(later.Requested());
  EXPECT_EQ(finished.error, std::nullopt);
  EXPECT_EQ(finished.value, "finished\n");

  timing.command_limit = 300ms;
  start = Clock::now();
  auto unbounded = runner::Run("/bin/sleep", {"30"}, Capture::None, platform::Context(platform::Cancel()));
  EXPECT_EQ(unbounded.error, "signal: killed");
  EXPECT_LT(Clock::now() - start, 10s);
  ExpectNoChildLeft();
}

TEST(Runner, BackgroundedChildNeitherStaysNorHoldsThePipe) {
  const auto start = std::chrono::steady_clock::now();
  auto r = RunShell("sleep 30 & echo $!", Capture::Out);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_EQ(r.error, std::nullopt);
  ASSERT_FALSE(r.value.empty());
  const std::string pid = r.value.substr(0, r.value.find('\n'));
  EXPECT_TRUE(Eventually([&] { return ProcessGone(pid); }, 5s)) << pid;
}

TEST(Runner, OutputIsCappedAndTheRestDrained) {
  // Written out, not taken from the cap under test: 1 MiB kept of 4 MiB written.
  constexpr std::size_t kCap = 1024 * 1024;
  const std::size_t over = kCap + 3 * 1024 * 1024;
  auto r =
      RunShell("yes 0123456789abcde | head -c " + std::to_string(over) + "; echo done >&2", Capture::Out);
  EXPECT_EQ(r.error, std::nullopt);
  ASSERT_EQ(r.value.size(), kCap);
  std::string expected;
  expected.reserve(kCap);
  while (expected.size() < kCap) expected += "0123456789abcde\n";
  expected.resize(kCap);
  EXPECT_TRUE(r.value == expected);
}

TEST(Runner, NoDescriptorReachesAChildOrStaysOpen) {
  // A descriptor opened without close-on-exec must still not reach the children.
  int stray = open("/dev/null", O_RDONLY);
  ASSERT_GE(stray, 0);
  const int before = OpenDescriptors();

  std::vector<std::thread> threads;
  std::vector<std::string> listings(4);
  for (std::size_t t = 0; t < listings.size(); ++t) {
    threads.emplace_back([&listings, t] {
      for (int i = 0; i < 10; ++i) {
        auto r = runner::Run("/bin/bash", {"-c", "ls /proc/$$/fd; :"}, i % 2 ? Capture::Both : Capture::Out);
        runner::Run("/nonexistent/prog", {}, Capture::Both);
        runner::Run("/bin/true", {}, Capture::None);
        if (r.value != "0\n1\n2\n") listings[t] = r.value;
      }
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& l : listings) EXPECT_EQ(l, "");

  {
    testing::SavedAgentState saved;
    timing.command_limit = 100ms;
    RunShell("sleep 5", Capture::Both);
  }

  EXPECT_EQ(OpenDescriptors(), before);
  close(stray);
  ExpectNoChildLeft();
}

}  // namespace
}  // namespace monitor::runner
