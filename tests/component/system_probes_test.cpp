#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <array>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "platform/background.h"
#include "probes/system.h"
#include "sim/server/management_server.h"
#include "state/settings.h"
#include "state/state.h"
#include "support/fixtures.h"
#include "support/server_test.h"
#include "wire/alarm.h"

namespace monitor::probes {
namespace {

using namespace std::chrono_literals;
using testing::PathPrepend;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteScript;

using Alarm = std::array<std::string, 4>;  // name, message, quirement, type

// First elements of the expected alarms. kBC serves two alarm shapes: Capacity and LocalIp expect
// the command line in front of the exit status in the message, Memory expects the bare exit
// status.
const std::string kA = "cmd.Run() failed with \n: ";
const std::string kBC = "Failed to execute command \n: ";
const std::string kD = "Failed to strconv command \n: ";

// The leading count tells an empty list, "0[]", from a list that holds one empty string, "1[]".
// The CPU and disk cases for empty output differ in just that.
std::string Show(const std::vector<std::string>& fields) {
  std::string out = std::to_string(fields.size()) + "[";
  for (std::size_t i = 0; i < fields.size(); ++i) out += (i ? "|" : "") + fields[i];
  return out + "]";
}
std::string Show(const std::pair<std::string, std::string>& p) {
  return p.first + "|" + p.second;
}
// Fixes the order in which the Load cases list the three figures: five, ten, quarter.
std::string Show(const SystemLoad& l) {
  return l.FiveMinutesSystemLoad + "|" + l.TenMinutesSystemLoad + "|" + l.QuarterMinutesSystemLoad;
}

// One case: the tools it installs (relative to the device root; "bin/x" is put on PATH),
// the probe call rendered as text, and everything the probe must raise.
struct Case {
  std::string name;
  std::map<std::string, std::string> tools;
  // Both functions get the device root because its path is made per run and turns up in the
  // shell's complaint about a missing tool.
  std::function<std::string(const std::string& root)> call;
  std::function<std::string(const std::string& root)> expected;
  // A case that names no alarms passes an empty list to the check, so leaving the member out is
  // itself an expectation.
  std::function<std::vector<Alarm>(const std::string& root)> alarms = [](const std::string&) {
    return std::vector<Alarm>{};
  };
  // Expected light values after the call. A case whose command fails sets red to 1, and the failed
  // ifconfig pipeline sets net as well; number conversion errors leave both at 0, although they
  // raise an alarm.
  std::int64_t red = 0, net = 0;
};

class SystemProbes : public testing::ServerTest {
 protected:
  // Runs the cases in order, each with its own tool root. The trace carries the case name into
  // failure messages, since the assertions below are shared by every table.
  void RunCases(const std::vector<Case>& cases) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      testing::SavedAgentState each_case;
      testing::ToolRoot root(c.tools);
      // Requests recorded for an earlier case would otherwise be counted among this one's alarms.
      server_.ClearRequests();

      EXPECT_EQ(c.call(root.path()), c.expected(root.path()));

      // Must follow the probe call, which is what provokes the alarms and sets the lights.
      ExpectAlarmsAndLights(c.alarms(root.path()), c.red, c.net);
    }
  }
};

// Captures the text by value, because the returned function is stored in the case and runs long
// after the argument is gone.
auto Is(std::string text) {
  return [text](const std::string&) { return text; };
}
auto Alarms(std::vector<Alarm> alarms) {
  return [alarms](const std::string&) { return alarms; };
}
std::string Missing(const std::string& root, const std::string& tool) {
  return "/bin/bash: line 1: " + root + "/opt/tool/" + tool + ": No such file or directory\n";
}
std::string Script(const std::string& body) {
  return "#!/bin/sh\n" + body + "\n";
}

// Does not begin with K7M, so probes that look at the model take their general branch. The K7M
// cases pass a serial of their own.
const std::string kSerial = "SN123";

