// dpiagent as managers see it: net-snmp's tools against subtrees of two test
// subagents (dpitestsub), SNMPv1, v2c and v3, walks, SETs, time-outs, a subagent
// that dies mid-walk, traps to snmptrapd, signals.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "agent/tests/agent_harness.h"

using namespace agenttest;

namespace {

const char* const CONFIG =
    "rocommunity public 127.0.0.1\n"
    "rwcommunity private 127.0.0.1\n"
    "createUser alice SHA \"alice-auth-pass\" AES \"alice-priv-pass\"\n"
    "rwuser alice priv\n";

// S1 sorts before S2, and the gap at 1.3.6.1.4.1.99999.2 between them serves as a GETNEXT starting
// point that lies in neither subtree.
const std::string S1 = "1.3.6.1.4.1.99999.1";
const std::string S2 = "1.3.6.1.4.1.99999.3";

// Empty lines are dropped, so for values that fit on one line the size of the result is the number
// of var-binds printed.
std::vector<std::string> lines(const std::string& s) {
    std::vector<std::string> out;
    std::istringstream in(s);
    for (std::string l; std::getline(in, l);)
        if (!l.empty()) out.push_back(l);
    return out;
}

// An agent with one subagent under S1 (ROWS rows) and one under S2 (3 rows).
struct two_subagents {
    // Members are destroyed in reverse order: both subagents are killed first, then the agent, and
    // last its directory with the logs.
    agent ag;
    process one, two;
    bool start(int rows, const std::string& config = CONFIG, const std::vector<std::string>& one_extra = {}) {
        if (!ag.start(config)) return false;
        std::vector<std::string> a = {"--rows", std::to_string(rows), "--subtree", S1 + "."};
        a.insert(a.end(), one_extra.begin(), one_extra.end());
        // Each call returns only after its subagent printed READY, so both subtrees are served
        // once start succeeds. The extra arguments go to `one` alone; `two` has its own tag and
        // identifier to tell them apart.
        return ag.subagent(one, a, "one") &&
               ag.subagent(two, {"--rows", "3", "--subtree", S2 + ".", "--tag", "two", "--id",
                                 "1.3.6.1.4.1.99999.8"}, "two");
    }
};

}  // namespace

// Reads the standard groups with a valid community, then checks that a wrong community, password
// or user is refused in the way each protocol version reports it.
TEST(AgentSnmp, StandardGroupsAndAccess) {
    agent ag;
    ASSERT_TRUE(ag.start(CONFIG)) << ag.log();
    const run_result sys = ag.snmp("snmpget", {"-v2c", "-c", "public"},
                                   {"1.3.6.1.2.1.1.1.0", "1.3.6.1.2.1.1.2.0", "1.3.6.1.2.1.1.3.0",
                                    "1.3.6.1.2.1.1.5.0"});
    EXPECT_EQ(sys.status, 0) << sys.out;
    EXPECT_NE(sys.out.find(".1.3.6.1.2.1.1.1.0 = STRING: "), std::string::npos) << sys.out;
    EXPECT_NE(sys.out.find(".1.3.6.1.2.1.1.2.0 = OID: "), std::string::npos) << sys.out;
    EXPECT_NE(sys.out.find(".1.3.6.1.2.1.1.3.0 = Timeticks: "), std::string::npos) << sys.out;
    const run_result counters = ag.snmp("snmpwalk", {"-v2c", "-c", "public"}, {"1.3.6.1.2.1.11"});
    EXPECT_NE(counters.out.find(".1.3.6.1.2.1.11.1.0 = Counter32: "), std::string::npos) << counters.out;
    // The agent publishes its DPI port as an object. The value must equal the port that the
    // harness read from the log, so both ways of finding it agree.
    const run_result port = ag.snmp("snmpget", {"-v1", "-c", "public"}, {"1.3.6.1.4.1.2.2.1.1.1.0"});
    EXPECT_NE(port.out.find("= INTEGER: " + std::to_string(ag.dpi_port)), std::string::npos) << port.out;

    struct refused {
        std::vector<std::string> opts;
        const char* says;
    } cases[] = {
        {{"-v2c", "-c", "nobody", "-t", "0.5", "-r", "0"}, "Timeout"},
        {{"-v3", "-u", "alice", "-l", "authPriv", "-a", "SHA", "-A", "wrong-auth-pass", "-x", "AES",
          "-X", "alice-priv-pass"}, "Authentication failure"},
        {{"-v3", "-u", "mallory", "-l", "authPriv", "-a", "SHA", "-A", "alice-auth-pass", "-x", "AES",
          "-X", "alice-priv-pass"}, "Unknown user name"},
    };
    // An unknown community gets no reply at all, so that case sees only a time-out and uses a
    // short one without retries. The two SNMPv3 cases get a reply that names the reason.
    for (const refused& c : cases) {
        const run_result r = ag.snmp("snmpget", c.opts, {"1.3.6.1.2.1.1.5.0"});
        EXPECT_NE(r.status, 0) << r.out;
        EXPECT_NE(r.out.find(c.says), std::string::npos) << r.out;
    }
    // The agent runs with -d 1 here, and at that level the password from its configuration must
    // not show up in the log.
    EXPECT_EQ(ag.log().find("alice-auth-pass"), std::string::npos);
}

