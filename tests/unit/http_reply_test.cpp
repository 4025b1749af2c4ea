// A reply that fails, as a whole or in its body, names the failure whole: the text goes on
// into the log line of the request.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "platform/http.h"

namespace monitor::platform::http {
namespace {

TEST(HttpReply, BodyOfExactlyTheDefaultCapIsRead) {
  const std::string body(kMaxReplyBody, 'x');
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kMaxReplyBody) + "\r\n\r\n";
  auto result = ParseReply({head, body});
  EXPECT_FALSE(result.error);
  EXPECT_FALSE(result.value.body_error) << *result.value.body_error;
  EXPECT_EQ(result.value.body.size(), kMaxReplyBody);
}

TEST(HttpReply, FailuresReadWhole) {
  struct Case {
    std::vector<std::string_view> pieces;
    std::string error, body_error;
  };
  const Case cases[] = {
      {{"HTTP/1.1 099 Odd\r\n\r\n"}, "read reply from peer: bad status", ""},
      {{"HTTP/1.1 200 OK\r\nContent-Le"}, "read reply from peer: partial message", ""},
      {{"HTTP/1.1 200 OK\r\nContent-Length: 4194305\r\n\r\n"},
       "",
       "reply body of 4194305 bytes exceeds the limit of 4194304 bytes"},
      {{"HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\n", "abc"},
       "",
       "read reply body from peer: partial message"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.pieces.front()));
    auto result = ParseReply(c.pieces);
    EXPECT_EQ(result.error.value_or(""), c.error);
    EXPECT_EQ(result.value.body_error.value_or(""), c.body_error);
  }
}

}  // namespace
}  // namespace monitor::platform::http
