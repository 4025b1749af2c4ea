#include "support/agent_state.h"

#include "platform/background.h"

namespace monitor::testing {

SavedAgentState::SavedAgentState()
    : settings_(settings), timing_(timing), status_(status::Read()), ending_(platform::Ending()) {
#define MONITOR_SAVE_VARIABLE(type, name, initial) name##_ = Load(name);
  MONITOR_AGENT_VARIABLES(MONITOR_SAVE_VARIABLE)
#undef MONITOR_SAVE_VARIABLE
#define MONITOR_SAVE_PORT_TEXT(text, setter, which) text##_ = text.Get();
  MONITOR_PORT_TEXTS(MONITOR_SAVE_PORT_TEXT)
#undef MONITOR_SAVE_PORT_TEXT
}

SavedAgentState::~SavedAgentState() {
  settings = settings_;
  timing = timing_;
  status::Replace(status_);
  if (!ending_) platform::UndoEndingForTests();
#define MONITOR_RESTORE_VARIABLE(type, name, initial) Store(name, name##_);
  MONITOR_AGENT_VARIABLES(MONITOR_RESTORE_VARIABLE)
#undef MONITOR_RESTORE_VARIABLE
#define MONITOR_RESTORE_PORT_TEXT(text, setter, which) setter(text##_);
  MONITOR_PORT_TEXTS(MONITOR_RESTORE_PORT_TEXT)
#undef MONITOR_RESTORE_PORT_TEXT
}

}  // namespace monitor::testing