TEST(AgentSnmp, WalksCrossBothSubagentsInOrderToEndOfMibView) {
    two_subagents t;
    ASSERT_TRUE(t.start(1000)) << t.ag.log();
    // A subagent serves three columns per row and eight scalars, so this is 3000 + 8 + 9 + 8 =
    // 3025 objects.
    const int objects = 3 * 1000 + 8 + 3 * 3 + 8;
    const run_result walk = t.ag.snmp("snmpwalk", {"-v2c", "-c", "public"}, {"1.3.6.1.4.1.99999"});
    ASSERT_EQ(walk.status, 0) << walk.out.substr(0, 2000);
    // A walk goes through a table column by column: indexes 0 to 999 are column 1, 1000 to 1999
    // column 2 and 2000 to 2999 column 3. The scalars of S1 take 3000 to 3007, so S2 begins at
    // 3008.
    const std::vector<std::string> w = lines(walk.out);
    ASSERT_EQ(static_cast<int>(w.size()), objects) << walk.out.substr(walk.out.size() - 500);
    EXPECT_EQ(w.front(), ".1.3.6.1.4.1.99999.1.1.1.1.1 = INTEGER: 1");
    EXPECT_EQ(w[1999], ".1.3.6.1.4.1.99999.1.1.1.2.1000 = STRING: \"row 1000\"");
    // Column 3 holds the row number times 1000, so row 1000 reads 1000000.
    EXPECT_EQ(w[2999], ".1.3.6.1.4.1.99999.1.1.1.3.1000 = Counter32: 1000000");
    EXPECT_EQ(w[3000 + 8], ".1.3.6.1.4.1.99999.3.1.1.1.1 = INTEGER: 1");
    EXPECT_EQ(w.back(), ".1.3.6.1.4.1.99999.3.2.8.0 = Gauge32: 4000000000");

    // The bulk walk sees exactly the same, repetitions crossing the subagents.
    const run_result bulk = t.ag.snmp("snmpbulkwalk", {"-v2c", "-c", "public", "-Cr25"}, {"1.3.6.1.4.1.99999"});
    // Comparing the whole text covers order, types and values at once, and shows that no object is
    // lost or repeated where one reply holds rows of both subagents.
    EXPECT_EQ(bulk.out, walk.out);
    const run_result v3 = t.ag.snmp("snmpbulkwalk", {"-v3", "-u", "alice", "-l", "authPriv", "-a", "SHA", "-A",
                                                    "alice-auth-pass", "-x", "AES", "-X", "alice-priv-pass"},
                                    {S2});
    // S2 alone has 3 rows of 3 columns and 8 scalars, which makes 17. The request is authenticated
    // and encrypted, so the SNMPv3 path is covered for bulk requests too.
    EXPECT_EQ(lines(v3.out).size(), 17u) << v3.out;

    // A subagent at the very end of the agent's view: past its last object,
    // endOfMibView for v2c and noSuchName for v1.
    process last;
    // 1.3.6.1.6.3 sorts after 1.3.6.1.4, so this subtree comes behind both others.
    ASSERT_TRUE(t.ag.subagent(last, {"--rows", "1", "--subtree", "1.3.6.1.6.3.99999."}, "last"));
    const std::string final_object = "1.3.6.1.6.3.99999.2.8.0";
    // The step from .2.7.0 to .2.8.0 shows that the last object is still reachable; the two
    // requests after it start from that object and must run off the end.
    const run_result at_end = t.ag.snmp("snmpgetnext", {"-v2c", "-c", "public"}, {"1.3.6.1.6.3.99999.2.7.0"});
    EXPECT_NE(at_end.out.find("." + final_object + " = Gauge32"), std::string::npos) << at_end.out;
    const run_result end2 = t.ag.snmp("snmpgetnext", {"-v2c", "-c", "public"}, {final_object});
    EXPECT_NE(end2.out.find("No more variables left in this MIB View"), std::string::npos) << end2.out;
    const run_result end1 = t.ag.snmp("snmpgetnext", {"-v1", "-c", "public"}, {final_object});
    EXPECT_NE(end1.out.find("noSuchName"), std::string::npos) << end1.out;
    // A GETNEXT from before a subtree lands on its first object.
    const run_result into = t.ag.snmp("snmpgetnext", {"-v2c", "-c", "public"}, {"1.3.6.1.4.1.99999.2"});
    EXPECT_NE(into.out.find(".1.3.6.1.4.1.99999.3.1.1.1.1 = INTEGER: 1"), std::string::npos) << into.out;
}