// Contrasts the two identity probes. The device id probe returns stderr along with stdout and
// raises nothing on failure; the hard disk probe leaves stderr out and turns a non-zero exit into
// an alarm and a red light.
TEST_F(SystemProbes, IdentityTools) {
  auto device_id = [](const std::string&) { return GetDeviceId(); };
  auto hard_id = [](std::string serial) {
    return [serial](const std::string&) { return GetHardNumId(serial); };
  };
  // Prints the argument count and the arguments, so "hd:0:" means none and "hd:1:1" means the
  // single argument 1. The stderr line must not show up in the result.
  const std::string args_tool = Script("echo \"hd:$#:$*\"; echo hidden >&2");
  RunCases({
      {"device id unchanged, final newline kept",
       {{"opt/tool/velmor-device-get-id.sh", Script("echo ' K7M0001 '")}},
       device_id,
       Is(" K7M0001 \n")},
      {"device id failure is ignored",
       {{"opt/tool/velmor-device-get-id.sh", Script("echo SN9; echo oops >&2; exit 3")}},
       device_id,
       Is("SN9\noops\n")},
      {"K7M hard disk tool gets no argument",
       {{"opt/tool/velmor-harddisk-get-id.sh", args_tool}},
       hard_id("K7M42"),
       Is("hd:0:\n")},
      {"other models pass 1",
       {{"opt/tool/velmor-harddisk-get-id.sh", args_tool}},
       hard_id("X7M42"),
       Is("hd:1:1\n")},
      {"a serial shorter than three characters is not K7M",
       {{"opt/tool/velmor-harddisk-get-id.sh", args_tool}},
       hard_id("K7"),
       Is("hd:1:1\n")},
      {"hard disk failure keeps output, alarm A",
       {{"opt/tool/velmor-harddisk-get-id.sh", Script("echo HD77; exit 1")}},
       hard_id(kSerial),
       Is("HD77\n"),
       Alarms({{kA, "exit status 1", kSerial, "exit status 1"}}),
       1},
  });
}

// The three probes share the splitting at blanks but not the handling of short lists. The CPU
// probe returns an empty list when there is just one field, while disk and board return that one
// field, even an empty one.
TEST_F(SystemProbes, Temperatures) {
  auto cpu = [](const std::string&) { return Show(GetCPUTempera(kSerial)); };
  auto hdd = [](const std::string&) { return Show(GetHARDTempera(kSerial)); };
  auto board = [](const std::string&) { return Show(GetBoardTempera(kSerial)); };
  const std::string cpu_tool = "opt/tool/velmor-get-cpu-temp.sh";
  const std::string hdd_tool = "opt/tool/velmor-get-hddtemp.sh";
  const std::string board_tool = "opt/tool/velmor-get-ivpt.sh";
  // 127 is the shell's exit status for a command it cannot find. The probe still treats the
  // complaint as output, so these cases expect both an alarm and a list of fields.
  auto exit127 = Alarms({{kA, "exit status 127", kSerial, "exit status 127"}});
  // The shell's complaint is split like temperatures.
  auto complaint_fields = [](const std::string& tool) {
    // Builds the expectation only when the root is known, then splits it as the probe does. With a
    // root path free of blanks the complaint gives nine fields, from "/bin/bash:" to "directory".
    return [tool](const std::string& root) {
      std::string text = Missing(root, tool);
      // The probe drops newlines before it splits, so the last field must not carry one.
      text.pop_back();
      std::vector<std::string> fields;
      std::size_t start = 0, at;
      // Splits at every single blank and keeps empty pieces, so "45 46 " would give 45, 46 and an
      // empty third field.
      while ((at = text.find(' ', start)) != std::string::npos) {
        fields.push_back(text.substr(start, at - start));
        start = at + 1;
      }
      // The rest after the last blank is a field too, even when it is empty.
      fields.push_back(text.substr(start));
      return Show(fields);
    };
  };
  // Newlines are removed rather than treated as separators: "45\n46\n" becomes the one field 4546.
  // The disk probe returns it, while the CPU probe finds fewer than two fields and returns
  // nothing.
  RunCases({
      {"cpu two values", {{cpu_tool, Script("echo 45 46")}}, cpu, Is("2[45|46]")},
      {"cpu trailing space gives an empty third field",
       {{cpu_tool, Script("printf '45 46 \\n'")}},
       cpu,
       Is("3[45|46|]")},
      {"cpu one value is the empty list", {{cpu_tool, Script("echo 45")}}, cpu, Is("0[]")},
      {"cpu two lines join into one field", {{cpu_tool, Script("echo 45; echo 46")}}, cpu, Is("0[]")},
      {"cpu empty output", {{cpu_tool, Script("true")}}, cpu, Is("0[]")},
      {"cpu failure keeps its output",
       {{cpu_tool, Script("echo 45 46; exit 2")}},
       cpu,
       Is("2[45|46]"),
       Alarms({{kA, "exit status 2", kSerial, "exit status 2"}}),
       1},
      {"cpu script missing", {}, cpu, complaint_fields("velmor-get-cpu-temp.sh"), exit127, 1},
      {"disk two lines join into one field", {{hdd_tool, Script("echo 45; echo 46")}}, hdd, Is("1[4546]")},
      {"disk values", {{hdd_tool, Script("echo 38 39 40")}}, hdd, Is("3[38|39|40]")},
      {"disk prints nothing: one empty field", {{hdd_tool, Script("true")}}, hdd, Is("1[]")},
      {"disk script missing", {}, hdd, complaint_fields("velmor-get-hddtemp.sh"), exit127, 1},
      {"board one value", {{board_tool, Script("echo 51")}}, board, Is("1[51]")},
      {"board failure without output",
       {{board_tool, Script("exit 4")}},
       board,
       Is("1[]"),
       Alarms({{kA, "exit status 4", kSerial, "exit status 4"}}),
       1},
  });
}

