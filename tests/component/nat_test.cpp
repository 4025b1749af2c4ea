// The NAT traversal layer against the simulated router, over UPnP (root description URL)
// and NAT-PMP (a loopback address of the test's own).
#include "nat/nat.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <optional>
#include <thread>

#include "nat/backend.h"
#include "state/options.h"
#include "state/settings.h"
#include "support/nat_fixture.h"
#include "support/process_usage.h"
#include "support/server_test.h"
#include "support/sim_router.h"

namespace monitor {
namespace {

using namespace std::chrono_literals;
using nat::Gateway;
using sim::Fault;
using sim::Operation;
using Clock = std::chrono::steady_clock;

using testing::Now;
using testing::Settled;
using testing::Usage;

class NatTest : public testing::NatRouterTest {
 protected:
  std::vector<sim::RouterRequest> Adds() const {
    std::vector<sim::RouterRequest> out;
    for (const auto& r : router_->Requests())
      if (r.action == "AddPortMapping" || r.action == "AddAnyPortMapping" || r.action == "Map")
        out.push_back(r);
    return out;
  }
};

TEST_F(NatTest, DiscoveryTakesWhicheverSideHasAWorkingGateway) {
  struct Case {
    bool upnp, natpmp;
    std::string expected_prefix;
  } cases[] = {
      {true, false, "UPnP http://127."},  // at the router's loopback address, as NAT-PMP
      {false, true, "NAT-PMP 127."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected_prefix);
    auto& router = Start({.upnp = c.upnp, .natpmp = c.natpmp});
    auto gateway = Discover();
    EXPECT_EQ(nat::Describe(*gateway).rfind(c.expected_prefix, 0), 0u) << nat::Describe(*gateway);
    auto address = nat::GetExternalAddress(*gateway);
    EXPECT_FALSE(address.error);
    EXPECT_EQ(address.value, "198.51.100.1");
    router.Stop();
  }
}

TEST_F(NatTest, AGatewayWhoseAddressCannotBeReadDoesNotWin) {
  // One router serves both sides. UPnP answers first (NAT-PMP's first request is lost, its
  // retry goes out 250 ms later) but its address read fails, so NAT-PMP must be taken. The
  // request's own limit leaves the retry's answer room on a loaded machine.
  timing.natpmp_request = 2000ms;
  auto& router = Start({.upnp = true, .natpmp = true});
  router.AddFault(Fault::Error(Operation::kAddress, 501).Via("upnp"));
  router.AddFault(Fault::Silence(Operation::kAddress).Via("natpmp"));
  auto gateway = Discover();
  std::vector<std::string> upnp_reads;
  for (const auto& r : router.Requests())
    if (r.action == "GetExternalIPAddress") upnp_reads.push_back(r.outcome);
  EXPECT_EQ(upnp_reads, std::vector<std::string>{"error 501"});
  EXPECT_EQ(nat::Describe(*gateway), "NAT-PMP " + settings.natpmp_gateway);
}

TEST_F(NatTest, ThePublicGatewayAtTheDefaultRouteWinsOverAnInnerOneThatAnswersFirst) {
  // Two routers: the user's own (inner, UPnP, a private external address, answering at once)
  // and the provider's at the default route (NAT-PMP, public, answering 0.5 s later). The
  // settings' NAT-PMP gateway stands for the default route's: the inner one, at another
  // address, is not asked at all, and told once.
  timing.natpmp_request = 2000ms;
  auto& outer = Start({.upnp = false, .natpmp = true});
  sim::Router inner;
  sim::RouterOptions options;
  options.external_address = "192.168.178.2";
  ASSERT_TRUE(inner.Start(options)) << inner.start_error();
  settings.igd_url = inner.RootUrl();
  ::testing::internal::CaptureStderr();
  for (int run = 0; run < 3; ++run) {
    SCOPED_TRACE(run);
    outer.AddFault(Fault::Slow(Operation::kAddress, 500).Via("natpmp"));
    auto gateway = Discover();
    EXPECT_EQ(nat::Describe(*gateway), "NAT-PMP " + settings.natpmp_gateway);
    EXPECT_EQ(nat::GetExternalAddress(*gateway).value, "198.51.100.1");
  }
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "router: ignored 127.0.0.1: not the default route's gateway " + settings.natpmp_gateway + "\n");
  EXPECT_TRUE(inner.Requests().empty());
  inner.Stop();
}

TEST_F(NatTest, OneRouterWithBothProtocolsIsTakenOverUpnpEveryTime) {
  // The simulated world of the demo: one router at the default route, both protocols.
  auto& router = Start({.upnp = true, .natpmp = true});
  sim::Router both;
  sim::RouterOptions options;
  options.http_address = settings.natpmp_gateway;  // its UPnP side at the default route too
  router.Stop();
  options.natpmp_address = settings.natpmp_gateway;
  options.natpmp_port = 5351;
  ASSERT_TRUE(both.Start(options)) << both.start_error();
  settings.igd_url = both.RootUrl();
  for (int run = 0; run < 3; ++run) {
    SCOPED_TRACE(run);
    auto gateway = Discover();
    EXPECT_EQ(nat::Describe(*gateway).rfind("UPnP http://" + settings.natpmp_gateway + ":", 0), 0u)
        << nat::Describe(*gateway);
  }
  both.Stop();
}

TEST_F(NatTest, DiscoveryFailureNamesBothSides) {
  struct Case {
    std::string name, external;
    bool silent;
    std::string error;
  } cases[] = {
      {"nothing there", "198.51.100.1", false,
       "no gateway found: UPnP: no gateway description at http://GATEWAY:1/rootDesc.xml; "
       "NAT-PMP: NAT-PMP: the gateway does not support nat-pmp"},
      {"no address", "", false,
       "no gateway found: UPnP: the router reported no external address; "
       "NAT-PMP: the router reported the unspecified external address 0.0.0.0"},
      {"silent", "198.51.100.1", true,
       "no gateway found within 3 s: UPnP: no answer; NAT-PMP: NAT-PMP: no answer within 300 ms"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bool present = c.name != "nothing there";
    auto& router = Start({.upnp = present, .natpmp = present, .external_address = c.external});
    if (c.silent) router.AddFault(Fault::Silence(Operation::kAddress, 9));
    if (c.silent) timing.nat_soap = 10s;  // so the search's own limit is the one that ends it
    auto begin = Clock::now();
    auto found = nat::DiscoverGateway(NatOptions());
    auto took = Clock::now() - begin;
    EXPECT_FALSE(found.value);
    std::string error = c.error;
    if (auto at = error.find("GATEWAY"); at != std::string::npos)
      error.replace(at, 7, settings.natpmp_gateway);  // the router's own address
    EXPECT_EQ(found.error.value_or(""), error);
    EXPECT_LT(took, 3s + 1500ms);  // the search ends within its limit
    if (!c.silent) {
      EXPECT_LT(took, 2s);  // a plain no ends well before it
    }
    router.Stop();
    timing.nat_soap = 500ms;
  }
}

TEST_F(NatTest, ExternalAddressMustBeAnAddress) {
  struct Case {
    std::string router_says, address, error;
  } cases[] = {
      {"203.0.113.9", "203.0.113.9", ""},
      {"2001:db8::1", "2001:db8::1", ""},
      {"", "", "the router reported no external address"},
      {"0.0.0.0", "", "the router reported the unspecified external address 0.0.0.0"},
      {"::", "", "the router reported the unspecified external address ::"},
      {"203.0.113.9; rm -rf /", "", "the router's external address is not an IP address"},
      {"999.1.1.1", "", "the router's external address is not an IP address"},
  };
  auto& router = Start({.upnp = true});
  auto gateway = Discover();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.router_says);
    router.SetExternalAddress(c.router_says);
    auto got = nat::GetExternalAddress(*gateway);
    EXPECT_EQ(got.value, c.address);
    EXPECT_EQ(got.error.value_or(""), c.error);
  }
}

