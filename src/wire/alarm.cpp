/*
 * Builds the alarm's JSON body from fixed pieces and sends it from a background task, so callers
 * are not held up by the network. The tasks pass the device serial as the third text, which lands
 * in alarm_quirement.
 */
#include "wire/alarm.h"

#include <utility>

#include "platform/background.h"
#include "platform/context.h"
#include "wire/request.h"

namespace monitor::wire {
namespace {

// The server reads these bytes as they are; the texts go in unescaped.
constexpr std::string_view kNameOpen = "{\n\t\"alarm_name\":\"";
constexpr std::string_view kMessageOpen = "\",\n\t\"alarm_message\":\"";
constexpr std::string_view kQuirementOpen = "\",\n\t\"alarm_quirement\":\"";
constexpr std::string_view kTypeOpen = "\",\n\t\"alarm_type\":\"";
constexpr std::string_view kClose = "\",\n\t\"alarm_flag\":0\n}";
// Ties the 99 in the reserve below to the pieces: changing a piece's length stops the build until
// both numbers are updated.
static_assert(kNameOpen.size() + kMessageOpen.size() + kQuirementOpen.size() + kTypeOpen.size() +
                  kClose.size() ==
              99);

}  // namespace

std::string AlarmBody(std::string_view AlarmName, std::string_view AlarmMessage,
                      std::string_view AlarmQuirement, std::string_view AlarmType) {
  std::string body;
  // Four texts of 10 bytes each reserve 139 bytes, the exact final length, so the appends need no
  // regrowth.
  body.reserve(99 + AlarmName.size() + AlarmMessage.size() + AlarmQuirement.size() + AlarmType.size());
  body.append(kNameOpen).append(AlarmName);
  body.append(kMessageOpen).append(AlarmMessage);
  body.append(kQuirementOpen).append(AlarmQuirement);
  body.append(kTypeOpen).append(AlarmType);
  body.append(kClose);
  return body;
}

void Report(std::string AlarmName, std::string AlarmMessage, std::string AlarmQuirement,
            std::string AlarmType) {
  // The lambda owns the texts because it can run after Report has returned.
  platform::Go([name = std::move(AlarmName), message = std::move(AlarmMessage),
                quirement = std::move(AlarmQuirement), type = std::move(AlarmType)] {
    // A command ended by the process's own end is no fault to report.
    if (platform::ShutdownContext().Cancelled()) return;
    // The reply is dropped, so a failed report is not retried here.
    Send(Endpoint::AlarmReport, "", AlarmBody(name, message, quirement, type));
  });
}

}  // namespace monitor::wire
