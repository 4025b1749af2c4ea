#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/background.h"
#include "platform/context.h"
#include "sim/server/management_server.h"
#include "state/settings.h"
#include "state/state.h"
#include "support/agent_state.h"
#include "support/fixtures.h"
#include "support/raw_server.h"
#include "support/server_test.h"
#include "wire/alarm.h"
#include "wire/request.h"

namespace monitor::wire {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::RawConnection;
using testing::RawServer;

const std::string kOk = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}";

// A port with nobody listening: bound, never listened on, closed.
std::uint16_t RefusingPort() {
  RawServer probe([](RawConnection&) {});
  std::uint16_t port = probe.port();
  probe.Stop();
  return port;
}

class ServerRequest : public ::testing::Test {
 protected:
  void SetUp() override { settings.server_address = "127.0.0.1"; }
  // Background sends must end before saved_ is destroyed, which happens after TearDown; one still
  // running would see restored settings or raise a light during the next test.
  void TearDown() override { EXPECT_TRUE(platform::WaitIdle(10s)); }
  // The endpoints are split between the device port and the node port; setting both lets one
  // server receive either kind.
  void PointAt(std::uint16_t port) {
    settings.device_port = port;
    settings.node_port = port;
  }
  // Lights and Dark are not opposites: with one light at 1 and the other at 0 both return false,
  // so the tests check the two separately.
  bool Lights() const { return Chang_Red.load() == 1 && Chang_green_net.load() == 1; }
  bool Dark() const { return Chang_Red.load() == 0 && Chang_green_net.load() == 0; }

  testing::SavedAgentState saved_;
};

struct RowCase {
  Endpoint endpoint;
  const char* param;
  // With nullopt no Content-Length header is sent, while an empty string still sends
  // Content-Length: 0.
  std::optional<std::string> body;
  std::string request_line;
  std::vector<std::string> headers;  // beyond Host and User-Agent, sorted
  std::string reply_body;            // "{}" where the reply is read
};

TEST_F(ServerRequest, EachEndpointSendsItsMethodPathHeadersAndBody) {
  std::mutex mutex;
  std::vector<std::string> received;
  RawServer server([&](RawConnection& c) {
    std::string request = c.ReadRequest();
    {
      std::lock_guard lock(mutex);
      received.push_back(request);
    }
    c.Send(kOk);
  });
  PointAt(server.port());
  const std::string all_three[] = {"Cache-Control: no-cache", "Connection: close",
                                   "Content-Type: application/json"};
  // Adds the common headers to a row's own, leaving out Content-Type when content_type is false,
  // as for VersionCheck. Their order is of no matter here because the list is sorted before the
  // comparison.
  auto with = [&](std::vector<std::string> extra, bool content_type = true) {
    for (const auto& h : all_three)
      if (content_type || h.rfind("Content-Type", 0) != 0) extra.push_back(h);
    return extra;
  };
  // The parameter goes into the path as given: V2%41 keeps its escape instead of becoming V2A, and
  // the ?x=1 of the node query stays as it is.
  const RowCase cases[] = {
      {Endpoint::AlarmReport, "", "{\"a\":1}", "POST /api/v1/alarm_info HTTP/1.1",
       with({"Content-Length: 7"}), ""},
      {Endpoint::FacilityUpdate, "", "x", "POST /api/v1/facility/update HTTP/1.1",
       with({"Content-Length: 1"}), ""},
      {Endpoint::NodeInfoUpdate, "", "", "PUT /api/cloud/v1/up_node_info HTTP/1.1",
       with({"Content-Length: 0"}), ""},
      {Endpoint::DevopsInfo, "K7M0001", std::nullopt, "GET /api/v1/getDevopsInfo/K7M0001 HTTP/1.1", with({}),
       "{}"},
      {Endpoint::VersionCheck, "V2%41", std::nullopt, "GET /api/v1/check_version/V2%41 HTTP/1.1",
       with({}, false), "{}"},
      {Endpoint::NodeInfoQuery, "12D3Koo?x=1", "", "GET /api/cloud/v1/getNodeInfo/12D3Koo?x=1 HTTP/1.1",
       with({"Content-Length: 0"}), "{}"},
  };
  for (const auto& c : cases) {
    {
      std::lock_guard lock(mutex);
      received.clear();
    }
    Reply reply = Send(c.endpoint, c.param, c.body);
    SCOPED_TRACE(c.request_line);
    ASSERT_TRUE(reply.ok()) << *reply.error;
    EXPECT_EQ(reply.status, 200);
    // The server answers {} each time, yet the first three rows expect an empty body: for those
    // endpoints the reply body is not handed back.
    EXPECT_EQ(reply.body, c.reply_body);
    EXPECT_FALSE(reply.body_error);

    // Taken after Send has returned; holding it across the call would block the handler and with
    // it the reply.
    std::lock_guard lock(mutex);
    ASSERT_EQ(received.size(), 1u);
    auto wire = testing::SplitRequest(received[0]);
    std::vector<std::string> expected = c.headers;
    expected.push_back("Host: 127.0.0.1:" + std::to_string(server.port()));
    expected.push_back("User-Agent: velmor-monitor/" + settings.version);
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(wire.request_line, c.request_line);
    EXPECT_EQ(wire.header_lines, expected);
    EXPECT_EQ(wire.body, c.body.value_or(""));
  }
  EXPECT_TRUE(Dark());
}

