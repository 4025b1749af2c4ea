#include "platform/text.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>

namespace monitor {
namespace {

using namespace std::chrono_literals;

TEST(Text, CaseChangesAsciiLettersOnly) {
  const struct {
    std::string in, lower, upper;
  } cases[] = {
      {"", "", ""},
      {"TCP", "tcp", "TCP"},
      {"Location: x-Y_9", "location: x-y_9", "LOCATION: X-Y_9"},
      // Bytes past ASCII (UTF-8 of "É" and "设") and NUL stay as they are.
      {std::string("\xC3\x89t\xE8\xAE\xBE\0Z", 7), std::string("\xC3\x89t\xE8\xAE\xBE\0z", 7),
       std::string("\xC3\x89T\xE8\xAE\xBE\0Z", 7)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(platform::Lower(c.in), c.lower) << c.in;
    EXPECT_EQ(platform::Upper(c.in), c.upper) << c.in;
  }
}

TEST(Text, LimitsAreWholeSecondsOrMilliseconds) {
  const struct {
    std::chrono::milliseconds limit;
    const char* text;
  } cases[] = {{0ms, "0 s"}, {500ms, "500 ms"}, {1000ms, "1 s"}, {1500ms, "1500 ms"}, {10s, "10 s"}};
  for (const auto& c : cases) EXPECT_EQ(platform::LimitText(c.limit), c.text) << c.limit.count();
}

// The rule the request target and the router's URLs share: a blank, a control byte or DEL
// anywhere fails; bytes from 0x80 up (UTF-8) pass.
TEST(Text, BlankOrControlAtTheEdgesOfTheRule) {
  const struct {
    std::string text;
    bool caught;
  } cases[] = {
      {"", false},          {"/a!~", false},  // 0x21 and 0x7e, the last bytes on either side that pass
      {"/\xC3\x89", false}, {"/\x80\xFF", false}, {"/a b", true},   {std::string("/a\0b", 4), true},
      {"/a\x1F", true},     {"\x7F/a", true},     {"/a\r\n", true}, {"\t", true},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::HasBlankOrControl(c.text), c.caught) << c.text;
}

// A file read whole or up to its cap, also where the cap or the file's end falls inside or at
// the edge of a read; a file that cannot be opened gives nothing, an empty one an empty text.
TEST(Text, FileStartIsReadUpToTheCap) {
  std::string content;
  for (int i = 0; content.size() < 10000; ++i) content += "line " + std::to_string(i) + "\n";
  const std::string path = ::testing::TempDir() + "text_file_start";
  const struct {
    std::string content;
    std::size_t cap;
    std::optional<std::string> read;
  } cases[] = {
      {content, std::string::npos, content},
      {content, 4096, content.substr(0, 4096)},
      {content, 4097, content.substr(0, 4097)},
      {content, content.size(), content},
      {content, content.size() + 1, content},
      {content, 0, ""},
      {"", std::string::npos, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.content.size()) + " bytes, cap " + std::to_string(c.cap));
    FILE* f = std::fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fwrite(c.content.data(), 1, c.content.size(), f);
    std::fclose(f);
    EXPECT_EQ(platform::ReadFileStart(path.c_str(), c.cap), c.read);
  }
  ::unlink(path.c_str());
  EXPECT_EQ(platform::ReadFileStart(path.c_str()), std::nullopt);
  EXPECT_EQ(platform::ReadFileStart("/"), std::nullopt);  // a folder opens but cannot be read
}

}  // namespace
}  // namespace monitor