TEST_F(NatTest, AnExternalAddressBehindAnotherNatIsToldOnceEachTimeItChanges) {
  auto line = [](const std::string& address) {
    return "double NAT: the router's external address " + address +
           " is not public (another NAT stands in front of the router): the mappings on this router "
           "cannot reach the device from the internet\n";
  };
  struct Step {
    std::string router_says, told;
  } steps[] = {
      {"10.0.0.2", line("10.0.0.2")},
      {"10.0.0.2", ""},  // once per address, not once per read
      {"10.0.0.2", ""},
      {"100.64.7.1", line("100.64.7.1")},  // carrier-grade NAT: a new address is told again
      {"203.0.113.9", ""},                 // public: nothing to tell
      {"203.0.113.9", ""},
      {"", ""},  // unreadable: neither told nor taken as a change
      {"203.0.113.9", ""},
      {"100.64.7.1", line("100.64.7.1")},
  };
  auto& router = Start({.upnp = true, .external_address = "203.0.113.9"});
  auto gateway = Discover();
  for (const auto& step : steps) {
    SCOPED_TRACE(step.router_says);
    router.SetExternalAddress(step.router_says);
    ::testing::internal::CaptureStderr();
    auto got = nat::GetExternalAddress(*gateway);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), step.told);
    EXPECT_EQ(got.value, step.router_says);  // still read and given out as it is
  }
}