struct FaultCase {
  const char* what;
  RawServer::Handler handler;
  bool transport_error;
  int status;  // when a response came
  bool body_error;
  std::string body;  // exact body, or the prefix it must start with when body_error
};

TEST_F(ServerRequest, FaultyServersGiveTheDocumentedOutcomeWithinTheDeadline) {
  timing.dial = 1000ms;
  // Sizes written out, not taken from the caps under test: 4 MiB of body, 64 KiB of header.
  constexpr std::size_t kBodyCap = 4 * 1024 * 1024;
  const std::string huge(kBodyCap + 1, 'x');
  const FaultCase cases[] = {
      {"accepts and never answers", [](RawConnection& c) { c.Hold(); }, true, 0, false, ""},
      {"headers at once, body trickled past the deadline",
       [](RawConnection& c) {
         c.ReadRequest();
         c.Send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nab");
         for (int i = 0; i < 100 && c.Pause(100ms); ++i) c.Send("c");
       },
       false, 200, true, "ab"},
      {"reset before any reply",
       [](RawConnection& c) {
         c.ReadRequest();
         c.Reset();
       },
       true, 0, false, ""},
      {"reset in the middle of the body",
       [](RawConnection& c) {
         c.ReadRequest();
         c.Send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"par");
         c.Pause(50ms);
         c.Reset();
       },
       false, 200, true, "{\"par"},
      {"declared body over the cap",
       [&](RawConnection& c) {
         c.ReadRequest();
         c.Send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(huge.size()) + "\r\n\r\n");
         c.Send(huge);
       },
       false, 200, true, ""},
      {"close-delimited body over the cap",
       [&](RawConnection& c) {
         c.ReadRequest();
         c.Send("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n");
         c.Send(huge);
       },
       false, 200, true, "xxxx"},
      {"chunked body at the cap is whole",
       [](RawConnection& c) {
         c.ReadRequest();
         std::string chunk(kBodyCap / 2, 'y');
         char size[32];
         std::snprintf(size, sizeof size, "%zx\r\n", chunk.size());
         c.Send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
         c.Send(size + chunk + "\r\n" + size + chunk + "\r\n0\r\n\r\n");
       },
       false, 200, false, std::string(kBodyCap, 'y')},
      // No blank after the code: taken as common clients take it. One byte at a time, so the
      // line is also met split; a status line that is not one stays a transport failure.
      {"status line without a reason phrase",
       [](RawConnection& c) {
         c.ReadRequest();
         for (char ch : std::string("HTTP/1.1 200\r\nContent-Length: 2\r\n\r\n{}"))
           c.Send(std::string(1, ch));
       },
       false, 200, false, "{}"},
      {"status line without a reason phrase, HTTP/1.0 and a close-delimited body",
       [](RawConnection& c) {
         c.ReadRequest();
         c.Send("HTTP/1.0 404\r\n\r\ngone");
       },
       false, 404, false, "gone"},
      {"status code of two digits",
       [](RawConnection& c) {
         c.ReadRequest();
         c.Send("HTTP/1.1 20\r\nContent-Length: 2\r\n\r\n{}");
       },
       true, 0, false, ""},
      {"header block over the cap",
       [](RawConnection& c) {
         c.ReadRequest();
         c.Send("HTTP/1.1 200 OK\r\nX-Pad: " + std::string(64 * 1024, 'p') +
                "\r\nContent-Length: 2\r\n\r\nok");
       },
       true, 0, false, ""},
      {"status 500 with a body",
       [](RawConnection& c) {
         c.ReadRequest();
         c.Send("HTTP/1.1 500 Internal Server Error\r\nContent-Length: 5\r\n\r\noops!");
       },
       false, 500, false, "oops!"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing::SavedAgentState each_case;
    RawServer server(c.handler);
    PointAt(server.port());
    auto start = Clock::now();
    Reply reply = Send(Endpoint::DevopsInfo, "K7M0001", std::nullopt);
    auto took = Clock::now() - start;
    // Generous: under an emulator on a loaded machine, reading 4 MiB up to the cap alone took 3 s.
    EXPECT_LT(took, timing.dial + 4s);
    EXPECT_EQ(reply.error.has_value(), c.transport_error);
    EXPECT_TRUE(reply.built());
    EXPECT_EQ(reply.body_error.has_value(), c.body_error);
    EXPECT_EQ(Lights(), c.transport_error);
    EXPECT_EQ(Dark(), !c.transport_error);
    if (c.transport_error) continue;
    EXPECT_EQ(reply.status, c.status);
    if (c.body_error) {
      EXPECT_EQ(reply.body.substr(0, c.body.size()), c.body);
      EXPECT_LT(reply.body.size(), 100u + kBodyCap);
    } else {
      EXPECT_EQ(reply.body, c.body);
    }
  }
}