TEST(AgentSnmp, GetValuesAndErrorsPerVersion) {
    two_subagents t;
    ASSERT_TRUE(t.start(3, CONFIG, {"--view"})) << t.ag.log();   // `one` asks for the community
    // One request mixes scalars, a table cell and two names without a value. SNMPv2c answers each
    // var-bind on its own, so the two misses do not spoil the other six.
    const run_result got = t.ag.snmp("snmpget", {"-v2c", "-c", "public"},
                                     {S1 + ".2.2.0", S1 + ".2.4.0", S1 + ".2.5.0", S1 + ".2.6.0", S1 + ".2.7.0",
                                      S1 + ".1.1.3.2", S1 + ".9.0", "1.3.6.1.4.1.99998.1.0"});
    // The Counter64 value is 2 to the power 32 plus 2, so a value cut to 32 bits would read 2. The
    // Timeticks value 12345 is in hundredths of a second: 123.45 seconds, or 2 minutes 3.45. Name
    // .9.0 lies inside a registered subtree and gives No Such Instance, while nobody registered
    // 99998, which gives No Such Object.
    const std::vector<std::string> want = {
        "." + S1 + ".2.2.0 = STRING: \"sub\"",
        "." + S1 + ".2.4.0 = IpAddress: 192.0.2.7",
        "." + S1 + ".2.5.0 = Counter64: 4294967298",
        "." + S1 + ".2.6.0 = OID: .1.3.6.1.4.1.99999.42",
        "." + S1 + ".2.7.0 = Timeticks: (12345) 0:02:03.45",
        "." + S1 + ".1.1.3.2 = Counter32: 2000",
        "." + S1 + ".9.0 = No Such Instance currently exists at this OID",
        ".1.3.6.1.4.1.99998.1.0 = No Such Object available on this agent at this OID",
    };
    EXPECT_EQ(lines(got.out), want);
    // SNMPv1 has no per-variable exceptions: one missing name fails the whole request, and the
    // error index has to point at the second var-bind although the first one exists.
    const run_result v1 = t.ag.snmp("snmpget", {"-v1", "-c", "public"}, {S2 + ".2.2.0", S2 + ".9.0"});
    EXPECT_NE(v1.out.find("noSuchName"), std::string::npos) << v1.out;
    EXPECT_NE(v1.out.find("Failed object: ." + S2 + ".9.0"), std::string::npos) << v1.out;
    // View selection: only the subagent that asked sees the manager's community.
    EXPECT_NE(t.one.output().find("COMMUNITY public\n"), std::string::npos) << t.one.output();
    // `two` was started without --view, so its log must not mention a community at all.
    EXPECT_EQ(t.two.output().find("COMMUNITY"), std::string::npos) << t.two.output();
}

// Checks that a SET is all or nothing across subagents, by what each subagent logs and by the
// values read back afterwards.
TEST(AgentSnmp, SetCommitsOrUndoesEveryVarBind) {
    two_subagents t;
    ASSERT_TRUE(t.start(3)) << t.ag.log();
    const std::vector<std::string> rw = {"-v2c", "-c", "private"};
    // The two var-binds belong to different subagents, so the agent has to split one request and
    // bring both parts to a commit.
    const run_result ok = t.ag.snmp("snmpset", rw, {S1 + ".2.1.0", "i", "7", S2 + ".2.2.0", "s", "hello"});
    EXPECT_EQ(ok.status, 0) << ok.out;
    EXPECT_NE(t.one.output().find("COMMIT " + S1 + ".2.1.0"), std::string::npos) << t.one.output();
    EXPECT_NE(t.two.output().find("COMMIT " + S2 + ".2.2.0"), std::string::npos) << t.two.output();

    // The second var-bind is refused: the first, prepared in the other subagent, is undone.
    const run_result bad = t.ag.snmp("snmpset", rw, {S2 + ".2.1.0", "i", "8", S1 + ".2.3.0", "i", "13"});
    EXPECT_NE(bad.out.find("wrongValue"), std::string::npos) << bad.out;
    EXPECT_NE(bad.out.find("Failed object: ." + S1 + ".2.3.0"), std::string::npos) << bad.out;
    EXPECT_NE(t.two.output().find("UNDO " + S2 + ".2.1.0"), std::string::npos) << t.two.output();
    EXPECT_EQ(t.two.output().find("COMMIT " + S2 + ".2.1.0"), std::string::npos) << t.two.output();

    // Reading back shows the effect on the data: 7 and hello from the first SET stayed, while the
    // 8 from the refused one never replaced the initial 1.
    const run_result now = t.ag.snmp("snmpget", {"-v2c", "-c", "public"}, {S1 + ".2.1.0", S2 + ".2.1.0", S2 + ".2.2.0"});
    EXPECT_EQ(lines(now.out), (std::vector<std::string>{"." + S1 + ".2.1.0 = INTEGER: 7",
                                                        "." + S2 + ".2.1.0 = INTEGER: 1",
                                                        "." + S2 + ".2.2.0 = STRING: \"hello\""}));

    // The `says` text is the error name the tool prints. SNMPv1 knows fewer error codes, so the
    // refused value 13 comes back as badValue there and as wrongValue in SNMPv3.
    struct refusal {
        std::vector<std::string> opts, args;
        const char* says;
    } cases[] = {
        {{"-v2c", "-c", "public"}, {S1 + ".2.1.0", "i", "1"}, "noAccess"},
        {rw, {S1 + ".2.4.0", "a", "10.0.0.1"}, "notWritable"},
        {rw, {S1 + ".2.1.0", "s", "text"}, "wrongType"},
        {rw, {S1 + ".7.0", "i", "1"}, "noCreation"},
        {{"-v1", "-c", "private"}, {S1 + ".2.1.0", "i", "13"}, "badValue"},
        {{"-v3", "-u", "alice", "-l", "authPriv", "-a", "SHA", "-A", "alice-auth-pass", "-x", "AES", "-X",
          "alice-priv-pass"}, {S1 + ".2.3.0", "i", "13"}, "wrongValue"},
    };
    // These cases run after the values were compared, and only the error text is checked.
    for (const refusal& c : cases) {
        const run_result r = t.ag.snmp("snmpset", c.opts, c.args);
        EXPECT_NE(r.out.find(c.says), std::string::npos) << c.says << ": " << r.out;
    }
}