TEST_F(SystemProbes, SystemVersion) {
  auto version = [](const std::string&) { return Show(GetSystemVersion(kSerial)); };
  const std::string tool = "opt/tool/velmor-get-system-version.sh";
  RunCases({
      {"two lines", {{tool, Script("echo current:2.1; echo backup:2.0")}}, version, Is("2.1|2.0")},
      {"a blank after the colon stays",
       {{tool, Script("echo 'current: 2.1'; echo backup:2.0")}},
       version,
       Is(" 2.1|2.0")},
      {"text after a further colon is dropped",
       {{tool, Script("echo cur:2.1:rc; echo bak:2.0:x:y")}},
       version,
       Is("2.1|2.0")},
      {"empty output", {{tool, Script("true")}}, version, Is("|")},
      {"one line only", {{tool, Script("echo current:2.1")}}, version, Is("2.1|")},
      {"one line without newline", {{tool, Script("printf current:2.1")}}, version, Is("2.1|")},
      {"a line without a colon", {{tool, Script("echo current 2.1; echo backup:2.0")}}, version, Is("|2.0")},
      {"failure with output",
       {{tool, Script("echo current:2.1; echo backup:2.0; exit 1")}},
       version,
       Is("2.1|2.0"),
       Alarms({{kA, "exit status 1", kSerial, "exit status 1"}}),
       1},
      {"script missing: the complaint's second field",
       {},
       version,
       [](const std::string&) { return std::string(" line 1|"); },
       Alarms({{kA, "exit status 127", kSerial, "exit status 127"}}),
       1},
  });
}