TEST_F(ServerRequest, SilentServerFailsAtTheDialDeadline) {
  timing.dial = 300ms;
  RawServer server([](RawConnection& c) { c.Hold(); });
  PointAt(server.port());
  auto start = Clock::now();
  Reply reply = Send(Endpoint::FacilityUpdate, "", "body");
  auto took = Clock::now() - start;
  ASSERT_TRUE(reply.error);
  EXPECT_TRUE(reply.built());
  // The lower bound shows that the call waited for its 300 ms deadline instead of failing at once,
  // with 50 ms of slack.
  EXPECT_GE(took, 250ms);
  EXPECT_LT(took, 2s);
  EXPECT_TRUE(Lights());
}

TEST_F(ServerRequest, TransportFailureRaisesBothLightsExceptForTheNodeInfoQuery) {
  PointAt(RefusingPort());
  for (Endpoint e : {Endpoint::AlarmReport, Endpoint::FacilityUpdate, Endpoint::NodeInfoUpdate,
                     Endpoint::DevopsInfo, Endpoint::VersionCheck, Endpoint::NodeInfoQuery}) {
    testing::SavedAgentState each_case;
    Reply reply = Send(e, "p", std::nullopt);
    EXPECT_TRUE(reply.error);
    EXPECT_TRUE(reply.built());
    // The node info query returns an error like the rest but leaves both lights dark, so its
    // expectations are reversed.
    bool node_info_query = e == Endpoint::NodeInfoQuery;
    EXPECT_EQ(Lights(), !node_info_query) << static_cast<int>(e);
    EXPECT_EQ(Dark(), node_info_query) << static_cast<int>(e);
  }
}