TEST(AgentSnmp, SlowSubagentTimesOutWithoutStallingTheOther) {
    two_subagents t;
    // The subagent answers after 5 seconds but registers with a timeout of 3, so the agent gives
    // up on it first.
    ASSERT_TRUE(t.start(3, CONFIG, {"--timeout", "3", "--delay-ms", "5000"})) << t.ag.log();
    run_result slow;
    const auto t0 = std::chrono::steady_clock::now();
    // The slow GET runs in its own thread so that a second request can be made while it is open.
    // The thread writes `slow`, which may be read only after the join.
    std::thread slow_get([&] {
        // The tool waits 10 seconds and does not retry, so the 3-second limit of the registration
        // decides the outcome and the subagent sees one request only.
        slow = t.ag.snmp("snmpget", {"-v2c", "-c", "public", "-t", "10", "-r", "0"}, {S1 + ".2.1.0"});
    });
    ASSERT_TRUE(wait_for_text(t.one.log, "DELAYING\n")) << t.one.output();   // the slow GET is out
    // The clock for the fast GET starts only now, when the slow request is known to be with its
    // subagent; started earlier, the two might not overlap.
    const auto t1 = std::chrono::steady_clock::now();
    const run_result fast = t.ag.snmp("snmpget", {"-v2c", "-c", "public", "-t", "10", "-r", "0"}, {S2 + ".2.2.0"});
    const auto t2 = std::chrono::steady_clock::now();
    slow_get.join();
    const auto t3 = std::chrono::steady_clock::now();
    using seconds = std::chrono::duration<double>;
    EXPECT_NE(fast.out.find("STRING: \"two\""), std::string::npos) << fast.out;
    // Had the agent waited for the slow subagent, the fast GET would end after its
    // 3-second timeout.
    EXPECT_LT(seconds(t2 - t1).count(), 2.0) << "the fast subagent waited for the slow one";
    EXPECT_NE(slow.out.find("genError"), std::string::npos) << slow.out;
    // The limit is a little under 3 seconds to leave room for timer rounding. A much earlier
    // genError would mean that the registered timeout was not used.
    EXPECT_GE(seconds(t3 - t0).count(), 2.9) << "ended before the registration's timeout";
    EXPECT_NE(t.ag.log().find("gave no answer to GET"), std::string::npos) << t.ag.log();
}