TEST_F(SystemProbes, LocalIp) {
  // Each run of the fake ifconfig is counted in the device root.
  auto ifconfig = [](const std::string& listing) {
    return Script("echo run >> \"${0%/*}/runs\"\nprintf '" + listing + "'");
  };
  // Every run appends "run" and a newline, four bytes, so a file of 24 bytes means six runs.
  auto runs = [](const std::string& root) { return std::to_string(ReadFile(root + "/bin/runs").size() / 4); };
  // The probe runs in a statement of its own because the counter must be read after it; within one
  // expression the order of the two calls would not be fixed.
  auto call = [&](const std::string& root) {
    std::string ip = GetLocalIp(kSerial);
    return ip + "#" + runs(root);
  };
  const std::string lo =
      "lo        Link encap:Local Loopback\\n          inet addr:127.0.0.1  Mask:255.0.0.0\\n";
  const std::string lan =
      "eth0      Link encap:Ethernet\\n          inet addr:192.168.1.5  Bcast:192.168.1.255\\n";
  // The number after "#" shows the retry rule: a loopback answer leads to another run, up to six,
  // whereas empty output or a failed pipeline ends the search at once. The fake tail stands last
  // in the pipeline, so its exit status is the one the shell reports.
  RunCases({
      {"LAN address after loopback, final newline kept",
       {{"bin/ifconfig", ifconfig(lo + lan)}},
       call,
       Is("192.168.1.5\n#2")},
      {"first address is the LAN one", {{"bin/ifconfig", ifconfig(lan + lo)}}, call, Is("192.168.1.5\n#1")},
      {"only loopback: six tries, empty", {{"bin/ifconfig", ifconfig(lo)}}, call, Is("#6")},
      {"no address at all: empty at once", {{"bin/ifconfig", ifconfig("")}}, call, Is("#1")},
      {"failed pipeline: both LED alarms, alarm B, one try",
       {{"bin/ifconfig", ifconfig(lo + lan)}, {"bin/tail", Script("exit 1")}},
       call,
       Is("#1"),
       Alarms({{kBC,
                "ifconfig |grep 'inet addr' |cut -d : -f 2 |cut -d ' ' -f 1 | head -n 1|tail -n 1"
                ":exit status 1",
                kSerial, "exit status 1"}}),
       1,
       1},
  });
}

// The serial picks the file system line, sda2 for K7M and LVM otherwise, and the probe picks the
// column: the second for the total, the third for the used space.
TEST_F(SystemProbes, Capacity) {
  auto total = [](std::string serial) {
    return [serial](const std::string&) { return std::to_string(GetEquipmentTotalCap(serial)); };
  };
  auto used = [](std::string serial) {
    return [serial](const std::string&) { return std::to_string(GetEquipmentUsedCap(serial)); };
  };
  // The heading contains neither LVM nor sda2, so grep drops it. The lines are a printf format,
  // hence the doubled percent signs in them.
  auto df = [](const std::string& lines) {
    return Script("echo 'Filesystem 1M-blocks Used Available Use% Mounted on'\nprintf '" + lines + "'");
  };
  const std::string lvm = "/dev/mapper/vg-LVM 100000 2500 97500 3%% /data\\n";
  const std::string sda2 = "/dev/sda2 5000 100 4900 2%% /data\\n";
  const std::string k7m = "K7M0001";
  // The message keeps the command's output with its newline in front of the error, while the
  // parser's own text quotes the value without it.
  auto strconv = [](std::string output, std::string error) {
    return Alarms({{kD, output + ":" + error, kSerial, error}});
  };
  // Matching lines are joined before parsing, so two totals of 100000 read as 100000100000. Empty
  // output gives 0 without an alarm, and a value too large is held at 9223372036854775807, the
  // largest 64-bit signed number. The fake awk calls the real one by absolute path, since a PATH
  // lookup would find itself again; thus the output is complete although the exit status is 3.
  RunCases({
      {"total of the LVM file system", {{"bin/df", df(sda2 + lvm)}}, total(kSerial), Is("100000")},
      {"used of the LVM file system", {{"bin/df", df(sda2 + lvm)}}, used(kSerial), Is("2500")},
      {"K7M reads sda2", {{"bin/df", df(lvm + sda2)}}, total(k7m), Is("5000")},
      {"K7M used", {{"bin/df", df(lvm + sda2)}}, used(k7m), Is("100")},
      {"two matching lines join their digits",
       {{"bin/df", df(lvm + lvm)}},
       total(kSerial),
       Is("100000100000")},
      {"no matching line gives 0", {{"bin/df", df(sda2)}}, total(kSerial), Is("0")},
      {"letters: alarm D only",
       {{"bin/df", df("/dev/LVM 12G 1G x 1%% /\\n")}},
       total(kSerial),
       Is("0"),
       strconv("12G\n", "parsing \"12G\": invalid syntax")},
      {"beyond the range: the limit and alarm D",
       {{"bin/df", df("/dev/LVM 99999999999999999999 1 1 1%% /\\n")}},
       total(kSerial),
       Is("9223372036854775807"),
       strconv("99999999999999999999\n", "parsing \"99999999999999999999\": value out of range")},
      {"failure with output: alarm B, output still read",
       {{"bin/df", df(lvm)}, {"bin/awk", Script("/usr/bin/awk \"$@\"; exit 3")}},
       used(kSerial),
       Is("2500"),
       Alarms({{kBC, "df -lm | grep LVM |awk '{print $3}':exit status 3", kSerial, "exit status 3"}}),
       1},
      {"K7M failure names the model's line",
       {{"bin/awk", Script("exit 3")}},
       total(k7m),
       Is("0"),
       Alarms({{kBC, "df -lm | grep sda2 |awk '{print $2}':exit status 3", k7m, "exit status 3"}}),
       1},
  });
}