TEST_F(ServerRequest, PassContextDeadlineBoundsTheExchange) {
  RawServer server([](RawConnection& c) { c.Hold(); });
  PointAt(server.port());

  {
    // Already past: fails at once and never connects.
    testing::SavedAgentState first_part;
    Reply reply = Send(Endpoint::NodeInfoUpdate, "", "x", platform::Context(Clock::now() - 1ms));
    EXPECT_EQ(reply.error, "context deadline exceeded");
    EXPECT_EQ(server.Connections(), 0);
    // The lights come on although no connection was made: an expired context counts as a transport
    // failure.
    EXPECT_TRUE(Lights());
  }

  // Earlier than the dial deadline: that one applies.
  auto start = Clock::now();
  Reply reply = Send(Endpoint::NodeInfoUpdate, "", "x", *platform::ContextWithTimeout(300ms));
  auto took = Clock::now() - start;
  EXPECT_TRUE(reply.error);
  EXPECT_TRUE(reply.built());
  EXPECT_GE(took, 250ms);
  EXPECT_LT(took, 3s);
  EXPECT_EQ(server.Connections(), 1);
  EXPECT_TRUE(Lights());
}

TEST_F(ServerRequest, ParameterThatMakesTheUrlInvalidIsNotSent) {
  RawServer server([](RawConnection& c) {
    c.ReadRequest();
    c.Send(kOk);
  });
  PointAt(server.port());
  // A space, control characters, bytes outside ASCII, and percent signs without two hex digits
  // after them. A complete escape such as V2%41 is accepted, as the endpoint table shows.
  const char* bad[] = {"K7M 1", "K7M\n1", "K7M\x7f", "\xe8\xae\xbe", "%zz", "ab%4", "%"};
  for (const char* param : bad) {
    Reply reply = Send(Endpoint::DevopsInfo, param, std::nullopt);
    EXPECT_EQ(reply.error, kNotBuilt) << param;
    EXPECT_FALSE(reply.built()) << param;
  }
  // Refused before connecting, and the lights stay dark because the transport was not tried.
  EXPECT_EQ(server.Connections(), 0);
  EXPECT_TRUE(Dark());
}

TEST_F(ServerRequest, ReportDeliversTheAlarmBodyFromTheBackground) {
  sim::ManagementServer server;
  ASSERT_TRUE(server.Start());
  settings.device_port = server.device_port();
  settings.node_port = server.node_port();
  // The four arguments become alarm_name, alarm_message, alarm_quirement and alarm_type in that
  // order; alarm_flag comes out as 0.
  Report("Failed to execute command \n: ", "reboot:exit status 1", "K7M0001", "exit status 1");
  ASSERT_TRUE(server.WaitFor("/api/v1/alarm_info", 1, 10s));
  auto got = server.RequestsTo("/api/v1/alarm_info");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].method, "POST");
  EXPECT_EQ(
      got[0].body,
      "{\n\t\"alarm_name\":\"Failed to execute command \n: \",\n\t\"alarm_message\":\"reboot:exit status "
      "1\",\n\t\"alarm_quirement\":\"K7M0001\",\n\t\"alarm_type\":\"exit status 1\",\n\t\"alarm_flag\":0\n}");
  EXPECT_EQ(got[0].Header("Content-Type"), "application/json");
  EXPECT_EQ(got[0].Header("Cache-Control"), "no-cache");
  EXPECT_EQ(got[0].Header("Connection"), "close");
  // The server can record the request before the sender has finished with the reply; the lights
  // are final once the background is idle.
  EXPECT_TRUE(platform::WaitIdle(10s));
  EXPECT_TRUE(Dark());
}

TEST_F(ServerRequest, ReportReturnsAtOnceWhenTheServerIsSilentAndLightsFollow) {
  // Long enough that the 1 s limit on Report and the dark lights just after it come well before
  // the failure at 2 s.
  timing.dial = 2s;
  RawServer server([](RawConnection& c) { c.Hold(); });
  PointAt(server.port());
  auto start = Clock::now();
  Report("n", "m", "q", "t");
  EXPECT_LT(Clock::now() - start, 1s);
  EXPECT_TRUE(Dark());
  EXPECT_TRUE(testing::Eventually([&] { return Lights(); }, 5s));
  EXPECT_TRUE(platform::WaitIdle(5s));
}

}  // namespace
}  // namespace monitor::wire
