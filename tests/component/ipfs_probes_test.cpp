/*
 * Drives the ipfs identity, memory and CPU probes with scripted command-line tools in a temporary
 * device root, while the simulated server collects the alarms they raise. A table row holds the
 * scripts, the call and the expected outcome; the fixture installs the scripts, clears earlier
 * requests, makes the call and then checks result, alarms and LED request, in that order. Texts
 * that depend on the root folder or the JSON decoder are worked out at run time. The last test
 * runs a real process instead and compares the probes' figures with its status file and a recorded
 * process listing.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "platform/background.h"
#include "platform/json.h"
#include "probes/ipfs.h"
#include "runner/runner.h"
#include "sim/server/management_server.h"
#include "state/settings.h"
#include "state/state.h"
#include "support/fixtures.h"
#include "support/process_list_lock.h"
#include "support/server_test.h"
#include "wire/alarm.h"

extern char** environ;

namespace monitor::probes {
namespace {

using namespace std::chrono_literals;
using testing::PathPrepend;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteScript;

using Alarm = std::array<std::string, 4>;  // name, message, quirement, type

// The name contains a real newline before the colon, and the alarm has to carry it as it is.
const std::string kA = "cmd.Run() failed with \n: ";
// Alarms B and C share this name. They differ in the message: B puts the command line before the
// exit status, while C holds the exit status alone.
const std::string kBC = "Failed to execute command \n: ";
const std::string kSerial = "SN123";

std::string Script(const std::string& body) {
  return "#!/bin/sh\n" + body + "\n";
}

// Runs of blanks count as one separator, so a padded listing line "root      4242  1.5" gives
// "4242" as its second word.
std::vector<std::string> Words(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> words;
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

struct Case {
  std::string name;
  std::map<std::string, std::string> tools;  // relative to the device root; bin/ is on PATH
  std::function<std::string()> call;
  std::string expected;
  // A function rather than a list, because a failure to start a program names the full path and
  // the root is known only once the case's folder exists. By default no alarm is expected.
  std::function<std::vector<Alarm>(const std::string& root)> alarms = [](const std::string&) {
    return std::vector<Alarm>{};
  };
  // The expected LED request is a state and not a count: a row with two or three alarms still
  // expects 1.
  std::int64_t red = 0;
};

// The list is captured by copy, so it outlives the temporary in the table row.
auto Alarms(std::vector<Alarm> alarms) {
  return [alarms](const std::string&) { return alarms; };
}

class IpfsProbes : public testing::ServerTest {
 protected:
  // Runs call with the tools in place; the result, the alarms as received and the LED
  // requests are checked against the case.
  void RunCases(const std::vector<Case>& cases) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      testing::SavedAgentState each_case;
      // Must live until the end of the pass: the call runs the scripts in it, and the expected
      // alarms are built from its path afterwards.
      testing::ToolRoot root(c.tools);
      server_.ClearRequests();

      EXPECT_EQ(c.call(), c.expected);

      ExpectAlarmsAndLights(c.alarms(root.path()), c.red, 0);
    }
  }
};

// The decoder's own text for a reply, as the alarm must carry it.
std::string DecodeError(const std::string& text) {
  IPFS record;
  // Binds just two keys, so an error in any other field would not appear in the expected text.
  auto decoded = platform::json::Decode(text, {{"ID", &record.ID}, {"Addresses", &record.Addresses}});
  // If the text unexpectedly decodes, this placeholder makes the comparison fail visibly.
  return decoded.error.value_or("(no error)");
}

TEST_F(IpfsProbes, Identity) {
  auto id = [] { return GetIpfsId(kSerial); };
  // The tool answers only to "id", so a wrong argument list shows.
  auto tool = [](const std::string& output, int status = 0) {
    // The output is placed between single quotes in the script, so it must not contain one. It is
    // printed without a newline, which makes the empty-output rows truly empty.
    return std::map<std::string, std::string>{
        {"usr/bin/ipfs",
         Script("[ \"$*\" = id ] || exit 9\nprintf '%s' '" + output + "'\nexit " + std::to_string(status))}};
  };
  const std::string record =
      R"({"ID":"12D3KooWPeer","PublicKey":"CAESIK","Addresses":["/ip4/127.0.0.1/tcp/4001"],)"
      R"("AgentVersion":"agent/0.18.1","ProtocolVersion":"ipfs/0.1.0"})";
  const std::string warned = "WARNING: repo is old\n" + record;
  // The ID is good and the address list is not: the probe must report the error and still return
  // the ID.
  const std::string wrong_kind = R"({"ID":"12D3KooWKind","Addresses":"not a list"})";
  const std::string start_failure_text = [] {
#if defined(__aarch64__)
    // Under qemu-user a program that cannot be started looks like one that exited with 127.
    return std::string("exit status 127");
#else
    // Elsewhere the text includes the root path, so the row itself builds it when it is called.
    return std::string();
#endif
  }();
  // The exit status and the output are judged separately. A failure with no output therefore gives
  // two alarms with the same text, a failure with a readable record gives one, and a success with
  // no output gives one with empty texts.
  RunCases({
      {"the identity record", tool(record), id, "12D3KooWPeer"},
      {"keys in other letter case", tool(R"({"id":"12D3KooWLower","agentversion":"x"})"), id,
       "12D3KooWLower"},
      {"empty output: alarm A with empty texts, no LED", tool(""), id, "", Alarms({{kA, "", kSerial, ""}})},
      {"failure without output: two alarms A", tool("", 1), id, "",
       Alarms({{kA, "exit status 1", kSerial, "exit status 1"},
               {kA, "exit status 1", kSerial, "exit status 1"}}),
       1},
      {"failure with a record: still decoded", tool(record, 1), id, "12D3KooWPeer",
       Alarms({{kA, "exit status 1", kSerial, "exit status 1"}}), 1},
      {"a warning before the record", tool(warned), id, "",
       Alarms({{kA, DecodeError(warned), kSerial, DecodeError(warned)}})},
      {"a field of the wrong kind: the rest still read", tool(wrong_kind), id, "12D3KooWKind",
       Alarms({{kA, DecodeError(wrong_kind), kSerial, DecodeError(wrong_kind)}})},
      {"no ipfs program",
       {},
       id,
       "",
       [start_failure_text](const std::string& root) {
         std::string e = start_failure_text.empty()
                             ? "cannot start " + root + "/usr/bin/ipfs: No such file or directory"
                             : start_failure_text;
         return std::vector<Alarm>{{kA, e, kSerial, e}, {kA, e, kSerial, e}};
       },
       1},
  });
}

// A process listing tool printing fixed lines; the daemon's status file through a cat that
// knows two PIDs and records every path it is asked for.
std::map<std::string, std::string> Listing(const std::string& lines) {
  // The lines are used as a printf format inside single quotes, so they carry their newlines as
  // backslash-n and must hold no single quote or bare percent sign. The cat script logs into its
  // own folder, found from $0.
  return {
      {"bin/ps", Script("[ \"$*\" = aux ] || exit 9\nprintf '" + lines + "'")},
      {"bin/cat",
       Script(
           "echo \"$*\" >> \"${0%/*}/cat.log\"\n"
           "case \"$1\" in\n"
           "  /proc/4242/status) printf 'Name:\\tipfs\\nVmHWM:\\t    2048 kB\\nVmRSS:\\t    1023 kB\\n' ;;\n"
           "  /proc/5151/status) printf 'VmHWM:\\t    4096 kB\\nVmRSS:\\t    1024 kB\\n' ;;\n"
           "  /proc/6000/status) printf 'VmHWM:\\nVmRSS: 99999999999999999999999 kB\\n' ;;\n"
           "  *) exit 1 ;;\n"
           "esac")},
  };
}

// The paths asked of cat are appended to the two figures, so a row also proves which PID was used
// and that the status file was read once per figure. Kilobytes are divided by 1024 and cut, not
// rounded: 2048 gives 2MB, 1023 gives 0MB.
TEST_F(IpfsProbes, MemoryFigures) {
  auto memory = [](std::string serial) {
    return [serial] {
      auto [hwm, rss] = GetIPFSMemoryInfo(serial);
      return hwm + "|" + rss + "|" + ReadFile(settings.root + "/bin/cat.log");
    };
  };
  const std::string daemon = "root      4242  1.5  0.3 812345 45678 ?  Sl  10:00  0:05 ipfs daemon\\n";
  const std::string other = "root      5151  2.5  0.1 812345 45678 ?  Sl  10:00  0:05 ipfs daemon --x\\n";
  auto with_grep_failing = [](std::map<std::string, std::string> tools) {
    // Prints the matches and then fails, which tests output and failure together. The absolute
    // path keeps the script from calling itself, as bin/ comes from the case's tools.
    tools["bin/grep"] = Script("/usr/bin/grep \"$@\"; exit 2");
    return tools;
  };
  RunCases({
      {"peak and current of the daemon's PID", Listing(daemon), memory(kSerial),
       "2MB|0MB|/proc/4242/status\n/proc/4242/status\n"},
      {"two listing lines: the first one's PID", Listing(other + daemon), memory(kSerial),
       "4MB|1MB|/proc/5151/status\n/proc/5151/status\n"},
      {"the serial is trimmed for the alarm", Listing(""), memory("  SN123 \n"), "||",
       Alarms({{"ipfs daemon is not exist", "ipfs daemon program", kSerial, "ipfs daemon error"}}), 1},
      {"a PID field of other characters never reaches a shell line",
       Listing("root 42;touch${IFS}/tmp/x 1.0 ipfs daemon\\n"), memory(kSerial), "0MB|0MB|"},
      {"a listing of two fields has no PID", Listing("ipfs daemon\\n"), memory(kSerial), "0MB|0MB|"},
      {"a status read that fails: alarm B each, 0MB", Listing("root 4343 0.0 ipfs daemon\\n"),
       memory(kSerial), "0MB|0MB|/proc/4343/status\n/proc/4343/status\n",
       Alarms({{kBC, "cat /proc/4343/status | grep 'VmHWM':exit status 1", kSerial, "exit status 1"},
               {kBC, "cat /proc/4343/status | grep 'VmRSS':exit status 1", kSerial, "exit status 1"}})},
      {"a status line without a number, and one beyond range", Listing("root 6000 0.0 ipfs daemon\\n"),
       memory(kSerial), "0MB|0MB|/proc/6000/status\n/proc/6000/status\n"},
      {"a listing command that fails with output: alarm C, still read", with_grep_failing(Listing(daemon)),
       memory(kSerial), "2MB|0MB|/proc/4242/status\n/proc/4242/status\n",
       Alarms({{kBC, "exit status 2", kSerial, "exit status 2"},
               {kBC, "cat /proc/4242/status | grep 'VmHWM':exit status 2", kSerial, "exit status 2"},
               {kBC, "cat /proc/4242/status | grep 'VmRSS':exit status 2", kSerial, "exit status 2"}}),
       1},
  });
}

TEST_F(IpfsProbes, CpuFigure) {
  auto cpu = [] { return GetIPFSCpuInfo(kSerial); };
  // The figure is passed on as text, so "12.50" keeps its final zero. A line that is too short
  // gives an empty figure without an alarm, while an empty listing makes the search fail with
  // status 1 and raises one.
  RunCases({
      {"the third field as printed", Listing("root 4242 12.50 0.3 ipfs daemon\\n"), cpu, "12.50"},
      {"two lines: the first one's",
       Listing("root 5151 2.5 0.1 ipfs daemon\\nroot 4242 7.0 0 ipfs daemon\\n"), cpu, "2.5"},
      {"fewer than three fields", Listing("ipfs daemon\\n"), cpu, ""},
      {"no daemon: alarm C, empty", Listing(""), cpu, "",
       Alarms({{kBC, "exit status 1", kSerial, "exit status 1"}}), 1},
  });
}

// The memory figure of a status key, as the probe must compute it from the real file.
std::string Figure(const std::string& status, const std::string& key) {
  auto at = status.find(key + ":");
  // No figure looks like this, so a missing key fails the comparison instead of matching by
  // chance.
  if (at == std::string::npos) return "?";
  // Takes the first word after the colon and divides as integers: "VmRSS:   1536 kB" gives 1536
  // and then "1MB".
  return std::to_string(std::stoll(Words(status.substr(at + key.size() + 1))[0]) / 1024) + "MB";
}

TEST_F(IpfsProbes, ARealDaemonProcess) {
  if (!std::filesystem::exists("/usr/bin/ps")) GTEST_SKIP() << "needs /usr/bin/ps (Debian package procps)";
  // A long-running process whose listing line holds "ipfs daemon".
  testing::ProcessListLock process_list_lock;
  pid_t pid = -1;
  // exec replaces bash without changing the PID, so the PID from the spawn is that of sleep. It
  // also ends by itself after 30 seconds if the test stops early.
  const char* argv[] = {"/bin/bash", "-c", "exec -a 'ipfs daemon' sleep 30", nullptr};
  ASSERT_EQ(posix_spawn(&pid, "/bin/bash", nullptr, nullptr, const_cast<char**>(argv), environ), 0);
  const std::string id = std::to_string(pid);
  // Until exec has run, the command line is still bash's and already contains "ipfs daemon"
  // further on, so the text must be at the start.
  ASSERT_TRUE(
      testing::Eventually([&] { return ReadFile("/proc/" + id + "/cmdline").starts_with("ipfs daemon"); }));

  // Other tests on this machine may run processes of that name too: the listing is the
  // real one, narrowed to the header and this process, and kept as the probes read it (%CPU
  // moves between two reads of ps).
  TempDir dir;
  // tee keeps a copy of what the probes saw. The real ps is called by its full path, since this
  // script takes its name on the search path.
  WriteScript(dir / "ps", Script("/usr/bin/ps \"$@\" | /usr/bin/awk -v pid=" + id +
                                 " 'NR == 1 || $2 == pid' | tee -a " + dir / "listings"));
  PathPrepend path(dir.path());

  auto [hwm, rss] = GetIPFSMemoryInfo(kSerial);
  // Must come after the memory probe: the check below takes the last recorded listing as the one
  // this call read.
  const std::string cpu = GetIPFSCpuInfo(kSerial);
  // Read while the process is still alive, as its /proc entry goes away with it.
  const std::string status = ReadFile("/proc/" + id + "/status");
  // The daemon's line of the last listing read: the CPU probe's.
  std::string listed;
  std::istringstream in(ReadFile(dir / "listings"));
  for (std::string line; std::getline(in, line);) {
    auto words = Words(line);
    if (words.size() > 2 && words[1] == id) listed = line;
  }

  // Ended and reaped before the checks, so a failed assertion cannot leave the process behind.
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);

  EXPECT_EQ(hwm, Figure(status, "VmHWM"));
  EXPECT_EQ(rss, Figure(status, "VmRSS"));
  // Guards the index below, which would run past the end if no line for this PID was recorded.
  ASSERT_GE(Words(listed).size(), 3u) << listed;
  EXPECT_EQ(cpu, Words(listed)[2]);
  ASSERT_TRUE(platform::WaitIdle(10s));
  EXPECT_TRUE(server_.RequestsTo("/api/v1/alarm_info").empty());
}

}  // namespace
}  // namespace monitor::probes
