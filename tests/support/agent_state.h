// The agent's process-wide variables saved when a test begins and put back when it ends, so
// that no test leaves the next one in the same binary anything it changed. All of them: every
// row of the agent state's tables (state/state.h), the settings and intervals
// (state/settings.h), the status record (state/status.h) and the shutdown's cancel
// (platform/background.h). A row added to a table is saved and put back with no edit here.
#pragma once

#include <atomic>
#include <string>

#include "platform/guarded.h"
#include "state/settings.h"
#include "state/state.h"
#include "state/status.h"

namespace monitor::testing {

// A variable of the tables read and written whole, whichever its kind.
template <class T>
T Load(const platform::Guarded<T>& variable) {
  return variable.Get();
}
template <class T>
T Load(const std::atomic<T>& variable) {
  return variable.load();
}
template <class T>
void Store(platform::Guarded<T>& variable, T value) {
  variable.Set(std::move(value));
}
template <class T>
void Store(std::atomic<T>& variable, T value) {
  variable.store(value);
}

class SavedAgentState {
 public:
  SavedAgentState();
  // Puts every variable back; the test's background work must have ended by then.
  ~SavedAgentState();
  SavedAgentState(const SavedAgentState&) = delete;
  SavedAgentState& operator=(const SavedAgentState&) = delete;

 private:
  Settings settings_;
  Timing timing_;
  status::Record status_;
  bool ending_;
#define MONITOR_SAVED_VARIABLE(type, name, initial) decltype(Load(name)) name##_;
  MONITOR_AGENT_VARIABLES(MONITOR_SAVED_VARIABLE)
#undef MONITOR_SAVED_VARIABLE
#define MONITOR_SAVED_PORT_TEXT(text, setter, which) std::string text##_;
  MONITOR_PORT_TEXTS(MONITOR_SAVED_PORT_TEXT)
#undef MONITOR_SAVED_PORT_TEXT
};

}  // namespace monitor::testing