TEST(AgentSnmp, SubagentDyingMidWalkTakesItsSubtreeAlong) {
    two_subagents t;
    // With 50 rows the subagent dies while the walk is still in the first column, long before its
    // subtree is finished.
    ASSERT_TRUE(t.start(50, CONFIG, {"--die-after", "20"})) << t.ag.log();
    const run_result walk = t.ag.snmp("snmpwalk", {"-v2c", "-c", "public"}, {"1.3.6.1.4.1.99999"});
    EXPECT_EQ(walk.status, 0) << walk.out;
    const std::vector<std::string> w = lines(walk.out);
    // The 17 are the 3 rows of 3 columns and 8 scalars of `two`.
    ASSERT_EQ(w.size(), 20u + 17u) << walk.out;   // 20 from the one that died, all of the other
    // Indexes 19 and 20 are the seam: row 20 of the first column is the last answer of `one`, and
    // the next GETNEXT goes on in S2 without an error.
    EXPECT_EQ(w[19], "." + S1 + ".1.1.1.20 = INTEGER: 20");
    EXPECT_EQ(w[20], "." + S2 + ".1.1.1.1 = INTEGER: 1");
    EXPECT_NE(t.one.output().find("DYING"), std::string::npos);

    // Both names are asked in one request: the dead subagent's part turns into an exception while
    // the living one still delivers its value.
    const run_result gone = t.ag.snmp("snmpget", {"-v2c", "-c", "public"}, {S1 + ".2.1.0", S2 + ".2.1.0"});
    EXPECT_NE(gone.out.find("." + S1 + ".2.1.0 = No Such Object"), std::string::npos) << gone.out;
    EXPECT_NE(gone.out.find("." + S2 + ".2.1.0 = INTEGER: 1"), std::string::npos) << gone.out;
}

TEST(AgentSnmp, TrapsReachV1AndV2cSinks) {
    agent ag;
    // snmptrapd gets its port first, because the agent's configuration has to name it.
    const int trap_port = free_port();
    const std::string sink = "udp:127.0.0.1:" + std::to_string(trap_port);
    temp_dir td;
    td.write("snmptrapd.conf", "authCommunity log public\n");
    process trapd;
    ASSERT_TRUE(trapd.start({"/usr/sbin/snmptrapd", "-f", "-Lo", "-C", "-c", td.file("snmptrapd.conf"), "-n",
                             "-On", "-p", td.file("trapd.pid"), sink},
                            {"SNMP_PERSISTENT_DIR=" + td.path, "MIBS=", "MIBDIRS=" + td.path}, td.file("trapd.log")));
    // The receiver must be up before any trap is sent: traps are unacknowledged UDP packets, and
    // one sent too early would be lost.
    ASSERT_TRUE(wait_for_text(td.file("trapd.log"), "NET-SNMP version")) << read_file(td.file("trapd.log"));
    // Both sinks point at the same receiver, so a single log shows each trap in its v1 and in its
    // v2c form.
    ASSERT_TRUE(ag.start(std::string(CONFIG) + "trapsink " + sink + " public\ntrap2sink " + sink +
                         " public\nv1trapaddress 127.0.0.1\n")) << ag.log();
    process sub;
    // The arguments after --trap are the generic number, the specific number and the enterprise.
    // Generic 6 means enterprise specific, so here the 17 counts.
    ASSERT_TRUE(ag.subagent(sub, {"--rows", "1", "--subtree", S1 + ".", "--trap", "6", "17", "1.3.6.1.4.1.99999.7"},
                            "trapper"));
    process generic;
    // Generic number 2 is linkDown. In v2c it becomes 1.3.6.1.6.3.1.1.5.3, as the last part is the
    // generic number plus one. The dash stands for no enterprise.
    ASSERT_TRUE(ag.subagent(generic, {"--rows", "1", "--subtree", S2 + ".", "--trap", "2", "0", "-"}, "generic"));
    ASSERT_TRUE(wait_for_text(td.file("trapd.log"), "1.3.6.1.6.3.1.1.5.3", 20)) << read_file(td.file("trapd.log"));
    ASSERT_TRUE(wait_for_text(td.file("trapd.log"), ".1.3.6.1.4.1.99999.7.0.17", 20)) << read_file(td.file("trapd.log"));
    // The two waits above come before this stop, or the receiver could end before the traps have
    // arrived. The log is read after it has exited.
    trapd.stop();
    const std::string log = read_file(td.file("trapd.log"));
    // v1: enterprise and specific number as given, the subagent's var-binds.
    EXPECT_NE(log.find("Enterprise Specific Trap (17)"), std::string::npos) << log;
    EXPECT_NE(log.find(".1.3.6.1.4.1.99999.7"), std::string::npos) << log;
    EXPECT_NE(log.find("." + S1 + ".2.2.0 = STRING: \"sub\""), std::string::npos) << log;
    // v2c: snmpTrapOID enterprise.0.specific, snmpTrapEnterprise appended.
    EXPECT_NE(log.find(".1.3.6.1.6.3.1.1.4.1.0 = OID: .1.3.6.1.4.1.99999.7.0.17"), std::string::npos) << log;
    EXPECT_NE(log.find(".1.3.6.1.6.3.1.1.4.3.0 = OID: .1.3.6.1.4.1.99999.7"), std::string::npos) << log;
    // A generic trap without enterprise: the subagent's identifier stands in.
    EXPECT_NE(log.find(".1.3.6.1.6.3.1.1.4.1.0 = OID: .1.3.6.1.6.3.1.1.5.3"), std::string::npos) << log;
    EXPECT_NE(log.find("Link Down Trap (0)"), std::string::npos) << log;
    EXPECT_NE(log.find(".1.3.6.1.6.3.1.1.4.3.0 = OID: .1.3.6.1.4.1.99999.9"), std::string::npos) << log;
}

