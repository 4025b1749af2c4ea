/*
 * Checks the alarm body byte for byte against a fixed template with four texts inserted, using
 * literal expected strings and then a separate length check.
 */
#include <gtest/gtest.h>

#include "wire/alarm.h"

namespace monitor::wire {
namespace {

struct BodyCase {
  const char* what;
  std::string name, message, quirement, type;
  std::string expected;
};

// Quotes, backslashes and line feeds must pass through unchanged, so adding escaping to AlarmBody
// would fail the last two rows.
TEST(AlarmBody, IsTheFixedTemplateWithTextsInsertedUnescaped) {
  const BodyCase cases[] = {
      {"four empty texts", "", "", "", "",
       "{\n\t\"alarm_name\":\"\",\n\t\"alarm_message\":\"\",\n\t\"alarm_quirement\":\"\",\n\t\"alarm_type\":"
       "\"\",\n\t"
       "\"alarm_flag\":0\n}"},
      {"name with a raw line feed", "Failed to execute command \n: ", "manage -clr -s:exit status 1",
       "K7M0001", "exit status 1",
       "{\n\t\"alarm_name\":\"Failed to execute command \n: \",\n\t\"alarm_message\":\"manage -clr -s:exit "
       "status "
       "1\",\n\t\"alarm_quirement\":\"K7M0001\",\n\t\"alarm_type\":\"exit status "
       "1\",\n\t\"alarm_flag\":0\n}"},
      {"quotes, backslashes and UTF-8 stay as they are", "得到外部地址失败：", "a \"b\" \\c", "", "t\\",
       "{\n\t\"alarm_name\":\"得到外部地址失败：\",\n\t\"alarm_message\":\"a \"b\" "
       "\\c\",\n\t\"alarm_quirement\":\"\","
       "\n\t\"alarm_type\":\"t\\\",\n\t\"alarm_flag\":0\n}"},
  };
  for (const auto& c : cases) {
    std::string body = AlarmBody(c.name, c.message, c.quirement, c.type);
    // The template alone is 99 bytes, as in the row of empty texts. Sizes count bytes, not
    // characters: the UTF-8 row has 27 + 8 + 0 + 2 bytes of text, 136 in all.
    EXPECT_EQ(body, c.expected) << c.what;
    EXPECT_EQ(body.size(), 99 + c.name.size() + c.message.size() + c.quirement.size() + c.type.size())
        << c.what;
  }
}

}  // namespace
}  // namespace monitor::wire
