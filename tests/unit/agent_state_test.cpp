// The test helper for the agent state: whatever a test changes, every process-wide variable is
// as it was once the helper is gone, a row added to the state's tables included.
#include "support/agent_state.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/background.h"
#include "platform/context.h"
#include "state/settings.h"
#include "state/state.h"
#include "state/status.h"

namespace monitor {
namespace {

// A value unlike the one given, for each type of the tables' rows; a row of a new type needs
// one here, or this file does not compile.
bool Changed(bool value) {
  return !value;
}
std::int64_t Changed(std::int64_t value) {
  return value + 1;
}
std::string Changed(const std::string& value) {
  return value + "-changed";
}
std::vector<std::string> Changed(std::vector<std::string> value) {
  value.push_back("192.0.2.1");
  return value;
}
Rspon Changed(Rspon value) {
  value.Datas.IPFS_ID += "-changed";
  return value;
}
// A handle that owns something without being a gateway: enough to see it let go.
std::shared_ptr<nat::Gateway> Changed(const std::shared_ptr<nat::Gateway>&) {
  return std::shared_ptr<nat::Gateway>(std::make_shared<int>(0), nullptr);
}
platform::ContextPtr Changed(const platform::ContextPtr&) {
  return platform::ContextWithTimeout(std::chrono::seconds(5));
}

// Handles compare by what they own (the handle above holds no gateway, yet owns).
template <class T>
bool Same(const T& a, const T& b) {
  return a == b;
}
template <class T>
bool Same(const std::shared_ptr<T>& a, const std::shared_ptr<T>& b) {
  return a == b && !a.owner_before(b) && !b.owner_before(a);
}
bool Same(const Rspon& a, const Rspon& b) {
  return a.Datas.IPFS_ID == b.Datas.IPFS_ID && a.Datas.Hard_Ser_Num == b.Datas.Hard_Ser_Num &&
         a.Datas.Internet_Ip == b.Datas.Internet_Ip && a.Datas.Execute == b.Datas.Execute;
}

// One process-wide variable: its name, a change to it, and whether it is as it was.
struct Row {
  std::string name;
  std::function<void()> change;
  std::function<bool()> as_before;
};

template <class Read, class Write>
Row RowOf(std::string name, Read read, Write write) {
  auto before = std::make_shared<decltype(read())>(read());
  return {std::move(name), [=] { write(Changed(*before)); }, [=] { return Same(read(), *before); }};
}

// Every row of the tables, made from them as the helper is, and the variables beside them.
std::vector<Row> EveryVariable() {
  std::vector<Row> rows;
#define MONITOR_ROW(type, name, initial) \
  rows.push_back(RowOf(                  \
      #name, [] { return testing::Load(name); }, [](auto v) { testing::Store(name, v); }));
  MONITOR_AGENT_VARIABLES(MONITOR_ROW)
#undef MONITOR_ROW
#define MONITOR_PORT_TEXT_ROW(text, setter, which) \
  rows.push_back(RowOf(                            \
      #text, [] { return text.Get(); }, [](std::string v) { setter(std::move(v)); }));
  MONITOR_PORT_TEXTS(MONITOR_PORT_TEXT_ROW)
#undef MONITOR_PORT_TEXT_ROW
  rows.push_back(RowOf(
      "settings.server_address", [] { return settings.server_address; },
      [](std::string v) { settings.server_address = std::move(v); }));
  rows.push_back(RowOf(
      "timing.light_schedule", [] { return timing.light_schedule; },
      [](std::string v) { timing.light_schedule = std::move(v); }));
  rows.push_back(RowOf(
      "status record", [] { return status::Read().phase; },
      [](std::string v) { status::SetPhase(std::move(v)); }));
  rows.push_back(RowOf(
      "the shutdown's cancel", [] { return platform::Ending(); },
      [](bool ending) { ending ? platform::BeginEnding() : platform::UndoEndingForTests(); }));
  return rows;
}

TEST(SavedAgentState, PutsBackEveryVariableOfTheTablesTheTestChanged) {
  auto rows = EveryVariable();
  ASSERT_GE(rows.size(), 21u);
  {
    testing::SavedAgentState saved;
    for (const auto& row : rows) {
      row.change();
      EXPECT_FALSE(row.as_before()) << row.name << ": the change did not take";
    }
  }
  for (const auto& row : rows) EXPECT_TRUE(row.as_before()) << row.name << " was not put back";
}

// A test that shares its process with a shutdown starts as one that has not begun to end:
// the shutdown's context, and every copy made of it, is no longer cancelled.
TEST(SavedAgentState, TakesBackTheShutdownsCancel) {
  ASSERT_FALSE(platform::Ending());
  const platform::Context copied = platform::ShutdownContext();
  {
    testing::SavedAgentState saved;
    platform::BeginEnding();
    EXPECT_TRUE(copied.Cancelled());
  }
  EXPECT_FALSE(platform::Ending());
  EXPECT_FALSE(platform::ShutdownContext().Cancelled());
  EXPECT_FALSE(copied.Cancelled());
}

}  // namespace
}  // namespace monitor
