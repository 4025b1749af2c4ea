// The HTTP layer's own limits beyond its deadline: a body cap chosen by the caller and a
// cancel request from another thread; and the connection's own address when one is asked for.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>

#include "platform/http.h"
#include "support/raw_server.h"

namespace monitor::platform::http {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::RawConnection;
using testing::RawServer;

// The fields are given by position, so this line has to follow any change in the order of
// Request's members. Only the port differs between the tests.
Request Get(std::uint16_t port) {
  return {"GET", "127.0.0.1", port, "/rootDesc.xml", {}, std::nullopt};
}

// A body over the cap does not fail the exchange: the result is ok with its status, and the reason
// stands in body_error. The first case sends no body at all, so its refusal must come from the
// declared length alone. A chunked reply declares no total, so its message names only the limit;
// its one chunk is 0x5000, or 20480, bytes.
TEST(HttpExchange, BodyCapChosenByTheCaller) {
  struct Case {
    std::string name, reply, body_error, body;
  } cases[] = {
      {"declared too long", "HTTP/1.1 200 OK\r\nContent-Length: 20000\r\n\r\n",
       "reply body of 20000 bytes exceeds the limit of 16384 bytes", ""},
      {"chunked past the cap",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5000\r\n" + std::string(0x5000, 'x') +
           "\r\n0\r\n\r\n",
       "reply body exceeds the limit of 16384 bytes", ""},
      {"within the cap", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", "", "hello"},
      {"declared exactly the cap",
       "HTTP/1.1 200 OK\r\nContent-Length: 16384\r\n\r\n" + std::string(16384, 'y'), "",
       std::string(16384, 'y')},
      {"declared one past the cap",
       "HTTP/1.1 200 OK\r\nContent-Length: 16385\r\n\r\n" + std::string(16385, 'y'),
       "reply body of 16385 bytes exceeds the limit of 16384 bytes", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawServer server([&](RawConnection& conn) {
      conn.ReadRequest();
      conn.Send(c.reply);
      conn.Hold(2s);
    });
    Options options;
    options.deadline = Clock::now() + 5s;
    // 16 shifted left by 10 is 16384, the number in the messages above. A body of exactly that
    // size is still accepted.
    options.body_limit = 16u << 10;
    auto result = Exchange(Get(server.port()), options);
    ASSERT_TRUE(result.ok()) << *result.error;
    EXPECT_EQ(result.value.status, 200);
    EXPECT_EQ(result.value.body_error.value_or(""), c.body_error);
    // The body is compared only when it was read without an error; what is left in it otherwise is
    // not laid down here.
    if (c.body_error.empty()) {
      EXPECT_EQ(result.value.body, c.body);
    }
  }
}

TEST(HttpExchange, FailureForWantOfDescriptorsIsThisHostsAndCounted) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the undefined-behaviour checks need descriptors of their own to read memory";
#endif
  RawServer server([](RawConnection& conn) {
    conn.ReadRequest();
    conn.Send("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
  });
  Options options;
  options.deadline = Clock::now() + 5s;
  // The tally is shared by the whole process and starts again when it is taken, so this call drops
  // what earlier tests have counted.
  TakeTally();

  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  rlimit low = limit;
  // Only the soft limit is lowered, so it can be raised back afterwards without privileges. The
  // low figure also keeps the filling loop short.
  low.rlim_cur = 128;
  ::setrlimit(RLIMIT_NOFILE, &low);
  std::vector<int> held;
  // Ends at the first open that fails, when no descriptor is left for the client's socket. The
  // server was started before this and already has its listening socket.
  for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) held.push_back(fd);
  auto starved = Exchange(Get(server.port()), options);
  // The descriptors and the limit are given back before the first ASSERT, since a failed one
  // returns at once and would leave the later tests starved.
  for (int fd : held) ::close(fd);
  ::setrlimit(RLIMIT_NOFILE, &limit);
  ASSERT_FALSE(starved.ok());
  EXPECT_NE(starved.error->find("Too many open files"), std::string::npos) << *starved.error;
  EXPECT_TRUE(starved.value.local_failure);

  // A peer that is not there is the peer's failure; one that answers is no failure.
  auto refused = Exchange(Get(1), options);
  ASSERT_FALSE(refused.ok());
  EXPECT_FALSE(refused.value.local_failure) << *refused.error;
  EXPECT_TRUE(Exchange(Get(server.port()), options).ok());

  // The three exchanges are the starved one, the refused one and the answered one; only the first
  // counts as this host's failure.
  const Tally tally = TakeTally();
  EXPECT_EQ(tally.exchanges, 3);
  EXPECT_EQ(tally.local_failures, 1);
  EXPECT_EQ(tally.last_local_failure, *starved.error);
}

TEST(HttpExchange, CancelEndsTheExchangeAtAnyStage) {
  struct Case {
    std::string name;
    RawServer::Handler handler;
    bool response;  // the cancel came while the body was read
  } cases[] = {
      {"no answer", [](RawConnection& c) { c.Hold(); }, false},
      {"trickled body",
       [](RawConnection& c) {
         c.ReadRequest();
         c.Send("HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\n");
         // At one byte every 50 ms the declared million would take more than 13 hours, so only the
         // cancel or the deadline can end the read.
         while (c.Send("x") && c.Pause(50ms)) {
         }
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawServer server(c.handler);
    std::atomic<bool> cancel{false};
    Options options;
    // The deadline lies far beyond the 1500 ms allowed below, so a quick end can only be due to
    // the cancel.
    options.deadline = Clock::now() + 20s;
    options.cancel = &cancel;
    // Taken before the canceller starts: its 300 ms may begin before this thread runs on.
    auto begin = Clock::now();
    std::thread canceller([&] {
      std::this_thread::sleep_for(300ms);
      cancel = true;
    });
    auto result = Exchange(Get(server.port()), options);
    auto took = Clock::now() - begin;
    // Joined before the ASSERT below, because returning with the thread still joinable would end
    // the whole process.
    canceller.join();
    EXPECT_GE(took, 300ms);
    EXPECT_LT(took, 1500ms);  // far before the deadline
    // Once the reply's head has arrived the exchange counts as ok and the cancel shows in
    // body_error; before that it is the error of the exchange itself.
    ASSERT_EQ(result.ok(), c.response) << result.error.value_or("");
    if (c.response) {
      EXPECT_EQ(result.value.body_error.value_or(""), "cancelled");
    } else {
      EXPECT_EQ(result.error, "cancelled");
    }
  }
}

TEST(HttpExchange, LeavesFromTheLocalAddressAskedFor) {
  std::mutex mutex;
  std::string peer;
  RawServer server([&](RawConnection& c) {
    c.ReadRequest();
    {
      std::lock_guard lock(mutex);
      peer = c.PeerAddress();
    }
    c.Send("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
  });
  struct Case {
    std::string local, peer;  // peer: as the server saw it; empty: no connection
  } cases[] = {
      {"127.0.0.7", "127.0.0.7"}, {"", "127.0.0.1"}, {"192.0.2.1", ""}};  // the last not on this host
  for (const auto& c : cases) {
    SCOPED_TRACE(c.local);
    {
      std::lock_guard lock(mutex);
      // Cleared for each case, so that the one without a connection finds empty text and not the
      // address left by the case before.
      peer.clear();
    }
    Options options;
    options.deadline = Clock::now() + 5s;
    options.local_address = c.local;
    auto result = Exchange(Get(server.port()), options);
    EXPECT_EQ(result.ok(), !c.peer.empty()) << result.error.value_or("");
    std::lock_guard lock(mutex);
    EXPECT_EQ(peer, c.peer);
  }
}

}  // namespace
}  // namespace monitor::platform::http