TEST(AgentSnmp, HangupRereadsAndTerminateClosesSubagents) {
    agent ag;
    ASSERT_TRUE(ag.start("rocommunity public 127.0.0.1\n")) << ag.log();
    process sub;
    ASSERT_TRUE(ag.subagent(sub, {"--rows", "1", "--subtree", S1 + "."}, "sub"));
    // The first configuration does not know the community private, so the agent stays silent and
    // the short time-out keeps the test quick.
    const run_result before = ag.snmp("snmpset", {"-v2c", "-c", "private", "-t", "0.5", "-r", "0"}, {S1 + ".2.1.0", "i", "5"});
    EXPECT_NE(before.out.find("Timeout"), std::string::npos) << before.out;

    // The file keeps its name, since the running agent reads again the path it was given with -c.
    ag.dir.write("agent.conf", "rocommunity public 127.0.0.1\nrwcommunity private 127.0.0.1\n");
    ::kill(ag.proc.pid, SIGHUP);
    // The signal is handled at some later moment. Without this wait the next SET could still meet
    // the old configuration.
    ASSERT_TRUE(wait_for_text(ag.proc.log, "configuration read again")) << ag.log();
    const run_result after = ag.snmp("snmpset", {"-v2c", "-c", "private"}, {S1 + ".2.1.0", "i", "5"});
    EXPECT_EQ(after.status, 0) << after.out;
    EXPECT_NE(sub.output().find("COMMIT"), std::string::npos);

    // Status 0 shows that the agent handled the signal and left by itself; death by SIGTERM would
    // give 143.
    EXPECT_EQ(ag.proc.stop(SIGTERM), 0) << ag.log();
    EXPECT_TRUE(wait_for_text(sub.log, "CLOSE 2\n")) << sub.output();
    EXPECT_EQ(sub.stop(SIGTERM), 0);
}

