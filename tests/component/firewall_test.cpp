/*
 * Runs the allow-list code against a simulated server and small recording scripts, and checks
 * which scripts ran, what was printed and what was sent. The fixture points settings.root at a
 * temporary folder, so the code picks up the scripts written there. A test sets the server's reply
 * and the scripts that fail, makes the call inside Capture and reads the record through Calls.
 * Tests about the raw request, a closed port or a slow reply point settings.node_port at a port of
 * their own. The settings and time limits are globals, so they must be set before the call.
 */
#include "reach/firewall.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "sim/server/management_server.h"
#include "state/settings.h"
#include "support/agent_state.h"
#include "support/fixtures.h"
#include "support/raw_server.h"
#include "support/server_test.h"

namespace monitor::reach {
namespace {

using namespace std::chrono_literals;
using testing::RawConnection;
using testing::RawServer;

// Tool scripts that record each call in calls.log and fail on demand: flush and accept when
// their ".fail" file exists, the add script for an address listed in add.fail.
class Firewall : public testing::ServerTest {
 protected:
  // The base class sets up first, so that its work cannot replace the root chosen here. The
  // trailing slash of tools_ is needed, because script names are appended to it directly.
  void SetUp() override {
    ServerTest::SetUp();
    settings.root = dir_.path();
    tools_ = dir_ / "opt/tool/";
    log_ = dir_ / "calls.log";
    // Each script writes its record before it looks for its fail file, so a failed call is logged
    // too. The failure statuses differ from script to script (2 here, then 3, 1 and 4), so an
    // error message tells which one failed.
    testing::WriteScript(tools_ + "iptables_ip_init.sh", "#!/bin/bash\necho init >> '" + log_ + "'\n[ -e '" +
                                                             dir_ / "init.fail" +
                                                             "' ] && exit 2\necho 'chain ready'\n");
    // The closing exit 0 is needed: without a fail file the test before it is false, and its
    // status 1 would become the status of the script.
    testing::WriteScript(tools_ + "flush_cnip.sh", "#!/bin/bash\necho flush >> '" + log_ + "'\n[ -e '" +
                                                       dir_ / "flush.fail" + "' ] && exit 3\nexit 0\n");
    // Records the argument count beside the first argument, so an address split in two would show
    // as 2 and not 1. The grep compares whole lines as plain text, and its -- keeps an address
    // such as -x from being read as an option. A missing add.fail makes grep fail quietly, which
    // means success for the add.
    testing::WriteScript(tools_ + "ipset_add.sh", "#!/bin/bash\nprintf 'add %s|%s\\n' \"$#\" \"$1\" >> '" +
                                                      log_ + "'\ngrep -qxF -- \"$1\" '" + dir_ / "add.fail" +
                                                      "' 2>/dev/null && exit 1\necho added\n");
    testing::WriteScript(tools_ + "iptables_accept.sh", "#!/bin/bash\necho accept >> '" + log_ + "'\n[ -e '" +
                                                            dir_ / "accept.fail" +
                                                            "' ] && exit 4\necho 'rules applied'\n");
  }

  struct Lines {
    std::string out, err;
  };
  // Runs f with both output streams captured and returns the two texts. Googletest allows one
  // capture per stream at a time, so f must not start one of its own.
  template <class F>
  Lines Capture(F&& f) {
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    f();
    Lines lines;
    lines.out = ::testing::internal::GetCapturedStdout();
    lines.err = ::testing::internal::GetCapturedStderr();
    return lines;
  }
  // A log that was not written reads as empty text, which is how the tests state that no script
  // ran.
  std::string Calls() const { return testing::ReadFile(log_); }

