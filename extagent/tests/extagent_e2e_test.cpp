// extagent end to end: dpiagent, the example extension agent and a second test
// agent, net-snmp's tools and snmptrapd, over TCP and over shared memory.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "agent/tests/agent_harness.h"
#include "extagent/snmp_ext_api.h"
#include "platform/registry.h"
#include "transport/ipc/tests/ipc_test_util.h"

namespace {

using namespace agenttest;

const char* const CONFIG =
    "rocommunity public 127.0.0.1\n"
    "rwcommunity private 127.0.0.1\n";
// Both subtrees are written without a leading dot. The tools print numeric names with one, so the
// checks below put "." in front.
const std::string HOST = "1.3.6.1.4.1.38451.6.20";
const std::string B = "1.3.6.1.4.1.38451.6.97";

// The parameter selects the transport: true for shared memory, false for TCP.
class ExtagentEndToEnd : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        // This comes before any process is started, so that they all work in the test's own set of
        // IPC objects, which TearDown removes.
        ipctest::use_private_namespace();
        ::setenv("ZEL_REGISTRY", dir_.file("registry.reg").c_str(), 1);
        const std::pair<const char*, const char*> agents[] = {{"1", ZEL_HOSTINFO_SO}, {"2", ZEL_TEST_AGENT_B_SO}};
        // Each value of the agents key names a second key relative to HKEY_LOCAL_MACHINE: value
        // "1" holds SOFTWARE\ZEL\E2E1. Writing the Pathname there needs the root in front.
        for (const auto& [n, path] : agents) {
            const std::string key = std::string("SOFTWARE\\ZEL\\E2E") + n;
            reg_set_string(EXT_AGENTS_KEY, n, key);
            reg_set_string("HKEY_LOCAL_MACHINE\\" + key, "Pathname", path);
        }
    }
    void TearDown() override { ipctest::remove_all_objects(); }
    agenttest::temp_dir dir_;   // (platform/tests/test_util.h has a temp_dir too)
};

TEST_P(ExtagentEndToEnd, WalkSetAndTrapThroughDpiagent) {
    const bool shm = GetParam();
    const int trap_port = free_port();
    const std::string sink = "udp:127.0.0.1:" + std::to_string(trap_port);
    dir_.write("snmptrapd.conf", "authCommunity log public\n");
    process trapd;
    // With -On and no MIBs loaded, snmptrapd logs names as plain numbers, which the searches in
    // its log rely on.
    ASSERT_TRUE(trapd.start({"/usr/sbin/snmptrapd", "-f", "-Lo", "-C", "-c", dir_.file("snmptrapd.conf"), "-n",
                             "-On", "-p", dir_.file("trapd.pid"), sink},
                            {"SNMP_PERSISTENT_DIR=" + dir_.path, "MIBS=", "MIBDIRS=" + dir_.path},
                            dir_.file("trapd.log")));
    // The receiver must be up before the agent starts, since a trap sent over UDP to a closed port
    // is lost.
    ASSERT_TRUE(wait_for_text(dir_.file("trapd.log"), "NET-SNMP version")) << read_file(dir_.file("trapd.log"));
    agent ag;
    std::vector<std::string> extra;
    if (shm) extra.push_back("-shm");
    ASSERT_TRUE(ag.start(std::string(CONFIG) + "trap2sink " + sink + " public\n", extra)) << ag.log();

    process ext;
    std::vector<std::string> argv = {bin("extagent"), "-h", "127.0.0.1"};
    if (shm) argv.push_back("-shm");
    // SNMP_PORT leads extagent to this test's agent instead of one on the standard port.
    ASSERT_TRUE(ext.start(argv, {"SNMP_PORT=" + std::to_string(ag.snmp_port), "ZEL_HOSTINFO_INTERVAL=1"},
                          dir_.file("extagent.log")));
    ASSERT_TRUE(wait_for_text(ag.proc.log, "DPI Extension subAgent", 20)) << ag.log();
    run_result walk;
    // Registration goes on while the walks run. The last walk is kept, so if a subtree never shows
    // up the checks below fail and print what was there.
    for (int i = 0; i < 100; ++i) {   // until both subtrees are registered
        walk = ag.snmp("snmpwalk", {"-v2c", "-c", "public"}, {"1.3.6.1.4.1.38451.6"});
        if (walk.out.find("." + B + ".1.0") != std::string::npos &&
            walk.out.find("." + HOST + ".5.0") != std::string::npos)
            break;
    }
    EXPECT_NE(walk.out.find("." + HOST + ".2.1.2.3 = STRING: \"15 min\""), std::string::npos) << walk.out;
    EXPECT_NE(walk.out.find("." + HOST + ".5.0 = INTEGER: 400"), std::string::npos) << walk.out;
    EXPECT_NE(walk.out.find("." + B + ".1.0 = STRING: \"agent b\""), std::string::npos) << walk.out;
    EXPECT_NE(walk.out.find("." + HOST + ".1.0 = Timeticks:"), std::string::npos) << walk.out;

    if (shm) {   // dpiping reaches the same agent through queue 1
        const run_result ping = run_tool({bin("dpiping"), "--shm", "-t", "10"}, dir_.path);
        EXPECT_EQ(ping.status, 0) << ping.out;
        EXPECT_NE(ping.out.find("connected to shared-memory queue 1"), std::string::npos) << ping.out;
    }

    // The writable scalar: a threshold of 0 is crossed at the next check, so a trap follows.
    run_result set = ag.snmp("snmpset", {"-v2c", "-c", "private"}, {HOST + ".5.0", "i", "0"});
    // snmpset prints the value from the agent's response, so this shows that the SET was accepted
    // all the way through.
    EXPECT_NE(set.out.find("." + HOST + ".5.0 = INTEGER: 0"), std::string::npos) << set.out;
    run_result ro = ag.snmp("snmpset", {"-v2c", "-c", "private"}, {HOST + ".3.0", "u", "1"});
    EXPECT_EQ(ro.out.find("= Gauge32: 1"), std::string::npos) << ro.out;   // read-only
    // In SNMPv2 form an enterprise-specific trap is named by its enterprise, a 0 and its specific
    // number, so trap 1 of HOST ends in ".0.1".
    ASSERT_TRUE(wait_for_text(dir_.file("trapd.log"), "." + HOST + ".0.1", 30)) << read_file(dir_.file("trapd.log"));
    const std::string log = read_file(dir_.file("trapd.log"));
    EXPECT_NE(log.find("." + HOST + ".5.0 = INTEGER: 0"), std::string::npos) << log;

    // extagent is stopped while the agent is still running, so its exit code 0 stands for an
    // ordinary end and not for a lost connection.
    EXPECT_EQ(ext.stop(), 0) << read_file(dir_.file("extagent.log"));
    ag.proc.stop();
    trapd.stop();
    EXPECT_TRUE(ipctest::objects(".private.").empty());
}

// The flag becomes a readable suffix, so the TCP run is named
// Transports/ExtagentEndToEnd.WalkSetAndTrapThroughDpiagent/tcp.
INSTANTIATE_TEST_SUITE_P(Transports, ExtagentEndToEnd, ::testing::Values(false, true),
                         [](const auto& i) { return i.param ? "shm" : "tcp"; });

}  // namespace