TEST_F(NatTest, UpnpMappingAsksForTheInternalPortWithTheLeaseAndDescription) {
  Start({.upnp = true});
  auto gateway = Discover();
  auto got = nat::AddPortMapping(*gateway, "tcp", 4001, "K7M<&>1", 30s);
  ASSERT_FALSE(got.error) << *got.error;
  EXPECT_EQ(got.value, 4001);
  auto adds = Adds();
  ASSERT_EQ(adds.size(), 1u);
  EXPECT_EQ(adds[0].action, "AddPortMapping");
  EXPECT_EQ(adds[0].protocol, "TCP");
  EXPECT_EQ(adds[0].external_port, 4001);
  EXPECT_EQ(adds[0].internal_port, 4001);
  EXPECT_EQ(adds[0].internal_client, "127.0.0.1");  // the address on the link towards the router
  EXPECT_EQ(adds[0].description, "K7M<&>1");
  EXPECT_EQ(adds[0].lease, 30);
}

TEST_F(NatTest, UpnpConflictTriesOtherPortsAndDeleteRemovesTheOneGot) {
  auto& router = Start({.upnp = true});
  router.Occupy("TCP", 4001);
  auto gateway = Discover();
  auto got = nat::AddPortMapping(*gateway, "tcp", 4001, "SN", 30s);
  ASSERT_FALSE(got.error) << *got.error;
  EXPECT_EQ(got.value, 14001);
  ASSERT_EQ(router.Mappings().size(), 1u);
  EXPECT_TRUE(nat::DeletePortMapping(*gateway, "tcp", 4001).ok());
  EXPECT_TRUE(router.Mappings().empty());
  EXPECT_EQ(router.Requests().back().action, "DeletePortMapping");
  EXPECT_EQ(router.Requests().back().external_port, 14001);

  // Every candidate taken: the conflict is the error.
  for (int port : {14001, 24001, 34001}) router.Occupy("TCP", port);
  got = nat::AddPortMapping(*gateway, "tcp", 4001, "SN", 30s);
  EXPECT_EQ(got.error.value_or(""), "UPnP AddPortMapping: error 718 ConflictInMappingEntry");
  EXPECT_EQ(Adds().size(), 2u + 4u);
}

