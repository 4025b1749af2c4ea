// The system image update task against the simulated management server, a fake `ipfs` on the
// search path and a recording update script.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <thread>

#include "platform/background.h"
#include "platform/context.h"
#include "records/devops.h"
#include "sim/server/management_server.h"
#include "state/settings.h"
#include "state/state.h"
#include "support/fixtures.h"
#include "support/server_test.h"
#include "support/task_run.h"
#include "tasks/tasks.h"

namespace monitor {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// MD5 of the three bytes "abc", which is the image content a case writes unless it says otherwise,
// so the default server reply agrees with the default download.
constexpr const char* kAbcMd5 = "900150983cd24fb0d6963f7d28e17f72";
// MD5 of zero bytes: the right digest for an empty image, and a well-formed but wrong one for
// "abc".
constexpr const char* kEmptyMd5 = "d41d8cd98f00b204e9800998ecf8427e";

// The search resumes after the inserted text, so a replacement that itself holds the searched text
// is not expanded again. The searched text must not be empty, because find matches an empty string
// at the position it starts from.
std::string Replace(std::string text, const std::string& from, const std::string& to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// The values are pasted in without JSON escaping. A caller can therefore pass an escape sequence
// such as a backslash-u0000 and have the decoder turn it into a real NUL byte.
std::string VersionReply(const std::string& soft_type, const std::string& version, const std::string& url,
                         const std::string& md5) {
  return R"({"code":200,"data":{"soft_type":")" + soft_type + R"(","version":")" + version + R"(","url":")" +
         url + R"(","file_md5":")" + md5 + R"("}})";
}

// Bodies are compared byte for byte, so the tabs, newlines and field order here are part of the
// expectation. The serial is the first parameter but goes out third, after name and message.
std::string AlarmBody(const std::string& serial, const std::string& name, const std::string& message,
                      const std::string& type) {
  return "{\n\t\"alarm_name\":\"" + name + "\",\n\t\"alarm_message\":\"" + message +
         "\",\n\t\"alarm_quirement\":\"" + serial + "\",\n\t\"alarm_type\":\"" + type +
         "\",\n\t\"alarm_flag\":0\n}";
}

class ImageUpdateTaskTest : public testing::ServerTest {
 protected:
  // The base class sets up first, and only then is the device root moved to the temporary folder.
  // The scripts get their log and mode paths written into their text, so they need no environment
  // variables to find them.
  void SetUp() override {
    ServerTest::SetUp();
    settings.root = root_.path();
    // This address and the peer id below come back in the "swarm connect" line that the first test
    // expects at the head of the ipfs log.
    settings.bootstrap_peer_address = "127.0.0.9";
    settings.bootstrap_peer_id = "12D3KooWPeer";
    fs::create_directories(root_ / "opt/storage/download");
    // The CPU reading changes at every call, so each facility update shows its own reading.
    testing::WriteScript(root_ / "opt/tool/velmor-get-cpu-temp.sh",
                         "#!/bin/bash\nn=$(( $(cat '" + (work_ / "cpu_calls") +
                             "' 2>/dev/null || echo 0) + 1 ))\n"
                             "echo $n > '" +
                             (work_ / "cpu_calls") + "'\necho \"4$n 42\"\n");
    // These fixed readings, like the board ones below, are split at the blanks into the four-entry
    // lists of the expected facility bodies.
    testing::WriteScript(root_ / "opt/tool/velmor-get-hddtemp.sh", "#!/bin/bash\necho '35 36 37 38'\n");
    testing::WriteScript(root_ / "opt/tool/velmor-get-ivpt.sh", "#!/bin/bash\necho '50 51 52 53'\n");
    // One argument a line, so the test sees how they were split.
    testing::WriteScript(root_ / "opt/tool/velmor-system-update.sh",
                         "#!/bin/bash\nprintf '%s\\n' \"$@\" > '" + Log("update") +
                             "'\n"
                             "echo 'update noise' >&2\n"
                             "exit $(cat '" +
                             (work_ / "update_status") + "')\n");
    // "get REF -o PATH --timeout=60s": writes the image, fails, writes nothing, or leaves a
    // folder, as the mode file says.
    testing::WriteScript(work_ / "bin/ipfs",
                         "#!/bin/bash\necho \"$*\" >> '" + Log("ipfs") +
                             "'\n"
                             "[ \"$1\" = get ] || exit 0\n"
                             "case $(cat '" +
                             (work_ / "mode") +
                             "') in\n"
                             "  write) cat '" +
                             (work_ / "content") +
                             "' > \"$4\" ;;\n"
                             "  fail) echo 'Error: context deadline exceeded' >&2; exit 1 ;;\n"
                             "  folder) mkdir -p \"$4\" ;;\n"
                             "esac\n");
  }

