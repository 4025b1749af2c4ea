/*
 * Compares the router's address with the held ones and returns a verdict, touching no shared state
 * itself. Up to one network, a short branch returns early. Above that, separate tests may each add
 * an alarm, and their shared change mark decides whether the node info update goes out.
 */
#include "tasks/address_check.h"

#include <set>
#include <utility>

namespace monitor::tasks {
namespace {

constexpr const char* kAddressChanged = "Internet address changes";
constexpr const char* kSecondChangedMessage = "The external 47 network address of the router changes";
constexpr AddressAlarm kOnlyIpChanged{"Internet 47 address changes (Only ip)", kSecondChangedMessage,
                                      kAddressChanged};
constexpr AddressAlarm kOnlyOne{"Internet  address only one", "The external  network address only one",
                                "Internet address "};
constexpr AddressAlarm kFirstChanged{
    "Internet 39 address changes", "The external 39 network address of the router changes", kAddressChanged};
constexpr AddressAlarm kSecondChanged{"Internet 47 address changes", kSecondChangedMessage, kAddressChanged};

// The router has a single external address when the server holds fewer than two distinct ones.
bool OnlyOneAddress(const std::string& routerip, const std::vector<std::string>& address) {
  // An unknown router address proves nothing, so it never leads to this alarm.
  if (routerip.empty()) return false;
  // Duplicates and empty entries do not count: {A, A} or {A, ""} gives size 1 and the alarm, {A,
  // B} gives 2 and none.
  std::set<std::string> distinct;
  for (const auto& a : address)
    if (!a.empty()) distinct.insert(a);
  return distinct.size() < 2;
}

records::NodeInfo AddressUpdate(const AddressFacts& facts, std::string address2) {
  return {.ports = facts.ports,
          .peer_id = facts.peer_id,
          .ip = facts.router_ip,
          .address1 = facts.router_ip,
          .address2 = std::move(address2),
          .router_ip = facts.router_ip,
          .Flag = 0};
}

}  // namespace

AddressVerdict CheckAddresses(const AddressFacts& facts) {
  AddressVerdict verdict;
  const std::string& routerip = facts.router_ip;
  const std::vector<std::string>& held = facts.address;

  if (facts.count <= 1) {
    if (!routerip.empty() && held.size() == 1 && held[0] != routerip) {
      verdict.alarms.push_back(kOnlyIpChanged);
      verdict.port_mapping = true;
    }
    // Here the update goes out whether or not anything changed, with an empty second address and
    // no rise of One_Times.
    verdict.update = AddressUpdate(facts, "");
    return verdict;
  }

  bool is_change = false;
  if (OnlyOneAddress(routerip, held)) {
    verdict.alarms.push_back(kOnlyOne);
    verdict.system_light = true;
    is_change = true;
  }
  if (!routerip.empty() && held.size() == 2 && held[0] != routerip) {
    verdict.alarms.push_back(kFirstChanged);
    verdict.port_mapping = true;
    is_change = true;
  }
  // Not an else of the test above: held {A, B} against router C raises both alarms.
  if (!routerip.empty() && held.size() == 2 && held[1] != routerip) {
    verdict.alarms.push_back(kSecondChanged);
    verdict.port_mapping = true;
    is_change = true;
  }
  // With two networks both entries take the router's address; a pair of equal entries, the
  // rewritten one included, counts as a change.
  std::vector<std::string> address = held;
  if (facts.count == 2 && address.size() == 2) {
    address[0] = address[1] = routerip;
    verdict.address = address;
  }
  // With count 3 the held pair is compared untouched, so {A, A} is a change and {A, B} is not.
  if (address.size() == 2 && address[0] == address[1]) is_change = true;
  // A count of exactly 1 sends the update even without a change; the requested increment then
  // takes it to 2.
  if (is_change || facts.one_times == 1) {
    verdict.count_update = true;
    verdict.update = AddressUpdate(facts, routerip);
  }
  return verdict;
}

}  // namespace monitor::tasks
