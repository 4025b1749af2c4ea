// One life of the sim agent in real time (about 50 s): start-up, a first pass with a reboot
// order, a second pass with an OS image order, then SIGTERM. The checks are grouped by
// behaviour; they share the run because every pass costs 20 s of real time.
#include <gtest/gtest.h>

#include "e2e/sim_world.h"
#include "platform/md5.h"
#include "records/devops.h"
#include "records/nodeinfo.h"
#include "sim/server/request_log.h"
#include "state/settings.h"
#include "wire/alarm.h"

namespace monitor::e2e {
namespace {

using sim::BodyField;

const std::string kImageRef = "QmSimImage220Kq9XpL3wN5tR8vB2mC4dF6gH";
// The name is made of the soft type and version in the reply set below, joined by "-v". Change one
// of these and this path has to follow.
const std::string kImagePath = kSimRoot + "/opt/storage/download/velmor-device-os-img-1-v2.2.0";
// The sim build's bootstrap peer (CMakeLists.txt, monitor_write_sim_settings).
const std::string kBootstrap =
    "/ip4/127.0.0.1/tcp/4001/p2p/12D3KooWSimBootstrapPeer0000000000000000000000000000";

std::vector<std::string> Bodies(const std::vector<sim::RecordedRequest>& requests) {
  std::vector<std::string> out;
  for (const auto& r : requests) out.push_back(r.body);
  return out;
}

// Compares whole strings, so counting "reboot" does not take in a command that merely starts with
// that word.
std::size_t Count(const std::vector<std::string>& items, const std::string& item) {
  return static_cast<std::size_t>(std::count(items.begin(), items.end(), item));
}

// The external port the router gave for an internal port (the last successful mapping).
std::string ExternalPort(const SimWorld& world, std::int64_t internal) {
  // Stays empty when no mapping succeeded, which the test checks before it uses the ports.
  std::string port;
  // Later records overwrite earlier ones, so a renewed mapping replaces the port found first.
  for (auto& r : world.RouterRecords()) {
    auto action = r.value("action", "");
    if ((action == "AddPortMapping" || action == "AddAnyPortMapping" || action == "Map") &&
        r.value("internal_port", std::int64_t{0}) == internal && r.value("outcome", "") == "ok") {
      // The port the router chose wins; where the record has none, or 0, the requested external
      // port is the one in force.
      auto given = r.value("given_port", std::int64_t{0});
      port = std::to_string(given != 0 ? given : r.value("external_port", std::int64_t{0}));
    }
  }
  return port;
}

// SetUp drives the agent through its whole life, and the test body only examines what was
// recorded. A failed step in SetUp therefore keeps the body from running on half a record.
class AgentLife : public ::testing::Test {
 protected:
  void SetUp() override {
    // The skip returns from SetUp at once, and the test body does not run either.
    if (auto why = world.Prepare(); !why.empty()) GTEST_SKIP() << why;
    // The digest the server gives is that of the image the ipfs stand-in serves for the reference.
    auto made = Spawn(kSimRoot + "/simbin/ipfs", {"cat", kImageRef},
                      world.Env({"VELMOR_SIM_LOG=" + world.dir / "prep"}), world.dir / "image",
                      world.dir / "image.err");
    ASSERT_TRUE(made.WaitEnd(10s));
    image_md5 = platform::HashFileMd5(world.dir / "image").value;
    // An MD5 digest is 32 hex characters. Anything else means hashing failed, and the agent would
    // later be given a digest that no download can match.
    ASSERT_EQ(image_md5.size(), 32u);
    // Clears an image left at the download path, so that a file found there comes from this run's
    // own fetch.
    std::filesystem::remove(kImagePath);

    world.server.SetDevopsInfo(SimWorld::DevopsReply(1));  // first pass: reboot
    // Set before the start although only the image order asks for it, so the answer is ready
    // whenever the second pass comes.
    world.server.SetVersion(
        {200,
         R"({"code":200,"data":{"soft_type":"velmor-device-os-img-1","version":"2.2.0","url":")" + kImageRef +
             R"(","file_md5":")" + image_md5 + R"("},"message":"ok"})",
         {}});
    // One address stands in both groups on purpose: the checks expect the groups flattened in
    // order with the repeat kept.
    world.server.SetTactics(
        {200, R"({"data":[{"ip_list":["192.0.2.4","198.51.100.8"]},{"ip_list":["192.0.2.4"]}]})", {}});

    // The hard disk tool fails in every pass: its alarm and the system LED alarm show in the run.
    started = std::chrono::steady_clock::now();
    world.StartAgent({"VELMOR_SIM_FAIL=velmor-harddisk-get-id.sh"});
    ASSERT_TRUE(
        testing::Eventually([&] { return world.Stderr().find("初始化程序成功") != std::string::npos; }, 30s));
    // Taken when polling sees the banner, so it can be slightly late but not early, which suits
    // the lower bound checked on it.
    settled_after = std::chrono::steady_clock::now() - started;

    // The allow-list request ends a pass; the order changes between the passes.
    ASSERT_TRUE(world.server.WaitFor("/api/cloud/v1/customNodeTactics", 1, 60s)) << world.Stderr();
    // Has to happen after the first pass has read its order and before the second one asks, so
    // each order is seen by one pass only.
    world.server.SetDevopsInfo(SimWorld::DevopsReply(3));
    ASSERT_TRUE(world.server.WaitFor("/api/cloud/v1/customNodeTactics", 2, 60s)) << world.Stderr();
    // The request opens the allow-list step; the accept script closes it.
    ASSERT_TRUE(testing::Eventually([&] { return world.CallsOf("iptables_accept.sh").size() == 2; }, 20s));
    // Taken before the signal, so the time the shutdown needs does not raise the number of LED
    // runs expected.
    ran_for = std::chrono::steady_clock::now() - started;

    world.agent.Signal(SIGTERM);
    // Once the process has ended, its output and call records no longer grow, and the test can
    // read them without waiting.
    ASSERT_TRUE(world.agent.WaitEnd(20s));
  }

  SimWorld world;
  std::string image_md5;
  std::chrono::steady_clock::time_point started;
  std::chrono::steady_clock::duration settled_after{}, ran_for{};
};