  // A log exists only once its fake has run, so its absence proves that the command was not
  // started.
  std::string Log(const std::string& name) { return work_ / (name + ".log"); }
  // The trailing slash matters: expected texts put the file name straight after "{dl}".
  std::string Download() { return root_ / "opt/storage/download/"; }

  // Runs the task as the cycle does; true when it signalled its wait group.
  bool RunTask() {
    bool signalled = testing::RunsToDone(tasks::Task_UpdateSystemImge);
    // Signalling the wait group does not show that background work has ended. Waiting for idle
    // lets the requests arrive before a test reads the server's list, which would otherwise race
    // with them.
    EXPECT_TRUE(platform::WaitIdle(10s));
    return signalled;
  }

  testing::TempDir root_;  // the device's folders
  testing::TempDir work_;  // the fakes and their logs, outside the device's folders
  // Must stay below work_: members are initialised in declaration order, and this one takes its
  // path from work_.
  testing::PathPrepend path_{work_ / "bin"};
};

// Each case changes only what differs from a matching download, then one loop runs it and compares
// what the server received, what the fakes logged and what was printed. A new branch of the task
// needs a new block here rather than a new test.
TEST_F(ImageUpdateTaskTest, CarriesOutTheOrderAndReportsEachFailure) {
  // The input defaults describe a download whose digest matches, but the expected script
  // arguments, updates and digest line default to nothing. A case that gets that far must set them
  // itself.
  struct Case {
    const char* name = "";
    std::string serial = "SER-0042";
    std::string version_reply = VersionReply("velmor-device-os-img", "2.1.0", "QmImage", kAbcMd5);
    std::string mode = "write";
    std::string content = "abc";
    int update_status = 0;
    // Expected; "{dl}" stands for the download folder.
    std::string soft_type_asked = "velmor-device-os-img";
    // The file name is the soft type, "-v" and the version: "velmor-device-os-img" with "2.1.0"
    // gives "velmor-device-os-img-v2.1.0".
    std::string fetch = "get QmImage -o {dl}velmor-device-os-img-v2.1.0 --timeout=60s";
    std::string update_args;            // empty: not run
    int updates_with_temperatures = 0;  // facility updates, each with the three lists
    int updates_without = 0;
    std::string alarm_name, alarm_message, alarm_type;  // empty name: no alarm
    // Expected Chang_Red after the run. It is 1 where a command exits with a failure, the fetch or
    // the update script, and stays 0 where only the image itself is at fault.
    std::int64_t red = 0;
    // Compared with the whole captured output, so any extra print by the task, even a final
    // newline, fails the case.
    std::string digests;  // the standard output
  };
  const std::string match_line = std::string("download_md5===============>>>") + kAbcMd5 +
                                 "<<-----------file_md5===============>>>" + kAbcMd5 + "<<-----------";
  std::vector<Case> cases;
  {
    Case c;
    c.name = "digests match: the update script gets the image";
    c.update_args = "-path\n{dl}velmor-device-os-img-v2.1.0\n";
    c.updates_with_temperatures = 1;
    c.digests = match_line;
    cases.push_back(c);
  }
  {
    Case c;
    c.name = "digests differ: two updates, the alarm, no script";
    c.version_reply = VersionReply("velmor-device-os-img", "2.1.0", "QmImage", kEmptyMd5);
    // One update goes out as in the matching case and a second follows the mismatch. The CPU
    // script counts its calls, so the two bodies carry 41 and then 42 and cannot be mistaken for
    // one update sent twice.
    c.updates_with_temperatures = 2;
    c.alarm_name = "system img file md5  and download file md5 is inconformity";
    c.alarm_message = "file md5 is inconformity";
    c.alarm_type = "md5 is  inconformity";
    c.digests = std::string("download_md5===============>>>") + kAbcMd5 +
                "<<-----------file_md5===============>>>" + kEmptyMd5 + "<<-----------";
    cases.push_back(c);
  }
  {
    Case c;
    c.name = "the server's digest in capitals differs";
    // The same digest as kAbcMd5 with its letters in upper case. It must count as a mismatch,
    // which pins the comparison as case-sensitive.
    c.version_reply =
        VersionReply("velmor-device-os-img", "2.1.0", "QmImage", "900150983CD24FB0D6963F7D28E17F72");
    c.updates_with_temperatures = 2;
    c.alarm_name = "system img file md5  and download file md5 is inconformity";
    c.alarm_message = "file md5 is inconformity";
    c.alarm_type = "md5 is  inconformity";
    c.digests = std::string("download_md5===============>>>") + kAbcMd5 +
                "<<-----------file_md5===============>>>900150983CD24FB0D6963F7D28E17F72<<-----------";
    cases.push_back(c);
  }
  {
    Case c;
    c.name = "a zero-byte image is hashed like any other";
    c.version_reply = VersionReply("velmor-device-os-img", "2.1.0", "QmImage", kEmptyMd5);
    // The fake still creates the file in write mode, only with no bytes in it, so this differs
    // from the case where no file appears.
    c.content = "";
    c.update_args = "-path\n{dl}velmor-device-os-img-v2.1.0\n";
    c.updates_with_temperatures = 1;
    c.digests = std::string("download_md5===============>>>") + kEmptyMd5 +
                "<<-----------file_md5===============>>>" + kEmptyMd5 + "<<-----------";
    cases.push_back(c);
  }
  {
    Case c;
    c.name = "the update script fails";
    // The fake script exits with this number, and the alarm has to repeat it as "exit status 3".
    // The script has logged its arguments by then, so update_args is still expected.
    c.update_status = 3;
    c.update_args = "-path\n{dl}velmor-device-os-img-v2.1.0\n";
    c.updates_with_temperatures = 1;
    c.alarm_name = "cmd.Run() failed with \n: ";
    c.alarm_message = c.alarm_type = "exit status 3";
    c.red = 1;
    c.digests = match_line;
    cases.push_back(c);
  }
  {
    Case c;
    c.name = "the fetch leaves no file";
    // This word matches no branch of the fake's case statement, so the fetch exits with 0 and
    // writes nothing. The task must notice the missing file by itself, as no command failed.
    c.mode = "nothing";
    c.updates_with_temperatures = 1;
    c.alarm_name = "system img file not exist ";
    c.alarm_message = "img file not exist";
    c.alarm_type = "img file is lost";
    cases.push_back(c);
  }
  {
    Case c;
    c.name = "the image cannot be read";
    // A directory at the image path passes an existence check but cannot be read as a file, which
    // leads to the read error instead of the lost-file alarm.
    c.mode = "folder";
    c.updates_with_temperatures = 1;
    c.alarm_name = "get img file is md5 value is error ";
    c.alarm_message = c.alarm_type = "read {dl}velmor-device-os-img-v2.1.0: Is a directory";
    cases.push_back(c);
  }
  {
    Case c;
    c.name = "the fetch fails: one update without temperatures";
    // With the fetch failing, the single facility update carries empty temperature lists, unlike
    // the failures found after a fetch that exits with 0.
    c.mode = "fail";
    c.updates_without = 1;
    c.alarm_name = "ipfs get err ";
    c.alarm_message = c.alarm_type = "exit status 1";
    c.red = 1;
    cases.push_back(c);
  }
  {
    Case c;
    c.name = "K7M asks for its own soft type and names the file by it";
    c.serial = "K7M0001";
    // The server names no soft type, so the file name can only come from the one asked for. That
    // shows the "-1" suffix reaching both the query and the path.
    c.version_reply = VersionReply("", "2.1.0", "QmImage", kAbcMd5);
    c.soft_type_asked = "velmor-device-os-img-1";
    c.fetch = "get QmImage -o {dl}velmor-device-os-img-1-v2.1.0 --timeout=60s";
    c.update_args = "-path\n{dl}velmor-device-os-img-1-v2.1.0\n";
    c.updates_with_temperatures = 1;
    c.digests = match_line;
    cases.push_back(c);
  }
  {
    Case c;
    c.name = "an empty server soft type gives the asked one";
    c.version_reply = VersionReply("", "2.1.0", "QmImage", kAbcMd5);
    c.update_args = "-path\n{dl}velmor-device-os-img-v2.1.0\n";
    c.updates_with_temperatures = 1;
    c.digests = match_line;
    cases.push_back(c);
  }
  {
    Case c;
    c.name = "the server's soft type names the file";
    c.version_reply = VersionReply("velmor-os-beta", "3.0", "QmBeta", kAbcMd5);
    c.fetch = "get QmBeta -o {dl}velmor-os-beta-v3.0 --timeout=60s";
    c.update_args = "-path\n{dl}velmor-os-beta-v3.0\n";
    c.updates_with_temperatures = 1;
    c.digests = match_line;
    cases.push_back(c);
  }
  {
    Case c;
    c.name = "a failed version check goes on with empty values, which are not refused";
    c.version_reply = R"({"code":500})";
    c.mode = "fail";
    // Two blanks follow "get" because the empty reference is still passed as an argument of its
    // own. The name ends in "-v" since the version is empty too, while the soft type falls back to
    // the one asked for.
    c.fetch = "get  -o {dl}velmor-device-os-img-v --timeout=60s";
    c.updates_without = 1;
    c.alarm_name = "ipfs get err ";
    c.alarm_message = c.alarm_type = "exit status 1";
    c.red = 1;
    cases.push_back(c);
  }

  for (auto& c : cases) {
    // Some cases end with Chang_Red at 1 while the next expects 0, so the agent's globals have to
    // be scoped to one pass of the loop.
    testing::SavedAgentState each_case;
    const std::string dl = Download();
    // The stored id ends in a newline, yet the expected bodies hold the bare serial, so the run
    // also checks that it is trimmed.
    DeviceId.Set(c.serial + "\n");
    server_.ClearRequests();
    server_.SetDevopsInfo({200, R"({"datas":{"execute":3}})"});
    server_.SetVersion({200, c.version_reply});
    // An image or folder left by the previous case would hide the "nothing" mode, because the task
    // would find a file that its own fetch never wrote.
    fs::remove_all(dl);
    fs::create_directories(dl);
    fs::remove(Log("ipfs"));
    fs::remove(Log("update"));
    // Restarts the CPU counter, so the first reading of each case is 41 again.
    fs::remove(work_ / "cpu_calls");
    testing::WriteFile(work_ / "mode", c.mode);
    testing::WriteFile(work_ / "content", c.content);
    testing::WriteFile(work_ / "update_status", std::to_string(c.update_status));

    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    bool done = RunTask();
    std::string out = ::testing::internal::GetCapturedStdout();
    std::string err = ::testing::internal::GetCapturedStderr();
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(done);

    auto asked = server_.RequestsTo("/api/v1/check_version/");
    // Stops the test here because the next line indexes the list; the remaining cases are then not
    // run.
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].path, "/api/v1/check_version/" + c.soft_type_asked);

    const std::string fetch = Replace(c.fetch, "{dl}", dl);
    // Comparing the whole log fixes both the order, connect before fetch, and the number of ipfs
    // calls.
    EXPECT_EQ(testing::ReadFile(Log("ipfs")),
              "swarm connect /ip4/127.0.0.9/tcp/4001/p2p/12D3KooWPeer\n" + fetch + "\n");
    // Only searched for, not compared whole, since the fakes write to the same stream.
    EXPECT_NE(err.find(".............IPFS GET ............. ipfs " + fetch + "\n"), std::string::npos) << err;
    // The log was deleted above, so an empty expectation means that the script did not run.
    EXPECT_EQ(testing::ReadFile(Log("update")), Replace(c.update_args, "{dl}", dl));
    EXPECT_EQ(out, c.digests);

    std::vector<std::string> expected_updates;
    for (int i = 1; i <= c.updates_with_temperatures; ++i) {
      DevOps with{};
      with.ForceExecute = 1;
      // The script prints "4" followed by its call count, so call 1 gives "41" and call 2 gives
      // "42". The sum 40 + i equals that text only up to nine calls.
      with.CpuTemperatureList = {std::to_string(40 + i), "42"};
      with.HdiskTemperatureList = {"35", "36", "37", "38"};
      with.BoardTemperatureList = {"50", "51", "52", "53"};
      expected_updates.push_back(records::FacilityBody(c.serial, with));
    }
    DevOps without{};
    without.ForceExecute = 1;
    for (int i = 0; i < c.updates_without; ++i)
      expected_updates.push_back(records::FacilityBody(c.serial, without));
    std::vector<std::string> updates;
    for (const auto& r : server_.RequestsTo("/api/v1/facility/update")) updates.push_back(r.body);
    EXPECT_EQ(updates, expected_updates);

    std::vector<std::string> alarms;
    for (const auto& r : server_.RequestsTo("/api/v1/alarm_info")) alarms.push_back(r.body);
    std::vector<std::string> expected_alarms;
    if (!c.alarm_name.empty())
      expected_alarms.push_back(AlarmBody(c.serial, c.alarm_name, Replace(c.alarm_message, "{dl}", dl),
                                          Replace(c.alarm_type, "{dl}", dl)));
    // Covers the absence of alarms as well: without an alarm name the expected list is empty.
    EXPECT_EQ(alarms, expected_alarms);
    EXPECT_EQ(Chang_Red.load(), c.red);
    EXPECT_EQ(Chang_green_net.load(), 0);
  }
}

