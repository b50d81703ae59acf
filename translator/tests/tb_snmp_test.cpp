// The whole stack: Kavel with the example MIF files, dpiagent, Torbin, and
// net-snmp's snmpget / snmpgetnext / snmpwalk / snmpset and snmptrapd against
// it, all on loopback in the test's own network namespace.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "agent/tests/agent_harness.h"
#include "translator/tests/tb_stack.h"

using namespace tbtest;
using agenttest::process;
using agenttest::read_file;
using agenttest::wait_for_text;

namespace {

// These OIDs carry no leading dot, while the tools run with -On and print one, so the expected
// strings below put "." in front.
const std::string OWN = "1.3.6.1.4.1.38451.5.11.1.1";
const std::string SOFT = "1.3.6.1.4.1.38451.5.11.2";
const std::string DISKS = "1.3.6.1.4.1.38451.5.11.4";
const std::string SENSOR = "1.3.6.1.4.1.38451.5.11.5";

// Each test gets its own running stack. Members are destroyed in reverse order, so `stack`,
// declared first, removes the shared directory only after the `trapd` and `agent` objects are
// gone.
class TorbinSnmp : public ::testing::Test {
protected:
    // Starts the receiver before the senders: snmptrapd, dpiagent, Kavel, then Torbin. Traps
    // travel over UDP and are not repeated, so a receiver started later would miss the start trap.
    // A failed ASSERT here skips the test body, but TearDown still runs.
    void SetUp() override {
        ASSERT_TRUE(stack.ok);
        work = stack.dir.root.string();
        fs::create_directories(work + "/client/cert_indexes");
        trap_port = agenttest::free_port();
        snmp_port = agenttest::free_port();
        // snmptrapd logs only communities it is authorized for, so "public" must match the
        // trap2sink line in start_agent(). The temporary stream closes at the end of the
        // statement, which puts the text on disk before the daemon reads it.
        std::ofstream(work + "/snmptrapd.conf") << "authCommunity log public\n";
        ASSERT_TRUE(trapd.start({"/usr/sbin/snmptrapd", "-f", "-Lo", "-C", "-c", work + "/snmptrapd.conf", "-n",
                                 "-On", "-p", work + "/trapd.pid", "udp:127.0.0.1:" + std::to_string(trap_port)},
                                {"SNMP_PERSISTENT_DIR=" + work + "/trapd", "MIBS=", "MIBDIRS=" + work},
                                work + "/trapd.log"));
        ASSERT_TRUE(wait_for_text(work + "/trapd.log", "NET-SNMP version")) << read_file(work + "/trapd.log");
        ASSERT_TRUE(start_agent());
        ASSERT_TRUE(stack.start_kavel()) << stack.output("kavel");
        torbin = stack.start_torbin(static_cast<std::uint16_t>(snmp_port));
        // A STRING answer for component 1 needs Kavel, Torbin and the agent all connected, so this
        // one poll shows that the whole chain is ready.
        ASSERT_TRUE(kavel_harness::eventually([&] { return get(OWN + ".1.1.8.1").find("STRING") != std::string::npos; }, 60))
            << stack.output("torbin") << read_file(work + "/agent.log");
        // Ids are looked up by name, so the tests do not depend on the numbers Kavel gives out; 0
        // means the name was not listed.
        soft = stack.component_id("Installed Software");
        disks = stack.component_id("Disk Subsystem");
    }
    // Torbin goes first, while its agent is still up. If SetUp failed before starting it, `torbin`
    // is still -1 and stop() returns at once. Kavel is left to the Stack destructor, which kills
    // what remains in `running`.
    void TearDown() override {
        stack.stop(torbin);
        agent.stop();
        trapd.stop();
    }

    // dpiagent on the test's SNMP port (kept over restarts), DPI on any free port.
    bool start_agent() {
        // The two communities separate reading from writing: get() and next() use "public", set()
        // needs "private".
        std::ofstream(work + "/agent.conf") << "rocommunity public 127.0.0.1\nrwcommunity private 127.0.0.1\n"
                                            << "trap2sink udp:127.0.0.1:" << trap_port << " public\n";
        // The log may already hold the port line of an earlier run. Searching from the old size
        // makes a restart wait for the new agent's line.
        const std::size_t before = read_file(work + "/agent.log").size();
        if (!agent.start({agenttest::bin("dpiagent"), "--state-dir", work + "/agent-state", "-d", "1", "-c",
                          work + "/agent.conf"},
                         {"SNMP_PORT=" + std::to_string(snmp_port)}, work + "/agent.log"))
            return false;
        return kavel_harness::eventually(
            [&] { return read_file(work + "/agent.log").find("DPI on TCP port ", before) != std::string::npos; }, 20);
    }