TEST_F(AgentLife, LivesThroughStartUpTwoPassesTwoOrdersAndSigterm) {
  const std::string err = world.Stderr();
  const std::string out = world.Stdout();
  const auto calls = world.Calls();

  {
    SCOPED_TRACE("start-up banners, in order, the settle wait before them");
    // A search backwards from position 0 can match only at the start, so this demands that the
    // line be the very first output.
    EXPECT_EQ(err.rfind("开始初始化程序.....\n", 0), 0u) << err;
    std::vector<std::string> in_order = {
        "****************初始化程序成功********************\n",
        "****************版本号：******************** velmor-monitor-v" + settings.version + " " +
            settings.release_date + "\n",
        "启动时间：============>>> ",
        "**************signal.Notify**********\n",
        "----------执行成功-----------> ",
    };
    // The search position moves past a line only when it was found. One missing line is thus
    // reported alone and does not make the following ones fail as well.
    std::size_t at = 0;
    for (const auto& line : in_order) {
      auto found = err.find(line, at);
      EXPECT_NE(found, std::string::npos) << "missing or out of order: " << line;
      if (found != std::string::npos) at = found + line.size();
    }
    // The newline in front ties the match to the start of a line.
    const std::string time_head = "\n启动时间：============>>> ";
    auto time_at = err.find(time_head);
    ASSERT_NE(time_at, std::string::npos);
    // Twenty characters: the 19 of the date and time plus the newline, which shows that nothing
    // follows the time on its line.
    EXPECT_TRUE(Shaped(err.substr(time_at + time_head.size(), 20), "9999-99-99 99:99:99\n"))
        << err.substr(time_at, 60);
    // The second of slack allows for clock and polling differences around the wait.
    EXPECT_GE(settled_after, 9s);  // 10 s after the network answered
  }

  {
    SCOPED_TRACE("the first pass reports the end of the start-up outage, once");
    auto alarms = Bodies(world.server.RequestsTo("/api/v1/alarm_info"));
    EXPECT_EQ(Count(alarms, wire::AlarmBody("network_status_check", "connect network is failed", kSerial,
                                            "network connect")),
              1u);
    // The failing hard disk tool, once per pass, and the cross-check it spoils.
    EXPECT_EQ(Count(alarms,
                    wire::AlarmBody("cmd.Run() failed with \n: ", "exit status 1", kSerial, "exit status 1")),
              2u);
    EXPECT_EQ(Count(alarms, wire::AlarmBody("Hard disk serial number error",
                                            "Hard drive serial number does not exist", kSerial,
                                            "Hard drive serial number")),
              2u);
    // One network alarm, two of the failing tool and two of the cross-check make five, so no other
    // alarm was sent.
    EXPECT_EQ(alarms.size(), 5u) << ::testing::PrintToString(alarms);
    EXPECT_NE(out.find("========devops.Datas.Hard_Ser_Num(WD-WCC4E5HF2NL7)!=HardNumId()======>>>\n"),
              std::string::npos);
  }

  const std::string ssh = ExternalPort(world, 2222), swarm = ExternalPort(world, 4001),
                    api = ExternalPort(world, 5001);
  // The ports go into the expected bodies below, and converting an empty string to a number would
  // throw there.
  ASSERT_FALSE(ssh.empty() || swarm.empty() || api.empty()) << testing::ReadFile(world.dir / "router.jsonl");

  {
    SCOPED_TRACE("facility update bodies as the server received them");
    auto facility = Bodies(world.server.RequestsTo("/api/v1/facility/update"));
    const std::vector<std::string> cpu{"45", "46"}, hdd{"38"}, board{"41", "42", "40", "43"};
    // Gives the first body that fits, or an empty string when there is none; the comparison with
    // the full expected body then fails and shows the gap.
    auto find = [&](auto pred) {
      for (const auto& body : facility)
        if (pred(body)) return body;
      return std::string();
    };

    auto first = find([](const std::string& b) { return BodyField(b, "force_execute") == "2"; });
    DevOps startup;
    startup.SystemVersion = {"2.1.3", "2.1.2"};
    startup.ForceExecute = 2;
    // The time differs in every run, so it is copied from the body itself. The comparison then
    // covers the other fields, and the shape check after it covers the time.
    startup.ExecuteTime = BodyField(first, "execute_time");
    startup.CpuTemperatureList = cpu;
    startup.HdiskTemperatureList = hdd;
    startup.BoardTemperatureList = board;
    EXPECT_EQ(first, records::FacilityBody(kSerial, startup));
    EXPECT_TRUE(Shaped(startup.ExecuteTime, "9999-99-99 99:99:99")) << startup.ExecuteTime;

    DevOps mapped;
    mapped.SshPort = std::stoll(ssh);
    mapped.ForceExecute = 1;
    mapped.SystemVersion = {"2.1.3", "2.1.2"};
    mapped.CpuTemperatureList = cpu;
    mapped.HdiskTemperatureList = hdd;
    mapped.BoardTemperatureList = board;
    // At least one rather than exactly one, as the same body may be sent again.
    EXPECT_GE(Count(facility, records::FacilityBody(kSerial, mapped)), 1u);

    // The status task's update: the tools' figures; load, daemon memory and CPU are live.
    auto status = find([](const std::string& b) { return !BodyField(b, "lan_ip").empty(); });
    DevOps full;
    full.SystemVersion = {"2.1.3", "2.1.2"};
    full.LanIp = "192.168.1.23";
    full.InternetIp = kExternalIp;
    full.SystemLoad = {BodyField(status, "five_minutes_system_load"),
                       BodyField(status, "ten_minutes_system_load"),
                       BodyField(status, "quarter_minutes_system_load")};
    // The tools report KiB and the body carries MiB, cut to whole numbers: 4046848 / 1024 is 3952
    // and 1234567 / 1024 is 1205, not 1206.
    full.Memory.Total = 4046848 / 1024;
    full.Memory.Used = 1234567 / 1024;
    full.Memory.Used2 = 640988 / 1024;
    full.IPFSMemory = {BodyField(status, "VmHWM"), BodyField(status, "VmRSS")};
    full.IpfsCpu.IPFSCpuOccRate = BodyField(status, "IPFSCpuOccRate");
    // Cut in the same way: 3752613 / 1024 gives 3664 and 812345 / 1024 gives 793.
    full.EquipmentTotalCap = 3752613 / 1024;
    full.EquipmentUsedCap = 812345 / 1024;
    full.UpdatedTime = BodyField(status, "updated_time");
    full.CpuTemperatureList = cpu;
    full.HdiskTemperatureList = hdd;
    full.BoardTemperatureList = board;
    // The live figures were copied from this body, so the comparison proves the fixed ones and the
    // layout. The shape checks below are what tests the live ones.
    EXPECT_EQ(status, records::FacilityBody(kSerial, full));
    EXPECT_TRUE(Shaped(full.SystemLoad.FiveMinutesSystemLoad, "#.99"))
        << full.SystemLoad.FiveMinutesSystemLoad;
    // The daemon stand-in holds tens of MiB: a zero means the wrong process was read.
    for (const auto& figure : {full.IPFSMemory.VmHWM, full.IPFSMemory.VmRSS})
      EXPECT_TRUE(Shaped(figure, "#MB") && figure[0] != '0') << figure;
    EXPECT_TRUE(Shaped(full.IpfsCpu.IPFSCpuOccRate, "#.9")) << full.IpfsCpu.IPFSCpuOccRate;
  }

  {
    SCOPED_TRACE("node info bodies: the ports after mapping, the address from the status task");
    auto node = Bodies(world.server.RequestsTo("/api/cloud/v1/up_node_info"));
    // The gateway port is expected to be empty even though port 8080 is among the mappings deleted
    // at the end.
    const NodePorts reported{.ssh_port = ssh, .swarm_port = swarm, .api_port = api, .gateway_port = ""};
    records::NodeInfo ports{.ports = reported, .peer_id = kPeerId, .ip = kExternalIp, .Flag = 1};
    records::NodeInfo address{.ports = reported,
                              .peer_id = kPeerId,
                              .ip = kExternalIp,
                              .address1 = kExternalIp,
                              .address2 = "",
                              .router_ip = kExternalIp,
                              .Flag = 0};
    auto port_body = records::NodeInfoBody(ports), address_body = records::NodeInfoBody(address);
    EXPECT_GE(Count(node, port_body), 1u);
    EXPECT_EQ(Count(node, address_body), 2u);  // one address held by the server: sent in every pass
    // The two kinds together must account for every request, so a body with a half-filled port or
    // address set would show here.
    EXPECT_EQ(Count(node, port_body) + Count(node, address_body), node.size())
        << ::testing::PrintToString(node);
  }

  {
    SCOPED_TRACE("LED commands: none in start-up, then one sys and one net command per run");
    auto manage = std::find(calls.begin(), calls.end(), "manage -clr -s");
    auto first_led = std::find_if(calls.begin(), calls.end(),
                                  [](const std::string& c) { return c.rfind("velmor-gpio-set.sh", 0) == 0; });
    // If the manage command never ran, its search returns the end of the list, which is not before
    // any LED command, so the check fails then too.
    EXPECT_LT(manage, first_led);
    auto leds = world.CallsOf("velmor-gpio-set.sh ");
    auto light_time = std::chrono::duration_cast<std::chrono::seconds>(ran_for - settled_after).count();
    // Each run gives two commands, with two runs allowed for the edges. After 40 s that is 40 / 3
    // = 13 runs, less 2, so at least 22 commands.
    ASSERT_GE(static_cast<long>(leds.size()), 2 * (light_time / 3 - 2));  // a run every 3 s
    bool alarm_shown = false;
    // Steps through pairs of a sys and a net command. A last sys command whose partner was cut off
    // by the signal is left out.
    for (std::size_t i = 0; i + 1 < leds.size(); i += 2) {
      std::size_t run = i / 2;
      // The blink: 0 at every other run; 1, or 2 while the system alarm is asked for, between.
      if (run % 2 == 0) {
        EXPECT_EQ(leds[i], "velmor-gpio-set.sh --sys 0") << "run " << run;
      } else {
        EXPECT_TRUE(leds[i] == "velmor-gpio-set.sh --sys 1" || leds[i] == "velmor-gpio-set.sh --sys 2")
            << leds[i];
      }
      // The failing hard disk tool asks for the system alarm, so value 2 has to appear at least
      // once, though not in a fixed run.
      alarm_shown = alarm_shown || leds[i] == "velmor-gpio-set.sh --sys 2";
      EXPECT_EQ(leds[i + 1].rfind("velmor-gpio-set.sh --net ", 0), 0u) << leds[i + 1];
      // The entry before this pair is the net command of the previous run. A lit net light must go
      // out in the next one; after a 0 either value is accepted.
      if (i >= 2 && leds[i - 1] == "velmor-gpio-set.sh --net 1") {
        EXPECT_EQ(leds[i + 1], "velmor-gpio-set.sh --net 0") << "run " << run;
      }
    }
    EXPECT_TRUE(alarm_shown);
  }

  {
    SCOPED_TRACE("allow-list: init once, then flush, the addresses in order, accept, in each pass");
    std::vector<std::string> firewall;
    // The outer loop goes over the calls, so the filtered list keeps the order in which the tools
    // ran, whichever tool each one was.
    for (const auto& c : calls)
      for (std::string tool : {"iptables_ip_init.sh", "flush_cnip.sh", "ipset_add.sh", "iptables_accept.sh"})
        if (c.rfind(tool, 0) == 0) firewall.push_back(c);
    std::vector<std::string> pass = {"flush_cnip.sh", "ipset_add.sh 192.0.2.4", "ipset_add.sh 198.51.100.8",
                                     "ipset_add.sh 192.0.2.4", "iptables_accept.sh"};
    std::vector<std::string> expected = {"iptables_ip_init.sh"};
    expected.insert(expected.end(), pass.begin(), pass.end());
    expected.insert(expected.end(), pass.begin(), pass.end());
    // Comparing the whole list also proves that the init script did not run again in the second
    // pass and that no address was added after accept.
    EXPECT_EQ(firewall, expected);
    EXPECT_NE(out.find("Execute Shell:" + kTools +
                       "iptables_ip_init.sh  finished with output:\nipset cnip created, drop rule for port "
                       "5001 in place\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("..............[192.0.2.4 198.51.100.8 192.0.2.4]\n"), std::string::npos) << out;
    EXPECT_NE(out.find("Execute Shell:" + kTools +
                       "iptables_accept.sh  finished with output:\naccept rule applied for 3 addresses\n"),
              std::string::npos)
        << out;
    EXPECT_NE(err.find("________IP_______ 198.51.100.8\n"), std::string::npos);
  }

  {
    SCOPED_TRACE("the reboot order of the first pass: reboot run once");
    EXPECT_EQ(Count(calls, "reboot"), 1u);
  }

  {
    SCOPED_TRACE("the OS image order of the second pass: version, connect, fetch, digests, update script");
    auto versions = world.server.RequestsTo("/api/v1/check_version/");
    // Stops here on any other count, because the first entry is read below.
    ASSERT_EQ(versions.size(), 1u);
    EXPECT_EQ(versions[0].path, "/api/v1/check_version/velmor-device-os-img-1");
    EXPECT_FALSE(versions[0].HasHeader("Content-Type"));
    const std::string get = "ipfs get " + kImageRef + " -o " + kImagePath + " --timeout=60s";
    std::vector<std::string> image_calls;
    // Keeps only the calls that belong to the image order; other ipfs commands are left out, as
    // they would break the exact comparison.
    for (const auto& c : calls)
      if (c.rfind("ipfs swarm", 0) == 0 || c.rfind("ipfs get", 0) == 0 ||
          c.rfind("velmor-system-update.sh", 0) == 0)
        image_calls.push_back(c);
    EXPECT_EQ(image_calls, (std::vector<std::string>{"ipfs swarm connect " + kBootstrap, get,
                                                     "velmor-system-update.sh -path " + kImagePath}));
    EXPECT_NE(err.find(".............IPFS GET ............. " + get + "\n"), std::string::npos);
    // Both digests print the same value because the agent downloads the image that SetUp hashed,
    // and the update script is expected only after this match.
    EXPECT_NE(out.find("download_md5===============>>>" + image_md5 +
                       "<<-----------file_md5===============>>>" + image_md5 + "<<-----------"),
              std::string::npos)
        << out;
    // Unlike the body sent after port mapping, this one has no system version and no SSH port,
    // which is how the two are told apart although both carry ForceExecute 1.
    DevOps fetched;
    fetched.ForceExecute = 1;
    fetched.CpuTemperatureList = {"45", "46"};
    fetched.HdiskTemperatureList = {"38"};
    fetched.BoardTemperatureList = {"41", "42", "40", "43"};
    EXPECT_EQ(Count(Bodies(world.server.RequestsTo("/api/v1/facility/update")),
                    records::FacilityBody(kSerial, fetched)),
              1u);
  }

  {
    SCOPED_TRACE("SIGTERM: its line, the four deletions in order, exit status 0");
    // The status is dereferenced below, so it has to be present.
    ASSERT_TRUE(world.agent.status.has_value());
    // The exit code has a meaning only for a process that ended by itself. Death by the signal
    // would fail the first half.
    EXPECT_TRUE(WIFEXITED(*world.agent.status) && WEXITSTATUS(*world.agent.status) == 0)
        << *world.agent.status;
    // The two hex values in the line vary from run to run, so only its shape is compared; a
    // failure prints the last 400 characters of stderr.
    EXPECT_EQ(LinesShaped(err, "**************signal.Notify1=======>>> (0x%,0x%)"), 1u)
        << err.substr(err.size() > 400 ? err.size() - 400 : 0);
    // The list is compared as a whole, so a missing, repeated or reordered deletion fails.
    EXPECT_EQ(world.DeletedPorts(), (std::vector<std::int64_t>{2222, 4001, 5001, 8080}))
        << testing::ReadFile(world.dir / "router.jsonl");
  }
}

}  // namespace
}  // namespace monitor::e2e
