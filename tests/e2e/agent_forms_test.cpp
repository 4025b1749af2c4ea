// The sim agent's command line in its world: the forms for people run nothing (no device tool,
// no server request, no router exchange) and need no lock; a second agent refuses with one line
// and does nothing; an agent killed outright leaves its lock to the next one; status tells
// a running agent's state from its file, and a dead one's as not running.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>

#include "e2e/sim_world.h"
#include "state/settings.h"

namespace monitor::e2e {
namespace {

const std::string kRunDir = kSimRoot + "/run/velmor-monitor";
const std::string kLock = kRunDir + "/lock";
const std::string kStatus = kRunDir + "/status";

struct Ran {
  int status = -1;  // exit status, -1 when it did not end by itself
  std::string out, err;
};

Ran RunAgent(SimWorld& world, const std::vector<std::string>& args, const std::string& name,
             const std::vector<std::string>& env = {}, std::chrono::milliseconds limit = 10s) {
  Child child = Spawn(kAgent, args, world.Env(env), world.dir / (name + ".out"), world.dir / (name + ".err"));
  Ran ran;
  if (child.WaitEnd(limit) && WIFEXITED(*child.status)) ran.status = WEXITSTATUS(*child.status);
  child.Stop(1s);
  ran.out = testing::ReadFile(world.dir / (name + ".out"));
  ran.err = testing::ReadFile(world.dir / (name + ".err"));
  return ran;
}

std::int64_t PidInFile(const std::string& path) {
  const std::string text = testing::ReadFile(path);
  return text.empty() || text[0] < '0' || text[0] > '9' ? 0 : std::stoll(text);
}

// Why flock does not keep a second holder out on the tree's file system (a 9p share of the
// checkout, whose server grants every lock), or empty.
std::string LocksNotKept() {
  std::filesystem::create_directories(kRunDir);
  const std::string probe = kRunDir + "/lock-probe";
  const int one = ::open(probe.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  const int two = ::open(probe.c_str(), O_RDWR | O_CLOEXEC);
  const bool kept = one >= 0 && two >= 0 && ::flock(one, LOCK_EX | LOCK_NB) == 0 &&
                    ::flock(two, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  ::close(one);
  ::close(two);
  std::filesystem::remove(probe);
  return kept ? std::string() : "the file system of " + kRunDir + " grants every flock (a 9p share?)";
}

// The status file as an object; an empty one before the agent has written it.
nlohmann::json StatusFile() {
  auto doc = nlohmann::json::parse(testing::ReadFile(kStatus), nullptr, false);
  return doc.is_object() ? doc : nlohmann::json::object();
}

TEST(CommandLine, EveryFormForPeopleRunsNothingAndNeedsNoLock) {
  SimWorld world;
  if (auto why = world.Prepare(); !why.empty()) GTEST_SKIP() << why;
  if (auto why = LocksNotKept(); !why.empty()) GTEST_SKIP() << why;
  // The lock held here, as by a running agent: no form waits for it or is stopped by it.
  std::filesystem::create_directories(kRunDir);
  const int held = ::open(kLock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0) << "another agent of this tree runs";
  const std::string me = std::to_string(::getpid()) + "\n";
  ASSERT_EQ(::ftruncate(held, 0), 0);
  ASSERT_EQ(::pwrite(held, me.data(), me.size(), 0), static_cast<ssize_t>(me.size()));

  // The forms' device calls go to a log of their own (the world's holds its daemon's start).
  std::filesystem::create_directories(world.dir / "forms");
  const std::vector<std::string> own_log = {"VELMOR_SIM_LOG=" + world.dir / "forms"};
  const std::string usage_head = "usage: velmor-monitor ";
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out_head, err_head;
  } cases[] = {
      {{"--help"}, 0, usage_head, ""},
      {{"--version"}, 0, "velmor-monitor " + settings.version + "\n", ""},
      // A file another agent left says nothing of the one that holds the lock.
      {{"status"},
       0,
       "velmor-monitor: running, PID " + me.substr(0, me.size() - 1) + ", no status written yet\n",
       ""},
      {{"status", "--json"}, 0, "{", ""},
      {{"-h"}, 2, "", usage_head},
      {{"--help", "--json"}, 2, "", usage_head},
      {{"status", "--json", "--json"}, 2, "", usage_head},
      {{"status", "json"}, 2, "", usage_head},
      {{"Status"}, 2, "", usage_head},
      {{""}, 2, "", usage_head},
  };
  for (const auto& c : cases) {
    const Ran ran = RunAgent(world, c.args, "form", own_log);
    const std::string what = ::testing::PrintToString(c.args);
    EXPECT_EQ(ran.status, c.status) << what << "\n" << ran.out << ran.err;
    EXPECT_EQ(ran.out.rfind(c.out_head, 0), 0u) << what << "\n" << ran.out;
    EXPECT_EQ(c.out_head.empty(), ran.out.empty()) << what << "\n" << ran.out;
    EXPECT_EQ(ran.err.rfind(c.err_head, 0), 0u) << what << "\n" << ran.err;
    EXPECT_EQ(c.err_head.empty(), ran.err.empty()) << what << "\n" << ran.err;
  }
  const Ran help = RunAgent(world, {"--help"}, "help", own_log);
  EXPECT_NE(help.out.find("velmor-monitor(8)"), std::string::npos) << help.out;
  for (const char* form : {" status [--json] ", " router ", " --version ", " --help "})
    EXPECT_NE(help.out.find(form), std::string::npos) << form;
  auto json =
      nlohmann::json::parse(RunAgent(world, {"status", "--json"}, "json", own_log).out, nullptr, false);
  ASSERT_TRUE(json.is_object());
  EXPECT_EQ(json["running"], true);
  EXPECT_EQ(json["running_pid"], ::getpid());
  // Nothing of the world was touched: the device's tools, the server and the router.
  EXPECT_FALSE(std::filesystem::exists(world.dir / "forms/calls.log"))
      << testing::ReadFile(world.dir / "forms/calls.log");
  EXPECT_TRUE(world.server.Requests().empty());
  EXPECT_TRUE(world.RouterRecords().empty()) << testing::ReadFile(world.dir / "router.jsonl");

  // The router look (its search ends within 10 s) may ask the router what it is, and changes
  // nothing on it: no mapping or pinhole made, renewed or deleted; nor does it run or send anything.
  const Ran router = RunAgent(world, {"router"}, "router", own_log, 15s);
  EXPECT_EQ(router.status, 0) << router.out << router.err;
  EXPECT_NE(router.out.find("\nChosen: UPnP IGD"), std::string::npos) << router.out;
  for (const auto& record : world.RouterRecords()) {
    const std::string action = record.value("action", "");
    for (const char* change : {"AddPortMapping", "AddAnyPortMapping", "DeletePortMapping", "Map", "Unmap",
                               "AddPinhole", "UpdatePinhole", "DeletePinhole"})
      EXPECT_NE(action, change) << record;
  }
  EXPECT_FALSE(std::filesystem::exists(world.dir / "forms/calls.log"));
  EXPECT_TRUE(world.server.Requests().empty());
  ::close(held);

  // No agent at all: not running.
  const Ran none = RunAgent(world, {"status"}, "none");
  EXPECT_EQ(none.status, 3) << none.out << none.err;
  EXPECT_EQ(none.out.rfind("velmor-monitor: not running", 0), 0u) << none.out;
}

TEST(OneAgent, ASecondRefusesAndTouchesNothingAKilledOneLeavesTheLockToTheNext) {
  SimWorld world;
  if (auto why = world.Prepare(); !why.empty()) GTEST_SKIP() << why;
  if (auto why = LocksNotKept(); !why.empty()) GTEST_SKIP() << why;
  // The LED tool fails from the start: alarms to the server, and no journal line (but status).
  const std::vector<std::string> failing_leds = {"VELMOR_SIM_FAIL=velmor-gpio-set.sh"};
  world.StartAgent(failing_leds);
  const std::int64_t first = world.agent.pid;
  ASSERT_TRUE(testing::Eventually(
      [&] {
        // The status file follows the lock on a thread of its own: until it is written, no document.
        const auto status = StatusFile();
        return PidInFile(kLock) == first && status.is_object() &&
               status.value("pid", std::int64_t{0}) == first;
      },
      10s))
      << world.Stderr();
  struct stat dir {
  }, file{};
  ASSERT_EQ(::stat(kRunDir.c_str(), &dir), 0);
  ASSERT_EQ(::stat(kStatus.c_str(), &file), 0);
  EXPECT_EQ(dir.st_mode & 07777, 0755u);
  EXPECT_EQ(file.st_mode & 07777, 0644u);

  {
    SCOPED_TRACE("a second agent, while the first settles (it sends nothing for 10 s)");
    std::filesystem::create_directories(world.dir / "second");
    const Ran second = RunAgent(world, {}, "second", {"VELMOR_SIM_LOG=" + world.dir / "second"});
    EXPECT_EQ(second.status, 1);
    EXPECT_EQ(second.err,
              "velmor-monitor: another agent is running (PID " + std::to_string(first) + "): not starting\n");
    EXPECT_EQ(second.out, "");
    EXPECT_FALSE(std::filesystem::exists(world.dir / "second/calls.log"))
        << testing::ReadFile(world.dir / "second/calls.log");
    EXPECT_TRUE(world.server.Requests().empty());
    EXPECT_TRUE(world.RouterRecords().empty());
    EXPECT_EQ(PidInFile(kLock), first);
  }

  {
    SCOPED_TRACE("status after the first pass");
    ASSERT_TRUE(world.server.WaitFor("/api/cloud/v1/customNodeTactics", 1, 60s)) << world.Stderr();
    ASSERT_TRUE(testing::Eventually(
        [&] {
          auto doc = StatusFile();
          return doc.is_object() && doc["pass"]["ended_at"] != 0 && doc["allow_list"]["updated_at"] != 0 &&
                 doc["leds"]["system"]["failing"] == true;
        },
        30s))
        << testing::ReadFile(kStatus);
    const Ran status = RunAgent(world, {"status"}, "status");
    EXPECT_EQ(status.status, 1) << status.out;
    EXPECT_EQ(status.out.rfind("velmor-monitor: degraded: velmor-gpio-set.sh failed ", 0), 0u) << status.out;
    EXPECT_NE(status.out.find("running, PID " + std::to_string(first)), std::string::npos) << status.out;

    auto doc =
        nlohmann::json::parse(RunAgent(world, {"status", "--json"}, "status-json").out, nullptr, false);
    ASSERT_TRUE(doc.is_object());
    EXPECT_EQ(doc["state"], "degraded");
    EXPECT_EQ(doc["router"]["protocol"], "UPnP");
    EXPECT_EQ(doc["router"]["address"], "127.0.0.1");
    EXPECT_EQ(doc["router"]["external_address"], kExternalIp);
    ASSERT_EQ(doc["mappings"].size(), 3u);
    for (const auto& mapping : doc["mappings"]) {
      EXPECT_EQ(mapping["held"], true) << mapping;
      EXPECT_GT(mapping.value("lease_left_s", std::int64_t{0}), 0) << mapping;
    }
    EXPECT_EQ(doc["allow_list"]["entries"].size(), 0u);
    bool server_seen = false;
    for (const auto& endpoint : doc["server"]) {
      EXPECT_TRUE(endpoint["error"].is_null()) << endpoint;
      server_seen = server_seen || endpoint["endpoint"] == "POST /api/v1/facility/update";
    }
    EXPECT_TRUE(server_seen) << doc["server"];
    // Never a secret, nor a body the server sent.
    const std::string text = testing::ReadFile(kStatus);
    for (const std::string& secret :
         {settings.tactics_token, settings.tactics_operation, std::string(kPeerId)})
      EXPECT_EQ(text.find(secret), std::string::npos) << secret;
  }

  {
    SCOPED_TRACE("killed outright: not running, and the next agent takes the lock");
    world.agent.Signal(SIGKILL);
    ASSERT_TRUE(world.agent.WaitEnd(5s));
    const Ran dead = RunAgent(world, {"status"}, "dead");
    EXPECT_EQ(dead.status, 3) << dead.out;
    EXPECT_EQ(dead.out.rfind("velmor-monitor: not running (last seen ", 0), 0u) << dead.out;
    world.StartAgent();
    const std::int64_t next = world.agent.pid;
    EXPECT_TRUE(testing::Eventually([&] { return PidInFile(kLock) == next; }, 10s)) << world.Stderr();
    EXPECT_TRUE(testing::Eventually([&] { return !world.CallsOf("ping").empty(); }, 10s));
  }
}

}  // namespace
}  // namespace monitor::e2e