TEST_F(SystemProbes, Memory) {
  auto total = [](const std::string&) { return std::to_string(GetTotalMemory(kSerial)); };
  auto used = [](const std::string&) { return std::to_string(GetUsedMemory(kSerial)); };
  auto can_used = [](const std::string&) { return std::to_string(GetCanUsedMemory(kSerial)); };
  // The figures fit together: 3000000 used less 100000 buffers and 900000 cached gives the 2000000
  // of the second row, so the test can tell which row a probe read.
  const std::string listing = Script(
      "echo '             total       used       free     shared    buffers     cached'\n"
      "echo 'Mem:       8000000    3000000    5000000          0     100000     900000'\n"
      "echo '-/+ buffers/cache:    2000000    6000000'\n"
      "echo 'Swap:            0          0          0'");
  // Unlike the capacity probes, text that is not a number gives 0 without any alarm; only a
  // failing command raises one.
  RunCases({
      {"total", {{"bin/free", listing}}, total, Is("8000000")},
      {"used", {{"bin/free", listing}}, used, Is("3000000")},
      {"less buffers and cache", {{"bin/free", listing}}, can_used, Is("2000000")},
      {"letters give 0 and no alarm", {{"bin/free", Script("echo 'Mem: lots some'")}}, total, Is("0")},
      {"no output gives 0", {{"bin/free", Script("true")}}, used, Is("0")},
      {"failure: alarm C, output still read",
       {{"bin/free", listing}, {"bin/awk", Script("/usr/bin/awk \"$@\"; exit 2")}},
       total,
       Is("8000000"),
       Alarms({{kBC, "exit status 2", kSerial, "exit status 2"}}),
       1},
  });
}

