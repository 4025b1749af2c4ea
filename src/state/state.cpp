#include "state/state.h"

#include <utility>

#include "nat/nat.h"
#include "platform/text.h"

namespace monitor {

#define MONITOR_DEFINE_VARIABLE(type, name, initial) type name initial;
MONITOR_AGENT_VARIABLES(MONITOR_DEFINE_VARIABLE)
#undef MONITOR_DEFINE_VARIABLE

namespace {
// Each text's storage, writable only here.
#define MONITOR_PORT_TEXT_STORAGE(text, setter, which) Guarded<std::string> text##_storage;
MONITOR_PORT_TEXTS(MONITOR_PORT_TEXT_STORAGE)
#undef MONITOR_PORT_TEXT_STORAGE
}  // namespace

#define MONITOR_DEFINE_PORT_TEXT(text, setter, which) \
  const Guarded<std::string>& text = text##_storage;  \
  void setter(std::string value) {                    \
    text##_storage.Set(std::move(value));             \
  }
MONITOR_PORT_TEXTS(MONITOR_DEFINE_PORT_TEXT)
#undef MONITOR_DEFINE_PORT_TEXT

std::string PortTextOf(PortText which) {
  switch (which) {
    case PortText::kNone:
      return {};
#define MONITOR_READ_PORT_TEXT(text, setter, which) \
  case PortText::which:                             \
    return text.Get();
      MONITOR_PORT_TEXTS(MONITOR_READ_PORT_TEXT)
#undef MONITOR_READ_PORT_TEXT
  }
  return {};
}

void SetPortText(PortText which, std::string text) {
  switch (which) {
    case PortText::kNone:
      return;
#define MONITOR_WRITE_PORT_TEXT(text_name, setter, which) \
  case PortText::which:                                   \
    return setter(std::move(text));
      MONITOR_PORT_TEXTS(MONITOR_WRITE_PORT_TEXT)
#undef MONITOR_WRITE_PORT_TEXT
  }
}

// Cleans a copy at each call; DeviceId keeps its text as stored.
std::string DeviceSerNum() {
  return platform::CleanText(DeviceId.Get());
}

// Case matters: K7M and K7M01 match, k7m01 and K7 do not.
bool IsK7M(std::string_view serial) {
  return serial.size() >= 3 && serial.substr(0, 3) == "K7M";
}

}  // namespace monitor