TEST_F(ImageUpdateTaskTest, NothingHappensWithoutTheImageOrder) {
  DeviceId.Set("SER-0042\n");
  for (const char* devops : {R"({"datas":{"execute":0}})", R"({"datas":{"execute":1}})"}) {
    testing::SavedAgentState each_order;
    server_.ClearRequests();
    server_.SetDevopsInfo({200, devops});
    EXPECT_TRUE(RunTask()) << devops;
    // Counts requests to any path, so a stray version check, update or alarm would show.
    EXPECT_EQ(server_.Requests().size(), 1u) << devops;  // the devops-info query alone
  }
  server_.ClearRequests();
  // The body holds the image order but the HTTP status is 500, so the order must not be taken from
  // a failed reply.
  server_.SetDevopsInfo({500, R"({"datas":{"execute":3}})"});
  EXPECT_TRUE(RunTask());
  EXPECT_EQ(server_.Requests().size(), 1u);
  EXPECT_FALSE(fs::exists(Log("ipfs")));
}

// Each case spoils one value of the server's reply. The task must refuse it before any command
// starts and report it in one alarm.
TEST_F(ImageUpdateTaskTest, RefusesValuesThatLeaveTheFolderOrPassForOptions) {
  struct Case {
    const char* name;
    std::string soft_type, version, url;
    std::string refused;
  };
  // The length is given because building the string from the literal alone would stop at the NUL
  // and leave just "a".
  const std::string nul("a\0b", 3);
  // The last column is the value after JSON decoding, which is why the NUL rows use the three-byte
  // string there and the escaped text in the reply.
  const Case cases[] = {
      {"soft type climbing out", "../../../../tmp/evil", "2.1.0", "QmImage", "../../../../tmp/evil"},
      {"soft type with a slash", "img/x", "2.1.0", "QmImage", "img/x"},
      {"soft type dot", ".", "2.1.0", "QmImage", "."},
      {"soft type dot-dot", "..", "2.1.0", "QmImage", ".."},
      {"soft type with NUL", "a\\u0000b", "2.1.0", "QmImage", nul},
      {"version with a slash", "velmor-device-os-img", "1/../../../../x", "QmImage", "1/../../../../x"},
      {"version dot-dot", "velmor-device-os-img", "..", "QmImage", ".."},
      {"version dot", "velmor-device-os-img", ".", "QmImage", "."},
      {"version with NUL", "velmor-device-os-img", "a\\u0000b", "QmImage", nul},
      {"reference as an option", "velmor-device-os-img", "2.1.0", "--api=/ip4/6.6.6.6/tcp/5001",
       "--api=/ip4/6.6.6.6/tcp/5001"},
      {"reference as a short option", "velmor-device-os-img", "2.1.0", "-o", "-o"},
  };
  DeviceId.Set("SER-0042\n");
  // The fake is ready to write an image, so a value that slipped past the check would leave a file
  // behind and be noticed.
  testing::WriteFile(work_ / "mode", "write");
  testing::WriteFile(work_ / "content", "abc");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::SavedAgentState each_case;
    server_.ClearRequests();
    server_.SetDevopsInfo({200, R"({"datas":{"execute":3}})"});
    server_.SetVersion({200, VersionReply(c.soft_type, c.version, c.url, kAbcMd5)});

    EXPECT_TRUE(RunTask());

    EXPECT_FALSE(fs::exists(Log("ipfs")));  // neither the connect nor the fetch ran
    EXPECT_FALSE(fs::exists(Log("update")));
    // Holds across the loop because the folder is made once in SetUp and not emptied between
    // cases.
    EXPECT_TRUE(fs::is_empty(Download()));
    EXPECT_TRUE(server_.RequestsTo("/api/v1/facility/update").empty());
    auto alarms = server_.RequestsTo("/api/v1/alarm_info");
    ASSERT_EQ(alarms.size(), 1u);
    // The refused value stands unescaped in the alarm, NUL byte included, and comparing
    // std::string objects covers the bytes after it.
    EXPECT_EQ(alarms[0].body,
              AlarmBody("SER-0042", "system img info is invalid ", c.refused, "img info is invalid"));
    EXPECT_EQ(Chang_Red.load(), 0);
  }
  EXPECT_FALSE(fs::exists(fs::path(root_.path()) / "tmp"));
  EXPECT_FALSE(fs::exists("/tmp/evil-v2.1.0"));
}

}  // namespace
}  // namespace monitor