TEST_F(SystemProbes, Load) {
  auto load = [](const std::string&) { return Show(GetSystemLoad(kSerial)); };
  // Only the first three pieces are used and no newline is trimmed. With just two fields the
  // second therefore keeps its newline, while in a full line the newline sits behind the fields
  // that are read.
  RunCases({
      {"the three averages",
       {{"bin/cat", Script("echo '0.52 0.58 0.59 1/389 12345'")}},
       load,
       Is("0.52|0.58|0.59")},
      {"fewer than three fields leave the rest empty",
       {{"bin/cat", Script("echo '0.52 0.58'")}},
       load,
       Is("0.52|0.58\n|")},
      {"empty output", {{"bin/cat", Script("true")}}, load, Is("||")},
      // Split at every single blank: runs of blanks are not one separator.
      {"doubled and trailing blanks give empty fields",
       {{"bin/cat", Script("echo '0.52  0.58 0.59  '")}},
       load,
       Is("0.52||0.58")},
      {"a leading blank gives an empty first field",
       {{"bin/cat", Script("echo ' 0.52 0.58 0.59'")}},
       load,
       Is("|0.52|0.58")},
      {"failure with output: alarm L",
       {{"bin/cat", Script("echo '0.1 0.2 0.3 1/2 3'; echo 'cat: warn' >&2; exit 1")}},
       load,
       Is("0.1|0.2|0.3"),
       Alarms({{"cat /proc/loadavg", "exit status 1", kSerial, "exit status 1"}}),
       1},
      {"the real kernel line",
       {},
       [](const std::string&) {
         // The averages move while we look: check their shape, not their values.
         auto average = [](const std::string& t) {
           auto dot = t.find('.');
           // Needs at least one character before the dot and exactly two after it: in "0.52" the
           // dot is at 1 and the size is 4.
           return dot != std::string::npos && dot > 0 && t.size() == dot + 3 &&
                  t.find_first_not_of("0123456789.") == std::string::npos;
         };
         auto l = GetSystemLoad(kSerial);
         // On a mismatch the real values are returned, so the failed comparison prints them.
         return std::string(average(l.FiveMinutesSystemLoad) && average(l.TenMinutesSystemLoad) &&
                                    average(l.QuarterMinutesSystemLoad)
                                ? "three averages"
                                : Show(l));
       },
       Is("three averages")},
  });
}

#if defined(__aarch64__)
// Only an aarch64 build may be running under emulation, so only there does the test accept another
// message when ping is absent.
constexpr bool kMaybeEmulated = true;
#else
constexpr bool kMaybeEmulated = false;
#endif

// Checks the return value, the exact stderr text and the arguments given to ping, and that a
// failed check raises no alarm and leaves the red light alone.
TEST_F(SystemProbes, Reachability) {
  struct PingCase {
    const char* name;
    const char* ping;  // nullptr: no ping program on PATH at all
    bool reachable;
    std::string stderr_text;
  };
  const PingCase cases[] = {
      {"an echo reply", "exit 0", true, ""},
      {"no reply", "exit 1", false, "****************网络错误**************** exit status 1\n"},
      {"no ping program", nullptr, false,
       "****************网络错误**************** cannot start ping: No such file or directory\n"},
  };
  settings.reachability_host = "127.0.0.9";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // The fake ping records its arguments beside itself. It can use only shell built-ins, because
    // PATH holds nothing but this directory while it runs.
    if (c.ping) WriteScript(dir / "ping", Script("echo \"$@\" > \"${0%/*}/args\"\n" + std::string(c.ping)));
    // Copied into a string before setenv, which may invalidate the pointer that getenv returned.
    const std::string old_path = getenv("PATH");
    setenv("PATH", dir.path().c_str(), 1);
    testing::SavedAgentState each_case;
    server_.ClearRequests();
    ::testing::internal::CaptureStderr();
    const bool reachable = NetWorkStatusCheck();
    const std::string err = ::testing::internal::GetCapturedStderr();
    // Put back before the assertions: the ASSERT below leaves the function on failure and would
    // take the narrowed PATH into later tests.
    setenv("PATH", old_path.c_str(), 1);

    EXPECT_EQ(reachable, c.reachable);
    // Under qemu-user a program that cannot be started looks like one that exited with 127.
    const bool emulated_start_failure =
        kMaybeEmulated && !c.ping && err == "****************网络错误**************** exit status 127\n";
    if (!emulated_start_failure) {
      EXPECT_EQ(err, c.stderr_text);
    }
    if (c.ping) {
      EXPECT_EQ(ReadFile(dir / "args"), "127.0.0.9 -c 1 -W 5\n");
    }
    // Alarms may be sent from background work, so an empty request list means something only after
    // that work has drained.
    ASSERT_TRUE(platform::WaitIdle(10s));
    EXPECT_TRUE(server_.RequestsTo("/api/v1/alarm_info").empty());
    EXPECT_EQ(Chang_Red.load(), 0);
  }
}

}  // namespace
}  // namespace monitor::probes