// Here snmpd is the agent that managers talk to, and dpiagent joins it over an AgentX socket,
// passing requests on to its own subagents.
TEST(AgentSnmp, AgentxRoleServesSubagentsThroughSnmpd) {
    temp_dir md;
    const int port = free_port();
    // The socket lies in the private directory, so the test cannot meet the AgentX socket of an
    // snmpd running on the system.
    const std::string sock = md.file("agentx.sock");
    md.write("master.conf", "master agentx\nagentXSocket " + sock +
                                "\nagentXTimeout 3\nagentXRetries 0\n"
                                "rocommunity public 127.0.0.1\nrwcommunity private 127.0.0.1\n");
    process snmpd;
    ASSERT_TRUE(snmpd.start({"/usr/sbin/snmpd", "-f", "-Lo", "-C", "-c", md.file("master.conf"), "-p",
                             md.file("snmpd.pid"), "-I", "-smux", "udp:127.0.0.1:" + std::to_string(port)},
                            {"SNMP_PERSISTENT_DIR=" + md.file("state"), "MIBS=", "MIBDIRS=" + md.path},
                            md.file("snmpd.log")));
    ASSERT_TRUE(wait_for_text(md.file("snmpd.log"), "NET-SNMP version")) << read_file(md.file("snmpd.log"));

    agent ag;
    ASSERT_TRUE(ag.start("agentxPingInterval 1\n", {"--agentx", sock})) << ag.log();
    // A subagent started before this line appears could register while there is no connection to
    // snmpd yet.
    ASSERT_TRUE(wait_for_text(ag.proc.log, "AgentX subagent connected")) << ag.log();
    // target() and the SNMP_PORT handed to subagents are both built from this field, so changing
    // it redirects all later requests. dpi_port still belongs to dpiagent.
    ag.snmp_port = port;   // managers and subagents now ask snmpd
    process sub;
    ASSERT_TRUE(ag.subagent(sub, {"--rows", "5", "--subtree", S1 + "."}, "sub")) << sub.output() << ag.log();

    const run_result walk = ag.snmp("snmpwalk", {"-v2c", "-c", "public"}, {S1});
    // Five rows of three columns make 15, and the eight scalars bring the walk to 23.
    EXPECT_EQ(lines(walk.out).size(), 15u + 8u) << walk.out;
    const run_result bulk = ag.snmp("snmpbulkwalk", {"-v2c", "-c", "public"}, {S1});
    EXPECT_EQ(bulk.out, walk.out);
    // Both var-binds belong to the same subagent this time. The refusal of the second must travel
    // through snmpd and still undo the first.
    const run_result set = ag.snmp("snmpset", {"-v2c", "-c", "private"}, {S1 + ".2.1.0", "i", "9", S1 + ".2.3.0", "i", "13"});
    EXPECT_NE(set.out.find("wrongValue"), std::string::npos) << set.out;
    EXPECT_NE(sub.output().find("UNDO " + S1 + ".2.1.0"), std::string::npos) << sub.output();
    const run_result sys = ag.snmp("snmpget", {"-v2c", "-c", "public"}, {"1.3.6.1.2.1.1.1.0"});
    EXPECT_NE(sys.out.find("STRING"), std::string::npos) << "snmpd keeps its own objects: " << sys.out;

    // The subagent goes: its subtree leaves snmpd too.
    sub.kill_hard();
    bool gone = false;
    // Removal passes from the subagent's closed connection to dpiagent and on to snmpd, so it is
    // polled: up to 100 tries, 50 ms apart.
    for (int i = 0; i < 100 && !gone; ++i) {
        const run_result r = ag.snmp("snmpget", {"-v2c", "-c", "public"}, {S1 + ".2.1.0"});
        gone = r.out.find("No Such Object") != std::string::npos;
        if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(gone) << ag.log();
    // dpiagent stops first, while its master is still running, so its exit status comes from an
    // ordinary shutdown.
    EXPECT_EQ(ag.proc.stop(SIGTERM), 0) << ag.log();
    snmpd.stop();
}

TEST(AgentSnmp, HungSubagentLosesItsRegistrations) {
    two_subagents t;
    // Both timeouts are 1 second, for the registration and in the agent's configuration, which
    // keeps the wait for a hung subagent short.
    ASSERT_TRUE(t.start(3, std::string(CONFIG) + "dpiTimeout 1\n", {"--timeout", "1"})) << t.ag.log();
    ::kill(t.one.pid, SIGSTOP);   // reads nothing, answers nothing
    // A stopped process keeps its TCP connection open, so the agent notices nothing until an
    // answer is overdue. The tool waits 5 seconds, long enough to receive the genError.
    const run_result timed_out = t.ag.snmp("snmpget", {"-v2c", "-c", "public", "-t", "5", "-r", "0"}, {S1 + ".2.1.0"});
    EXPECT_NE(timed_out.out.find("genError"), std::string::npos) << timed_out.out;
    // It gets one ARE_YOU_THERE; unanswered, the connection and its subtree go.
    ASSERT_TRUE(wait_for_text(t.ag.proc.log, "no answer to ARE_YOU_THERE")) << t.ag.log();
    bool gone = false;
    for (int i = 0; i < 100 && !gone; ++i) {
        const run_result r = t.ag.snmp("snmpget", {"-v2c", "-c", "public"}, {S1 + ".2.1.0", S2 + ".2.2.0"});
        // Both conditions must hold in the same reply: the hung subagent's object is gone and the
        // other subagent still answers.
        gone = r.out.find("No Such Object") != std::string::npos && r.out.find("\"two\"") != std::string::npos;
        if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(gone) << t.ag.log();
    ::kill(t.one.pid, SIGCONT);
}

// Runs the program once per case and compares exit status and output: 0 for success, 2 for wrong
// usage, 1 for a failure while carrying out a valid command.
TEST(AgentCommandLine, UsageErrorsAndTheSystemdUnit) {
    temp_dir d;
    const int taken = free_port();
    // The order of the cases matters, as they share one directory: the second INSTALL fails
    // because the first left its file, and the second REMOVE fails because the first took it away.
    struct call {
        std::vector<std::string> args;
        int status;
        const char* says;
    } calls[] = {
        {{"--help"}, 0, "Usage: dpiagent"},
        {{"--version"}, 0, "dpiagent " ZEL_VERSION "\n"},
        {{"--bogus"}, 2, "unknown argument \"--bogus\""},
        {{"-d"}, 2, "Usage: dpiagent"},
        {{"--dpi-port", "70000"}, 2, "Usage: dpiagent"},
        {{"-c", d.file("missing.conf"), "--state-dir", d.file("state")}, 1, "cannot read configuration"},
        {{"-c", d.file("state/dpiagent.conf"), "--state-dir", d.file("state")}, 1, "where the engine keeps its state"},
        {{"INSTALL", "-c", "/etc/zel/dpiagent.conf", "--dpi-port", "7000"}, 0, "dpiagent.service written"},
        {{"INSTALL"}, 1, "cannot write"},   // already there
        {{"REMOVE"}, 0, "dpiagent.service removed"},
        {{"REMOVE"}, 1, "cannot remove"},
    };
    // This configuration file has to exist and be readable, or its case would fail as a missing
    // file and not for lying in the state directory.
    std::filesystem::create_directories(d.file("state"));
    d.write("state/dpiagent.conf", "rocommunity public\n");
    std::string unit;
    for (const call& c : calls) {
        std::vector<std::string> argv = {bin("dpiagent")};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        process p;
        const std::string out = d.file("cli.out");
        // process::start appends to its log, so without this the text of an earlier case, such as
        // the usage message, could satisfy the check.
        std::filesystem::remove(out);
        ASSERT_TRUE(p.start(argv, {"ZEL_UNIT_DIR=" + d.path, "SNMP_PORT=" + std::to_string(taken)}, out));
        // Signal 0 leaves the program alone, so this waits up to 20 seconds for it to end. One
        // that kept running would be killed and give -1, which no case expects.
        EXPECT_EQ(p.stop(0, 20), c.status) << c.args[0] << ": " << read_file(out);
        EXPECT_NE(read_file(out).find(c.says), std::string::npos) << c.args[0] << ": " << read_file(out);
        // The unit text is kept now because a later REMOVE deletes the file.
        if (c.args[0] == "INSTALL" && c.status == 0) unit = read_file(d.file("dpiagent.service"));
    }
    EXPECT_NE(unit.find("Type=notify"), std::string::npos) << unit;
    // The arguments after INSTALL must reappear in the unit's command line in the same order, each
    // in its own quotes.
    EXPECT_NE(unit.find("dpiagent\" \"-c\" \"/etc/zel/dpiagent.conf\" \"--dpi-port\" \"7000\""), std::string::npos)
        << unit;
}

// Checks which registration answers when subtrees overlap: the more specific one wins inside its
// range, and for the same subtree the lower priority number wins.
TEST(AgentSnmp, NestedAndShadowedRegistrations) {
    agent ag;
    ASSERT_TRUE(ag.start(CONFIG)) << ag.log();
    process outer, inner, backup;
    ASSERT_TRUE(ag.subagent(outer, {"--rows", "3", "--subtree", S1 + ".", "--priority", "5", "--tag", "outer"}, "outer"));
    // Inside the outer table's second column: that column now comes from `inner`.
    ASSERT_TRUE(ag.subagent(inner, {"--rows", "2", "--table-only", "--subtree", S1 + ".1.1.2.", "--id",
                                    "1.3.6.1.4.1.99999.10"}, "inner"));
    // The same subtree as `outer` with a worse priority: registered, shadowed.
    ASSERT_TRUE(ag.subagent(backup, {"--rows", "1", "--subtree", S1 + ".", "--priority", "9", "--tag", "backup",
                                     "--id", "1.3.6.1.4.1.99999.11"}, "backup"));
    EXPECT_NE(backup.output().find("-> 104 9"), std::string::npos) << backup.output();

    const run_result walk = ag.snmp("snmpwalk", {"-v2c", "-c", "public"}, {S1});
    EXPECT_EQ(walk.status, 0) << walk.out;
    const std::vector<std::string> w = lines(walk.out);
    // Three rows of outer's column 1, then inner's 2 rows of 3 columns, then three rows of outer's
    // column 3 and its 8 scalars: 20 in all. Nothing from `backup` may appear.
    ASSERT_EQ(w.size(), 3u + 6u + 3u + 8u) << walk.out;
    EXPECT_EQ(w[2], "." + S1 + ".1.1.1.3 = INTEGER: 3");
    // The name joins inner's subtree, which ends in .1.1.2, with its own table, column and row
    // numbers 1.1.1.1.
    EXPECT_EQ(w[3], "." + S1 + ".1.1.2.1.1.1.1 = INTEGER: 1");   // inner's first
    EXPECT_EQ(w[8], "." + S1 + ".1.1.2.1.1.3.2 = Counter32: 2000");
    EXPECT_EQ(w[9], "." + S1 + ".1.1.3.1 = Counter32: 1000");   // outer again, after the hole
    EXPECT_EQ(w[13], "." + S1 + ".2.2.0 = STRING: \"outer\"");
    // With 7 repetitions a full first reply covers indexes 0 to 6 and crosses from outer to inner
    // at 3; the next covers 7 to 13 and crosses back at 9.
    EXPECT_EQ(ag.snmp("snmpbulkwalk", {"-v2c", "-c", "public", "-Cr7"}, {S1}).out, walk.out);

    outer.kill_hard();   // the shadowed registration takes over
    bool backup_serves = false;
    for (int i = 0; i < 100 && !backup_serves; ++i) {
        const run_result r = ag.snmp("snmpget", {"-v2c", "-c", "public"}, {S1 + ".2.2.0"});
        backup_serves = r.out.find("\"backup\"") != std::string::npos;
        if (!backup_serves) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(backup_serves) << ag.log();
    const run_result still = ag.snmp("snmpget", {"-v2c", "-c", "public"}, {S1 + ".1.1.2.1.1.2.2"});
    EXPECT_NE(still.out.find("STRING: \"row 2\""), std::string::npos) << still.out;
}
