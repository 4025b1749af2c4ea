// The agent's lock and its status file in a folder of the test's own: the lock refuses a second
// taker with the holder's PID and is free again once the holder's descriptor is gone (as at a
// crash), a status probe's moment on it does not turn the agent away, the folder and the file
// are readable by every user whatever the umask, and the file is replaced whole. Then the
// status record as the runner keeps it: each tool's failures in a row.
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "agent/lock.h"
#include "agent/status_file.h"
#include "runner/runner.h"
#include "state/settings.h"
#include "state/status.h"
#include "support/agent_state.h"
#include "support/fixtures.h"

namespace monitor::agent {
namespace {

class AgentLockTest : public ::testing::Test {
 protected:
  void SetUp() override { old_umask = ::umask(077); }
  void TearDown() override { ::umask(old_umask); }
  testing::TempDir temp;
  const std::string dir = temp / "run/velmor-monitor";
  const std::string path = dir + "/lock";
  mode_t old_umask = 0;
};

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

TEST_F(AgentLockTest, ASecondTakerIsRefusedWithTheHoldersPidUntilTheHolderIsGone) {
  AgentLock first = TakeAgentLock(dir, path);
  ASSERT_TRUE(first.Held()) << first.error;
  EXPECT_EQ(ModeOf(temp / "run"), 0755u);
  EXPECT_EQ(ModeOf(dir), 0755u);
  EXPECT_EQ(ModeOf(path), 0644u);
  EXPECT_EQ(testing::ReadFile(path), std::to_string(::getpid()) + "\n");
  EXPECT_NE(::fcntl(first.fd, F_GETFD) & FD_CLOEXEC, 0) << "a command would inherit the lock";

  // flock belongs to the open file: a second open stands for a second agent.
  const AgentLock second = TakeAgentLock(dir, path);
  EXPECT_FALSE(second.Held());
  EXPECT_EQ(second.error, "");
  EXPECT_EQ(second.holder, ::getpid());
  const LockProbe probe = ProbeAgentLock(path);
  EXPECT_TRUE(probe.held);
  EXPECT_EQ(probe.pid, ::getpid());

  // What the kernel does when the holder dies, however it dies.
  ::close(first.fd);
  EXPECT_FALSE(ProbeAgentLock(path).held);
  AgentLock next = TakeAgentLock(dir, path);
  EXPECT_TRUE(next.Held()) << next.error;
  ::close(next.fd);
}

TEST_F(AgentLockTest, AStatusProbeHoldingTheLockForAMomentDoesNotTurnTheAgentAway) {
  ASSERT_TRUE(std::filesystem::create_directories(dir));
  testing::WriteFile(path, "");
  const int probe = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_EQ(::flock(probe, LOCK_SH | LOCK_NB), 0);
  std::thread release([probe] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    ::close(probe);
  });
  AgentLock lock = TakeAgentLock(dir, path);
  release.join();
  EXPECT_TRUE(lock.Held()) << lock.error << " holder " << lock.holder;
  if (lock.Held()) ::close(lock.fd);
}

TEST_F(AgentLockTest, NoFolderToMakeIsAnErrorNotARefusal) {
  testing::WriteFile(temp / "file", "");
  const AgentLock lock = TakeAgentLock(temp / "file/run", temp / "file/run/lock");
  EXPECT_FALSE(lock.Held());
  EXPECT_EQ(lock.holder, 0);
  EXPECT_EQ(lock.error, "Not a directory");
}

TEST_F(AgentLockTest, TheStatusFileIsReplacedWholeAndReadableByAll) {
  ASSERT_TRUE(std::filesystem::create_directories(dir));
  const std::string file = dir + "/status";
  ASSERT_TRUE(WriteStatusFile(file, std::string(100000, 'a')).ok());
  EXPECT_EQ(ModeOf(file), 0644u);
  ASSERT_TRUE(WriteStatusFile(file, "{}\n").ok());
  EXPECT_EQ(testing::ReadFile(file), "{}\n");
  EXPECT_FALSE(std::filesystem::exists(file + ".tmp"));
  EXPECT_EQ(WriteStatusFile(temp / "missing/status", "{}").error, "No such file or directory");
}

TEST(StatusRecord, EachToolsFailuresInARowEndWithItsNextSuccess) {
  testing::SavedAgentState saved;
  testing::TempDir temp;
  const std::string tool = temp / "velmor-gpio-set.sh";
  testing::WriteScript(tool, "#!/bin/bash\n[ -e " + temp / "works" + " ] || exit 1\n");
  auto run = [&] { return runner::RunShell(tool + " --sys 1", runner::Capture::Both); };

  ASSERT_FALSE(run().ok());
  ASSERT_FALSE(run().ok());
  status::Tool seen = status::Read().tools["velmor-gpio-set.sh"];
  EXPECT_EQ(seen.failed_in_a_row, 2);
  EXPECT_EQ(seen.outcome.error, "exit status 1");
  EXPECT_TRUE(seen.outcome.Failing());

  testing::WriteFile(temp / "works", "");
  ASSERT_TRUE(run().ok());
  const std::uint64_t generation = status::Read().generation;
  seen = status::Read().tools["velmor-gpio-set.sh"];
  EXPECT_EQ(seen.failed_in_a_row, 0);
  EXPECT_FALSE(seen.outcome.Failing());
  EXPECT_EQ(seen.outcome.error, "exit status 1") << "the last failure stays to be read";
  // Another success changes nothing a reader needs: the file is not written again for it.
  ASSERT_TRUE(run().ok());
  EXPECT_EQ(status::Read().generation, generation);
}

}  // namespace
}  // namespace monitor::agent