TEST_F(NatTest, UpnpPermanentOnlyRouterIsAskedAgainWithoutLease) {
  auto& router = Start({.upnp = true});
  router.SetPermanentOnly(true);
  auto gateway = Discover();
  for (std::uint16_t port : {4001, 5001}) {
    auto got = nat::AddPortMapping(*gateway, "tcp", port, "SN", 30s);
    ASSERT_FALSE(got.error) << *got.error;
    EXPECT_EQ(got.value, port);
  }
  std::vector<std::int64_t> leases;
  for (const auto& add : Adds()) leases.push_back(add.lease);
  EXPECT_EQ(leases, (std::vector<std::int64_t>{30, 0, 0}));  // learnt once
}

TEST_F(NatTest, UpnpV2ReservedPortIsTheResult) {
  auto& router = Start({.upnp = true, .igd_version = 2});
  router.Occupy("TCP", 5001);
  auto gateway = Discover();
  auto got = nat::AddPortMapping(*gateway, "tcp", 5001, "SN", 30s);
  ASSERT_FALSE(got.error) << *got.error;
  EXPECT_EQ(got.value, 5002);
  EXPECT_EQ(Adds().back().action, "AddAnyPortMapping");
  router.AddFault(Fault::PortZero(Operation::kAdd));
  got = nat::AddPortMapping(*gateway, "tcp", 2222, "SN", 30s);
  EXPECT_FALSE(got.error);
  EXPECT_EQ(got.value, 0);
}

TEST_F(NatTest, NatpmpMapsAndUnmaps) {
  auto& router = Start({.upnp = false, .natpmp = true});
  router.Occupy("TCP", 4001);
  auto gateway = Discover();
  auto got = nat::AddPortMapping(*gateway, "tcp", 4001, "SN", 30s);
  ASSERT_FALSE(got.error) << *got.error;
  EXPECT_EQ(got.value, 4002);  // the router's choice
  auto adds = Adds();
  ASSERT_EQ(adds.size(), 1u);
  EXPECT_EQ(adds[0].external_port, 4001);
  EXPECT_EQ(adds[0].lease, 30);
  ASSERT_EQ(router.Mappings().size(), 1u);
  EXPECT_TRUE(nat::DeletePortMapping(*gateway, "tcp", 4001).ok());
  EXPECT_TRUE(router.Mappings().empty());
  EXPECT_EQ(router.Requests().back().action, "Unmap");
  EXPECT_EQ(router.Requests().back().lease, 0);

  router.AddFault(Fault::PortZero(Operation::kAdd));
  got = nat::AddPortMapping(*gateway, "tcp", 2222, "SN", 30s);
  EXPECT_FALSE(got.error);
  EXPECT_EQ(got.value, 0);
}