    // `opts` follow -On, so an output option given there, such as -OS, overrides it. `oids` go
    // last, after the agent's address; for snmpset they are OID, type and value in turn.
    agenttest::run_result tool(const std::string& name, std::vector<std::string> opts, const std::vector<std::string>& oids) {
        std::vector<std::string> argv = {"/usr/bin/" + name, "-On", "-t", "5", "-r", "1"};
        argv.insert(argv.end(), opts.begin(), opts.end());
        argv.push_back("udp:127.0.0.1:" + std::to_string(snmp_port));
        argv.insert(argv.end(), oids.begin(), oids.end());
        return agenttest::run_tool(argv, work, 120);
    }
    std::string get(const std::string& oid) { return tool("snmpget", {"-v2c", "-c", "public"}, {oid}).out; }
    std::string next(const std::string& oid) { return tool("snmpgetnext", {"-v2c", "-c", "public"}, {oid}).out; }
    // `type` is snmpset's type letter: s string, i integer, x hex octets, t timeticks.
    std::string set(const std::string& oid, const std::string& type, const std::string& value) {
        return tool("snmpset", {"-v2c", "-c", "private"}, {oid, type, value}).out;
    }
    std::string s(std::uint32_t v) { return std::to_string(v); }

    Stack stack;
    std::string work;
    int trap_port = 0, snmp_port = 0;
    process trapd, agent;
    pid_t torbin = -1;
    std::uint32_t soft = 0, disks = 0;
};

// Compares two routes to the same data: the SNMP walk through Torbin and the dmi tool's listing.
TEST_F(TorbinSnmp, WalkOfTheOwnSubtreeListsWhatDmiComponentsLists) {
    const std::string walk = tool("snmpwalk", {"-v2c", "-c", "public"}, {OWN}).out;
    const run_result listing = stack.dmi({"components"});
    std::istringstream in(listing.out);
    std::string line;
    std::getline(in, line);   // heading
    int comps = 0;
    while (std::getline(in, line)) {
        const std::uint32_t id = static_cast<std::uint32_t>(std::strtoul(line.c_str(), nullptr, 10));
        // The name starts at offset 7, after the id; a shorter line would make substr throw.
        std::string name = line.substr(7);
        // Cuts the trailing blanks and number column, so "Installed Software   4" becomes
        // "Installed Software". A component name that itself ends in a digit would be cut too.
        name = name.substr(0, name.find_last_not_of(" 0123456789") + 1);
        ++comps;
        // The closing newline makes the match exact: without it, id 1 would also match a value of
        // 12.
        EXPECT_NE(walk.find("." + OWN + ".1.1.7." + s(id) + " = INTEGER: " + s(id) + "\n"), std::string::npos) << walk;
        EXPECT_NE(walk.find("." + OWN + ".1.1.8." + s(id) + " = STRING: \"" + name + "\"\n"), std::string::npos)
            << name << "\n" << walk;
    }
    // Nine columns with one output line each, so 5 components must give 45 lines; a surplus row
    // fails as well as a missing one.
    EXPECT_EQ(agenttest::count_of(walk, "\n"), 9 * comps) << walk;

    // With the MIB module the columns have names.
    const std::string named = tool("snmpget", {"-v2c", "-c", "public", "-OS", "-m", "ZEL-DMI-MIB", "-M", "+" + source_dir() + "/mibs"},
                                   {OWN + ".1.1.8." + s(soft)}).out;
    EXPECT_NE(named.find("ZEL-DMI-MIB::zelDmiComponentName." + s(soft) + " = STRING: Installed Software"), std::string::npos)
        << named;
}

TEST_F(TorbinSnmp, PrometheusExporterTurnsTheComponentTableIntoMetrics) {
    const int web = agenttest::free_port(true);
    process exporter;
    ASSERT_TRUE(exporter.start({"/usr/bin/prometheus-snmp-exporter", "--config.file=" + source_dir() + "/examples/prometheus/snmp.yml",
                                "--web.listen-address=127.0.0.1:" + std::to_string(web)},
                               {}, work + "/exporter.log"));
    const std::string url = "http://127.0.0.1:" + std::to_string(web) + "/snmp?module=zel_dmi&target=127.0.0.1:" + std::to_string(snmp_port);
    agenttest::run_result r;
    // With -f curl also fails on an HTTP error, so the loop retries both while the exporter is not
    // yet listening and while its scrape fails. `r` keeps the last answer for the checks below.
    ASSERT_TRUE(kavel_harness::eventually([&] {
        r = agenttest::run_tool({"/usr/bin/curl", "-sf", url}, work, 30);
        return r.status == 0;
    }, 30)) << read_file(work + "/exporter.log");
    const std::string c = s(soft);
    EXPECT_NE(r.out.find("zel_dmi_component_id{component=\"" + c + "\"} " + c), std::string::npos) << r.out;
    bool info = false;
    std::istringstream lines(r.out);
    // Labels are searched one by one, so their order does not matter. The prefix test must stay
    // first: on an empty line size() - 2 would wrap and substr would throw.
    for (std::string l; std::getline(lines, l);)
        info |= l.rfind("zel_dmi_component_info{", 0) == 0 && l.find("component=\"" + c + "\"") != std::string::npos &&
                l.find("name=\"Installed Software\"") != std::string::npos && l.substr(l.size() - 2) == " 1";
    EXPECT_TRUE(info) << r.out;
    EXPECT_NE(r.out.find("manufacturer=\"Example Distribution\""), std::string::npos) << r.out;
    exporter.stop();
}

TEST_F(TorbinSnmp, GetsOfNamesIntegersAndTableCells) {
    EXPECT_NE(get(OWN + ".1.1.8." + s(soft)).find("STRING: \"Installed Software\""), std::string::npos);
    EXPECT_NE(get(SOFT + ".1.3.1.2." + s(soft)).find("Hex-STRING: 00 00 01 00 00 00 00 00"), std::string::npos)
        << get(SOFT + ".1.3.1.2." + s(soft));
    EXPECT_NE(get(SOFT + ".1.2.1.2." + s(soft) + ".3.122.115.104").find("STRING: \"5.9\""), std::string::npos);
    EXPECT_NE(get(DISKS + ".1.2.1.2." + s(disks) + ".1").find("STRING: \"EXD-2000\""), std::string::npos);
    // Index 1.65 is the one-letter key "A", which has no row, though the column exists.
    EXPECT_NE(get(SOFT + ".1.2.1.2." + s(soft) + ".1.65").find("No Such Instance"), std::string::npos);
}

TEST_F(TorbinSnmp, GetNextCrossesBoundariesToTheEndOfTheView) {
    const std::string c = s(soft);
    struct Case {
        std::string from, to;
    };
    // The length prefix sorts first, so "ed" (2.101.100) comes before "bash" (4.98.97.115.104).
    // Hence "bash" ends a column and the next one starts at "ed".
    const Case cases[] = {
        {SOFT + ".1.2.1.1." + c + ".4.98.97.115.104", SOFT + ".1.2.1.2." + c + ".2.101.100"},   // row -> attribute
        {SOFT + ".1.2.1.3." + c + ".4.98.97.115.104", SOFT + ".1.3.1.1." + c},                  // group
        {OWN + ".1.1.8", OWN + ".1.1.8.1"},                                                       // column
    };
    for (const auto& k : cases) EXPECT_NE(next(k.from).find("." + k.to + " = "), std::string::npos) << k.from << "\n" << next(k.from);
    // After the last object of the last subtree: the end of the MIB view.
    const std::string end = next(SENSOR + ".9");
    // The agent may serve objects of its own beyond this subtree, so any answer outside SENSOR is
    // accepted too.
    EXPECT_TRUE(end.find("No more variables") != std::string::npos || end.find(SENSOR) == std::string::npos) << end;
}

TEST_F(TorbinSnmp, SetWritesThroughAndMapsFaults) {
    const std::string c = s(soft);
    const std::string ok = set(SOFT + ".1.3.1.1." + c, "s", "noc@example.org");
    EXPECT_NE(ok.find("STRING: \"noc@example.org\""), std::string::npos) << ok;
    // The SET reply may merely echo the request; reading group 3, attribute 1 through dmi shows
    // that the value reached Kavel.
    EXPECT_EQ(stack.dmi({"get", c, "3", "1"}).out, "noc@example.org\n");
    EXPECT_NE(set(SOFT + ".1.3.1.3." + c, "i", "5").find("notWritable"), std::string::npos)
        << set(SOFT + ".1.3.1.3." + c, "i", "5");
    // Fourteen hex digits are 7 octets, one short of the 8 that a GET of this attribute returns.
    EXPECT_NE(set(SOFT + ".1.3.1.2." + c, "x", "00000000000030").find("wrongLength"), std::string::npos)
        << set(SOFT + ".1.3.1.2." + c, "x", "00000000000030");
    // The same attribute took a string above, so here only the type is wrong.
    EXPECT_NE(set(SOFT + ".1.3.1.1." + c, "t", "100").find("genErr"), std::string::npos)
        << set(SOFT + ".1.3.1.1." + c, "t", "100");
}

TEST_F(TorbinSnmp, TrapsForStartInstallDeleteAndComponentEvents) {
    const std::string log = work + "/trapd.log";
    // The start trap: generic 0, carried in SNMPv2 as coldStart.
    ASSERT_TRUE(wait_for_text(log, ".1.3.6.1.6.3.1.1.5.1", 20)) << read_file(log);
    EXPECT_TRUE(wait_for_text(log, ".1.3.6.1.4.1.38451.6.55.1.1.1 = STRING: \"ZEL DMI SUBAGENT\"", 5)) << read_file(log);

    ASSERT_EQ(stack.dmi({"install", source_dir() + "/examples/component-interface/sensor.mif"}).rc, 0);
    const std::uint32_t sensor = stack.component_id("Example Sensor");
    ASSERT_TRUE(wait_for_text(log, ".1.3.6.1.4.1.38451.6.55.0.1", 20)) << read_file(log);
    EXPECT_TRUE(wait_for_text(log, "." + OWN + ".1.1.8." + s(sensor) + " = STRING: \"Example Sensor\"", 5)) << read_file(log);

    // An event of the sensor's component interface, under the map entry of its component.
    const run_result ev = [&] {
        // The helper's arguments reappear in the trap: group 2, attribute 1 and value 37 become
        // .1.2.1.1 under SENSOR. A timeout gives -1000, which fails the check on `rc`.
        run_result r;
        pid_t p = stack.spawn(bin_dir() + "/../tests/tb_ci_event", {s(sensor), "2", "1", "37", "EXAMPLE|Readings|001"}, "cievent");
        r.rc = stack.wait_exit(p, 60);
        return r;
    }();
    EXPECT_EQ(ev.rc, 0) << stack.output("cievent");
    ASSERT_TRUE(wait_for_text(log, ".1.3.6.1.4.1.38451.6.55.0.6", 20)) << read_file(log);
    EXPECT_TRUE(wait_for_text(log, "." + SENSOR + ".1.2.1.1." + s(sensor) + " = INTEGER: 37", 5)) << read_file(log);

    // Deletion comes last because `soft` names no component afterwards.
    ASSERT_EQ(stack.dmi({"delete", s(soft)}).rc, 0);
    EXPECT_TRUE(wait_for_text(log, ".1.3.6.1.4.1.38451.6.55.0.4", 20)) << read_file(log);
}

TEST_F(TorbinSnmp, AgentRestartGivesANewOpenAndAWarmStartTrap) {
    const std::string log = work + "/trapd.log";
    // The first start trap must have arrived before the agent goes down, or it could be lost with
    // it.
    ASSERT_TRUE(wait_for_text(log, ".1.3.6.1.6.3.1.1.5.1", 20)) << read_file(log);
    EXPECT_EQ(agent.stop(), 0);
    // The SNMP port stays the same but the DPI port may change, so Torbin, which keeps running,
    // has to query for it again.
    ASSERT_TRUE(start_agent());
    ASSERT_TRUE(wait_for_text(log, ".1.3.6.1.6.3.1.1.5.2", 30)) << read_file(log) << stack.output("torbin");
    // The warm start trap shows the new connection; this GET shows that the subtree is registered
    // on it again.
    EXPECT_NE(get(OWN + ".1.1.8." + s(soft)).find("Installed Software"), std::string::npos);
}

}  // namespace