  testing::TempDir dir_;
  std::string tools_, log_;
};

// One server reply with the exact script calls and output it must lead to. The texts are compared
// whole, so an extra line or a changed order fails the case.
struct AllowListCase {
  const char* what;
  int status;
  std::string reply;
  std::vector<std::string> fail_files;  // "flush.fail", "accept.fail"
  std::string add_fail;                 // addresses whose add fails, one a line
  std::string calls, out, err;          // with @T@ for the tool folder
};

// Puts the tool folder in place of each @T@. The search goes on behind the inserted text, so a
// folder name that held the mark itself could not make the loop endless.
std::string Expand(std::string text, const std::string& tools) {
  for (auto at = text.find("@T@"); at != std::string::npos; at = text.find("@T@", at + tools.size()))
    text.replace(at, 3, tools);
  return text;
}

TEST_F(Firewall, AllowListReachesTheScriptsAsDocumented) {
  // The first address stands in both entries, so the flattened list has three items and the add
  // script must run three times.
  const std::string two_entries =
      R"({"data":[{"ip_list":["192.0.2.4","198.51.100.8"]},{"ip_list":["192.0.2.4"]}]})";
  // The ending shared by the cases in which accept succeeds. A success message ends with a line
  // break and a failure message does not, so in the case of the failed add this text follows "exit
  // status 1" on the same line.
  const std::string accepted = "Execute Shell:@T@iptables_accept.sh  finished with output:\nrules applied\n";
  // The cases follow one path: parse the reply, print the list, flush, add each address, accept. A
  // reply that does not parse stops before the list is printed, and a failed flush stops before
  // the first add, but a failed or refused add does not stop the rest. The text with NUL bytes is
  // built with its length of 50, because a plain literal would end at the first NUL.
  const AllowListCase cases[] = {
      {"two entries, duplicates kept in order",
       200,
       two_entries,
       {},
       "",
       "flush\nadd 1|192.0.2.4\nadd 1|198.51.100.8\nadd 1|192.0.2.4\naccept\n",
       "..............[192.0.2.4 198.51.100.8 192.0.2.4]\n" + accepted,
       "________IP_______ 192.0.2.4\n________IP_______ 198.51.100.8\n________IP_______ 192.0.2.4\n"},
      {"no data key is an empty list",
       200,
       R"({"code":401,"msg":"token expired"})",
       {},
       "",
       "flush\naccept\n",
       "..............[]\n" + accepted,
       ""},
      {"null data and empty entries",
       200,
       R"({"data":[{"ip_list":[]},{},{"ip_list":null}]})",
       {},
       "",
       "flush\naccept\n",
       "..............[]\n" + accepted,
       ""},
      {"Data key read the same way",
       200,
       R"({"Data":[{"IP_List":["203.0.113.7"]}]})",
       {},
       "",
       "flush\nadd 1|203.0.113.7\naccept\n",
       "..............[203.0.113.7]\n" + accepted,
       "________IP_______ 203.0.113.7\n"},
      {"status 500 with valid JSON is used",
       500,
       R"({"data":[{"ip_list":["192.0.2.4"]}]})",
       {},
       "",
       "flush\nadd 1|192.0.2.4\naccept\n",
       "..............[192.0.2.4]\n" + accepted,
       "________IP_______ 192.0.2.4\n"},
      {"not JSON: nothing written, nothing run", 200, "<html>502 Bad Gateway</html>", {}, "", "", "", ""},
      {"empty body: nothing written, nothing run", 200, "", {}, "", "", "", ""},
      {"flush fails: nothing added, accept not run",
       200,
       two_entries,
       {"flush.fail"},
       "",
       "flush\n",
       "..............[192.0.2.4 198.51.100.8 192.0.2.4]\nExecute Shell:@T@flush_cnip.sh  failed with "
       "error:exit "
       "status 3",
       ""},
      {"one add fails, the rest go on",
       200,
       R"({"data":[{"ip_list":["192.0.2.4","198.51.100.8","192.0.2.5"]}]})",
       {},
       "198.51.100.8\n",
       "flush\nadd 1|192.0.2.4\nadd 1|198.51.100.8\nadd 1|192.0.2.5\naccept\n",
       "..............[192.0.2.4 198.51.100.8 192.0.2.5]\nExecute Shell:/bin/bash @T@ipset_add.sh "
       "198.51.100.8 "
       "failed with error:exit status 1" +
           accepted,
       "________IP_______ 192.0.2.4\n________IP_______ 198.51.100.8\n________IP_______ 192.0.2.5\n"},
      {"an entry holding a NUL byte is refused, the others go on",
       200,
       R"({"data":[{"ip_list":["192.0.2.4","1.2.3.4\u0000junk\u0000","192.0.2.5"]}]})",
       {},
       "",
       "flush\nadd 1|192.0.2.4\nadd 1|192.0.2.5\naccept\n",
       std::string("..............[192.0.2.4 1.2.3.4\0junk\0 192.0.2.5]\n", 50) + accepted,
       "________IP_______ 192.0.2.4\nallow-list entry refused, it holds a NUL byte: "
       "1.2.3.4\\u0000junk\\u0000\n________IP_______ 192.0.2.5\n"},
      {"accept fails",
       200,
       R"({"data":[]})",
       {"accept.fail"},
       "",
       "flush\naccept\n",
       "..............[]\nExecute Shell:@T@iptables_accept.sh  failed with error:exit status 4",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The cases share one temporary folder, so the log and the fail files of the case before must
    // go first, or they would count for this one too.
    std::filesystem::remove(log_);
    for (const char* f : {"flush.fail", "accept.fail", "add.fail"}) std::filesystem::remove(dir_ / f);
    for (const auto& f : c.fail_files) testing::WriteFile(dir_ / f, "");
    if (!c.add_fail.empty()) testing::WriteFile(dir_ / "add.fail", c.add_fail);
    server_.SetTactics({c.status, c.reply, 0ms});
    Lines lines = Capture([] { IptablesAdd(); });
    EXPECT_EQ(Calls(), c.calls);
    EXPECT_EQ(lines.out, Expand(c.out, tools_));
    EXPECT_EQ(lines.err, c.err);
  }
}

TEST_F(Firewall, AddressWithShellSyntaxIsOneArgumentNeverInterpreted) {
  const std::string pwned = dir_ / "pwned";
  // Covers a command separator, both forms of command substitution, blanks with quotes, and a
  // leading dash. Each must arrive unchanged as a single argument, logged with the count 1.
  const std::vector<std::string> nasty = {"192.0.2.4; touch " + pwned, "$(touch " + pwned + ")",
                                          "`touch " + pwned + "`", "a b\t'c\"", "-x"};
  // The library writes the reply so that the tab and the quote in the fourth address are escaped
  // properly. The explicit array and object calls keep it from guessing the type of the nested
  // braces.
  std::string reply =
      nlohmann::json{{"data", nlohmann::json::array({nlohmann::json::object({{"ip_list", nasty}})})}}.dump();
  std::string expected_calls = "flush\n";
  for (const auto& address : nasty) expected_calls += "add 1|" + address + "\n";
  server_.SetTactics({200, reply, 0ms});
  Lines lines = Capture([] { IptablesAdd(); });
  EXPECT_EQ(Calls(), expected_calls + "accept\n");
  // A substitution could run and still leave a plausible log, so the file it would create is
  // checked as well.
  EXPECT_FALSE(std::filesystem::exists(pwned));
}

TEST_F(Firewall, UnreachableServerWritesOneErrorLineAndRunsNothing) {
  {
    // The server lives only to the end of this block. Its port number stays in the settings, but
    // nothing listens there when the request is made.
    RawServer gone([](RawConnection&) {});
    settings.node_port = gone.port();
  }
  Lines lines = Capture([] { IptablesAdd(); });
  const std::string prefix =
      "............. GET http://127.0.0.1:" + std::to_string(settings.node_port) +
      "/api/cloud/v1/customNodeTactics: connect 127.0.0.1:" + std::to_string(settings.node_port) + ": ";
  // Only the beginning is compared, because the reason that follows comes from the system.
  EXPECT_EQ(lines.err.substr(0, prefix.size()), prefix);
  // The first line break must be the last character, which makes it exactly one line. The prefix
  // check above is what rules out empty text.
  EXPECT_EQ(lines.err.find('\n'), lines.err.size() - 1);
  EXPECT_EQ(lines.out, "");
  EXPECT_EQ(Calls(), "");
}

TEST_F(Firewall, InitScriptWritesItsOutcome) {
  Lines ok = Capture([] { ExecuteInitShell(); });
  EXPECT_EQ(ok.out, "Execute Shell:" + tools_ + "iptables_ip_init.sh  finished with output:\nchain ready\n");
  testing::WriteFile(dir_ / "init.fail", "");
  Lines failed = Capture([] { ExecuteInitShell(); });
  EXPECT_EQ(failed.out, "Execute Shell:" + tools_ + "iptables_ip_init.sh  failed with error:exit status 2");
  // Success and failure are both reported on stdout, so stderr stays empty in either case.
  EXPECT_EQ(ok.err + failed.err, "");
  EXPECT_EQ(Calls(), "init\ninit\n");
}

TEST_F(Firewall, TacticsRequestCarriesOnlyItsBodyAndContentType) {
  std::mutex mutex;
  std::string received;
  RawServer raw([&](RawConnection& c) {
    std::string request = c.ReadRequest();
    {
      // The request is stored before the reply goes out, so it is there once GetResult has
      // returned. The lock is needed because the handler and the test both use the string.
      std::lock_guard lock(mutex);
      received = request;
    }
    c.Send("HTTP/1.1 200 OK\r\nContent-Length: 11\r\n\r\n{\"data\":[]}");
  });
  settings.node_port = raw.port();
  platform::Result<std::string> result = GetResult();
  ASSERT_FALSE(result.error) << *result.error;
  EXPECT_EQ(result.value, "{\"data\":[]}");
  std::lock_guard lock(mutex);
  auto wire = testing::SplitRequest(received);
  EXPECT_EQ(wire.request_line, "GET /api/cloud/v1/customNodeTactics HTTP/1.1");
  std::vector<std::string> expected = {"Content-Length: 185", "Content-Type: application/json",
                                       "Host: 127.0.0.1:" + std::to_string(raw.port()),
                                       "User-Agent: velmor-monitor/" + settings.version};
  // The list is sorted to match the order of header_lines. The two lists are compared whole, so
  // one header more than these four fails the test.
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(wire.header_lines, expected);
  EXPECT_EQ(wire.body, TacticsBody());
}

TEST_F(Firewall, SilentOrTricklingServerIsCutOffAtTheTotalLimit) {
  timing.tactics_limit = 300ms;
  // The first server stays silent. The second declares 50 bytes, sends one and then adds one every
  // 100 ms, so its body would take about 4.9 seconds. A limit on each single read would keep being
  // renewed by those bytes; only a limit on the whole exchange ends it within the 3 seconds
  // allowed below.
  const RawServer::Handler handlers[] = {
      [](RawConnection& c) { c.Hold(); },
      [](RawConnection& c) {
        c.ReadRequest();
        c.Send("HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\n{");
        for (int i = 0; i < 50 && c.Pause(100ms); ++i) c.Send(" ");
      },
  };
  for (const auto& handler : handlers) {
    RawServer raw(handler);
    settings.node_port = raw.port();
    auto start = std::chrono::steady_clock::now();
    platform::Result<std::string> result = GetResult();
    EXPECT_TRUE(result.error);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  }
}

TEST(TacticsBody, IsTheSevenLineTemplate) {
  testing::SavedAgentState saved;
  // Checked before the assignments below replace the built-in values. The new values take up the
  // same room in total, so the size is 185 again at the end.
  EXPECT_EQ(TacticsBody().size(), 185u);  // the build's values have the documented lengths
  settings.tactics_token = "3f2a9c4e-b81d4e6fa0c2d7b95e1f03a8c6d4b2e9f7a1c3e5d7b9f1a3c";
  settings.tactics_equipment_id = "100200300";
  settings.tactics_operation = "NODE@TACTICS0123456789ABCD";
  // Blanks count here: the first key is indented by one space and the others by four.
  EXPECT_EQ(TacticsBody(),
            "{\n \"token\":\"3f2a9c4e-b81d4e6fa0c2d7b95e1f03a8c6d4b2e9f7a1c3e5d7b9f1a3c\",\n    "
            "\"equipment_id\":\"100200300\",\n    \"status\":\"xxx\",\n    "
            "\"operation\":\"NODE@TACTICS0123456789ABCD\",\n    \"flag\":1\n}");
  EXPECT_EQ(TacticsBody().size(), 185u);
}

}  // namespace
}  // namespace monitor::reach