TEST_F(NatTest, FailuresAndSilenceAreBoundedErrors) {
  struct Case {
    bool natpmp;
    Fault::Kind kind;
    std::string error;
  } cases[] = {
      {false, Fault::Kind::kError, "UPnP AddPortMapping: error 501 Action Failed"},
      {false, Fault::Kind::kSilence, "UPnP AddPortMapping: no answer within 500 ms"},
      {true, Fault::Kind::kError, "NAT-PMP: not authorized"},
      {true, Fault::Kind::kSilence, "NAT-PMP: no answer within 300 ms"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    auto& router = Start({.upnp = !c.natpmp, .natpmp = c.natpmp});
    auto gateway = Discover();
    // Many times over: libnatpmp sends its request again after 250 ms.
    router.AddFault(c.kind == Fault::Kind::kError ? Fault::Error(Operation::kAdd, 501, 100)
                                                  : Fault::Silence(Operation::kAdd, 100));
    auto begin = Clock::now();
    auto got = nat::AddPortMapping(*gateway, "tcp", 4001, "SN", 30s);
    EXPECT_LT(Clock::now() - begin, 2s);  // libnatpmp alone would retry for minutes
    EXPECT_EQ(got.error.value_or(""), c.error);
    router.ClearFaults();
    // The next request is answered again.
    got = nat::AddPortMapping(*gateway, "tcp", 4001, "SN", 30s);
    EXPECT_FALSE(got.error) << got.error.value_or("");
    EXPECT_EQ(got.value, 4001);
    router.Stop();
  }
}

TEST_F(NatTest, EachBackEndNamesTheKindOfItsFailures) {
  using nat::detail::Fault::kRefused;
  using nat::detail::Fault::kRouterError;
  using nat::detail::Fault::kTimeout;
  struct Case {
    std::string name;
    bool natpmp;
    std::optional<Fault> fault;  // none: the router is gone
    nat::detail::Fault kind;
    int code;
    std::string error;
  } cases[] = {
      {"UPnP error", false, Fault::Error(Operation::kAddress, 501), kRouterError, 501,
       "UPnP GetExternalIPAddress: error 501 Action Failed"},
      {"UPnP silence", false, Fault::Silence(Operation::kAddress), kTimeout, 0,
       "UPnP GetExternalIPAddress: no answer within 500 ms"},
      {"UPnP router gone", false, std::nullopt, kRefused, 0,
       "UPnP GetExternalIPAddress: error -3 Miniupnpc HTTP error"},
      {"NAT-PMP error", true, Fault::Error(Operation::kAddress, 3, 100), kRouterError, 3,
       "NAT-PMP: network failure"},
      {"NAT-PMP silence", true, Fault::Silence(Operation::kAddress, 100), kTimeout, 0,
       "NAT-PMP: no answer within 300 ms"},
      {"NAT-PMP router gone", true, std::nullopt, kRefused, 0,
       "NAT-PMP: the gateway does not support nat-pmp"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto& router = Start({.upnp = !c.natpmp, .natpmp = c.natpmp});
    const nat::Options options = NatOptions();
    const nat::detail::Search search{options, options.discovery,
                                     platform::Context(Clock::now() + options.discovery)};
    auto found = c.natpmp ? nat::detail::FindNatpmp(search) : nat::detail::FindUpnp(search);
    ASSERT_EQ(found.gateways.size(), 1u) << found.error.value_or("");
    nat::detail::Backend& backend = *found.gateways[0].backend;
    if (c.fault) {
      router.AddFault(*c.fault);
    } else {
      router.Stop();
    }
    auto got = backend.ExternalAddress(nat::detail::Bound{backend.Limit()});
    EXPECT_EQ(got.fault, c.kind);
    EXPECT_EQ(got.code, c.code);
    EXPECT_EQ(got.error.value_or(""), c.error);
    router.Stop();
  }
}

TEST_F(NatTest, DeleteOfAPortNeverMappedAsksForTheSameExternalPort) {
  auto& router = Start({.upnp = true});
  auto gateway = Discover();
  auto error = nat::DeletePortMapping(*gateway, "tcp", 8080).error;
  // Not granted to the agent: the router's entry is read first, and there is none.
  EXPECT_EQ(error.value_or(""), "UPnP GetSpecificPortMappingEntry: error 714 NoSuchEntryInArray");
  EXPECT_EQ(router.Requests().back().action, "GetSpecificPortMappingEntry");
  EXPECT_EQ(router.Requests().back().external_port, 8080);
}

TEST_F(NatTest, OneGatewayServesTwoThreadsAtOnce) {
  auto& router = Start({.upnp = false, .natpmp = true});
  auto gateway = Discover();
  auto work = [&](std::uint16_t port) {
    for (int i = 0; i < 20; ++i) {
      auto got = nat::AddPortMapping(*gateway, "tcp", port, "SN", 30s);
      EXPECT_EQ(got.value, port) << got.error.value_or("");
      EXPECT_TRUE(nat::DeletePortMapping(*gateway, "tcp", port).ok());
    }
  };
  std::thread other(work, 5001);
  work(4001);
  other.join();
  EXPECT_TRUE(router.Mappings().empty());
}

// A trickle sends one byte every 100 ms under a 1 MiB announced length: a time-out per
// read would never fire. "Silent" routers answer 1.5 s late, long after the deadline (so
// that their own side of the connection closes too). Each call must end by its own
// deadline, and over many calls the process must not gain a thread or a descriptor.
// Each case is a test of its own: they take seconds each and run side by side.
enum class Call { kDiscover, kAddress, kAdd, kDelete };
struct DeadlineCase {
  std::string name;
  bool natpmp;
  Fault fault;
  Call call;
  std::chrono::milliseconds limit;
};
std::vector<DeadlineCase> DeadlineCases() {
  return {
      {"trickled root description", false, Fault::Trickle(Operation::kDescription, 100, 100), Call::kDiscover,
       1000ms},
      {"silent root description", false, Fault::Slow(Operation::kDescription, 1500, 100), Call::kDiscover,
       1000ms},
      {"trickled address reply", false, Fault::Trickle(Operation::kAddress, 100, 100), Call::kAddress, 500ms},
      {"trickled add reply", false, Fault::Trickle(Operation::kAdd, 100, 100), Call::kAdd, 500ms},
      {"silent add", false, Fault::Slow(Operation::kAdd, 1500, 100), Call::kAdd, 500ms},
      {"trickled delete reply", false, Fault::Trickle(Operation::kDelete, 100, 100), Call::kDelete, 500ms},
      {"silent NAT-PMP add", true, Fault::Silence(Operation::kAdd, 100), Call::kAdd, 300ms},
  };
}
void PrintTo(const DeadlineCase& c, std::ostream* os) {
  *os << c.name;
}

class NatDeadline : public NatTest, public ::testing::WithParamInterface<DeadlineCase> {};

TEST_P(NatDeadline, ExchangesEndByTheirDeadlineWhateverTheRouterDoesAndLeaveNothingBehind) {
  const DeadlineCase& c = GetParam();
  timing.nat_discovery = 1000ms;
  auto& router = Start({.upnp = !c.natpmp, .natpmp = c.natpmp});
  std::shared_ptr<Gateway> gateway = c.call == Call::kDiscover ? nullptr : Discover();
  router.AddFault(c.fault);
  // The first call's usage is the baseline (the router's own threads are all up by then).
  Usage before{};
  for (int i = 0; i < 13; ++i) {
    if (i == 1) {
      std::this_thread::sleep_for(1600ms);  // until the router has closed its side
      before = Now();
    }
    auto begin = Clock::now();
    std::optional<std::string> error;
    switch (c.call) {
      case Call::kDiscover:
        error = nat::DiscoverGateway(NatOptions()).error;
        break;
      case Call::kAddress:
        error = nat::GetExternalAddress(*gateway).error;
        break;
      case Call::kAdd:
        error = nat::AddPortMapping(*gateway, "tcp", 4001, "SN", 30s).error;
        break;
      case Call::kDelete:
        error = nat::DeletePortMapping(*gateway, "tcp", 4001).error;
        break;
    }
    auto took = Clock::now() - begin;
    EXPECT_TRUE(error) << "call " << i;
    // An add tries one port only: no answer is not a conflict.
    EXPECT_LT(took, c.limit + 1s) << "call " << i;
  }
  EXPECT_EQ(Settled(before), before);
  std::fprintf(stderr, "%s: %d threads, %d descriptors after 12 calls\n", c.name.c_str(), Now().threads,
               Now().fds);
  gateway.reset();
  router.Stop();
}

INSTANTIATE_TEST_SUITE_P(Faults, NatDeadline, ::testing::ValuesIn(DeadlineCases()),
                         [](const ::testing::TestParamInfo<DeadlineCase>& info) {
                           std::string id = info.param.name;
                           for (char& ch : id)
                             if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           return id;
                         });

TEST_F(NatTest, KeeperRenewsEachGrantedMappingWithinItsLease) {
  // Leases of 3 s on a router that forgets them: without renewals they lapse after 3 s.
  struct Case {
    std::string name;
    bool natpmp;
    std::string action;
  } cases[] = {{"UPnP", false, "AddPortMapping"}, {"NAT-PMP", true, "Map"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto& router = Start({.upnp = !c.natpmp, .natpmp = c.natpmp});
    auto gateway = Discover();
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    for (std::uint16_t port : {4001, 5001})
      ASSERT_FALSE(nat::AddPortMapping(*gateway, "tcp", port, "SN-7", 3s).error);
    auto granted = Clock::now();
    EXPECT_TRUE(testing::NeverMissing(router, {4001, 5001}, granted + 7s));
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    // Renewals: the same ports, description and lease, one about every second per mapping.
    int renewals = 0;
    for (const auto& r : Adds()) {
      EXPECT_EQ(r.action, c.action);
      EXPECT_EQ(r.external_port, r.internal_port);
      EXPECT_EQ(r.lease, 3);
      if (!c.natpmp) {
        EXPECT_EQ(r.description, "SN-7");
      }
      ++renewals;
    }
    EXPECT_GE(renewals - 2, 2 * 5);  // 7 s at one per second, with slack for a loaded machine
    // Once deleted, a mapping is no longer renewed.
    ASSERT_TRUE(nat::DeletePortMapping(*gateway, "tcp", 4001).ok());
    router.ClearRequests();
    std::this_thread::sleep_for(2500ms);
    for (const auto& r : Adds()) EXPECT_EQ(r.internal_port, 5001);
    gateway.reset();
    router.Stop();
  }
}

TEST_F(NatTest, AFailedRenewalWritesOneLineAndIsTriedAgainOnSchedule) {
  auto& router = Start({.upnp = true});
  auto gateway = Discover();
  ASSERT_FALSE(nat::AddPortMapping(*gateway, "tcp", 4001, "SN", 3s).error);
  const std::size_t granted = router.Requests().size();
  router.AddFault(Fault::Error(Operation::kAdd, 718, 2));  // the next two renewals
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  auto begin = Clock::now();
  bool renewed = router.WaitFor(granted + 3, 10s);
  auto took = Clock::now() - begin;
  std::this_thread::sleep_for(100ms);  // the keeper has written what it writes
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(renewed);
  EXPECT_GT(took, 2500ms);  // one a second, not sooner
  const std::string line =
      "port keeper: TCP 4001 -> 4001 not renewed: UPnP AddPortMapping: error 718 ConflictInMappingEntry\n";
  EXPECT_EQ(err, line + line);
  // The third try renewed it again.
  auto table = router.Mappings();
  ASSERT_EQ(table.size(), 1u);
  EXPECT_EQ(table[0].external_port, 4001);
  std::vector<std::string> outcomes;
  for (const auto& r : Adds()) outcomes.push_back(r.outcome);
  outcomes.resize(4);
  EXPECT_EQ(outcomes, (std::vector<std::string>{"ok", "error 718", "error 718", "ok"}));
}

TEST_F(NatTest, ASlowRenewalHoldsUpNoCaller) {
  timing.nat_soap = 4s;
  auto& router = Start({.upnp = true});
  auto gateway = Discover();
  ASSERT_FALSE(nat::AddPortMapping(*gateway, "tcp", 4001, "SN", 3s).error);
  router.AddFault(Fault::Slow(Operation::kAdd, 3000));  // the renewal after 1 s
  std::this_thread::sleep_for(1300ms);                  // the renewal is under way now
  auto begin = Clock::now();
  EXPECT_FALSE(nat::GetExternalAddress(*gateway).error);
  EXPECT_FALSE(nat::AddPortMapping(*gateway, "tcp", 5001, "SN", 3s).error);
  EXPECT_LT(Clock::now() - begin, 1500ms);  // the renewal holds on for 3 s
}

}  // namespace
}  // namespace monitor
