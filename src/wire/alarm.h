// Alarm reports to the management server.
#pragma once

#include <string>
#include <string_view>

namespace monitor::wire {

// The alarm body: 99 fixed bytes and the four texts, inserted unescaped.
std::string AlarmBody(std::string_view AlarmName, std::string_view AlarmMessage,
                      std::string_view AlarmQuirement, std::string_view AlarmType);

// Sends the alarm from a background task of its own and returns at once.
void Report(std::string AlarmName, std::string AlarmMessage, std::string AlarmQuirement,
            std::string AlarmType);

}  // namespace monitor::wire
