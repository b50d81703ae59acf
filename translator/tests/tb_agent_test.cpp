// Torbin as a process: a real Kavel with the example MIF files behind it, and
// a scripted DPI agent (tb_peer) in front, so that the requests, the traps and
// the connection state machine can be seen packet by packet.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>

#include "translator/tests/tb_stack.h"

using namespace tbtest;
using namespace std::chrono_literals;

namespace {

// Runs the translator as a child process between the real service and a scripted agent, and checks
// what reaches the agent, in places against what the dmi tool prints. The fixture starts the
// service and looks up three component ids, because instances end in or contain an id that the
// service assigns. Every test then calls start(), which returns after the first round of
// registrations and the start trap. Tests that expect further traps or connections therefore count
// on from there.
constexpr const char* OWN = "1.3.6.1.4.1.38451.5.11.1.1.";
constexpr const char* SOFT = "1.3.6.1.4.1.38451.5.11.2.";
constexpr const char* PRINTER = "1.3.6.1.4.1.38451.5.11.3.";
constexpr const char* DISKS = "1.3.6.1.4.1.38451.5.11.4.";

// A missing var-bind or value reads as an empty text, so a lost answer fails the comparison
// instead of crashing the test.
std::string text(const dpi_varbind* vb) {
    return vb && vb->value ? std::string(reinterpret_cast<const char*>(vb->value), vb->value_length) : "";
}
// Gives null for anything but a RESPONSE with data. The pointer leads into the packet, so the
// packet_ptr has to outlive it; a temporary lasts to the end of its full expression.
const dpi_varbind* first_vb(const packet_ptr& p) {
    return p && p->packet_type == DPI_RESPONSE && p->data.response ? p->data.response->varbinds : nullptr;
}
// Returns -1 when there is no RESPONSE, which no expected status equals, so a lost answer cannot
// pass as noError.
int error_of(const packet_ptr& p) {
    return p && p->packet_type == DPI_RESPONSE && p->data.response ? p->data.response->error_code : -1;
}
std::uint32_t u32_of(const dpi_varbind* vb) { return dpi_value_u32(vb); }

// Gives each test its own service, peer and translator. SetUp stops at the service, so that a test
// can change the peer's options or the map file before start() launches the translator.
class TorbinTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(stack.ok);
        ASSERT_TRUE(stack.start_kavel()) << stack.output("kavel");
        soft = stack.component_id("Installed Software");
        printer = stack.component_id("Laser Printer");
        disks = stack.component_id("Disk Subsystem");
        // An id of 0 means that the component was not found; going on would build instances that
        // cannot match.
        ASSERT_NE(soft, 0u);
        ASSERT_NE(printer, 0u);
        ASSERT_NE(disks, 0u);
    }

    void start(DpiPeer::Options o = {}, std::size_t subtrees = example_subtrees().size()) {
        // The peer has to exist first, because the translator is started with its port.
        peer = std::make_unique<DpiPeer>(std::move(o));
        torbin = stack.start_torbin(peer->snmp_port());
        ASSERT_GT(torbin, 0);
        // Waits for round 1 with the given number of subtrees. A test with its own map file passes
        // its own number.
        ASSERT_TRUE(peer->wait_registered(1, subtrees)) << stack.output("torbin");
        // The start trap comes after the registrations. Waiting for it keeps it out of the counts
        // that tests take later.
        ASSERT_TRUE(peer->wait_traps(1));
    }

    std::string s(std::uint32_t comp) { return std::to_string(comp); }

    Stack stack;
    std::unique_ptr<DpiPeer> peer;
    pid_t torbin = -1;
    std::uint32_t soft = 0, printer = 0, disks = 0;
};

TEST_F(TorbinTest, StartsRegistersItsSubtreesAndSendsTheStartTrap) {
    start();
    EXPECT_EQ(peer->registered(), example_subtrees());
    auto traps = peer->traps();
    ASSERT_GE(traps.size(), 1u);
    EXPECT_EQ(traps[0].generic, 0);
    EXPECT_EQ(traps[0].specific, 0);
    EXPECT_EQ(traps[0].enterprise, "1.3.6.1.4.1.38451.6.55");
    ASSERT_EQ(traps[0].varbinds.size(), 1u);
    // The identifier is the enterprise followed by .1.1.1, as send_start_trap joins its group and
    // instance.
    EXPECT_EQ(traps[0].varbinds[0].object_id, "1.3.6.1.4.1.38451.6.55.1.1.1");
    EXPECT_EQ(std::string(traps[0].varbinds[0].value.begin(), traps[0].varbinds[0].value.end()), "ZEL DMI SUBAGENT");
    const std::string out = stack.output("torbin");
    EXPECT_NE(out.find("\nZEL Windows NT DMI to SNMP Translator, version 1.00\n"), std::string::npos) << out;
}

TEST_F(TorbinTest, OwnSubtreeGetAndWalkMatchTheComponentList) {
    start();
    // In the own subtree the instance is 1.1, the column and the component id; column 8 holds the
    // name.
    auto p = peer->get(OWN, "1.1.8." + s(printer));
    ASSERT_TRUE(first_vb(p));
    EXPECT_EQ(first_vb(p)->value_type, DPI_TYPE_DISPLAY_STRING);
    EXPECT_EQ(text(first_vb(p)), "Laser Printer");

    struct Case {
        std::string instance;
        int type;
    };
    // An unknown column or a missing component arc gives noSuchObject; an unknown id or an extra
    // arc gives noSuchInstance. Both are value types inside a normal answer, so the error code
    // stays 0.
    const Case cases[] = {
        {"1.1.10." + s(printer), DPI_TYPE_NO_SUCH_OBJECT},
        {"1.1.8", DPI_TYPE_NO_SUCH_OBJECT},
        {"1.1.8." + s(printer) + ".1", DPI_TYPE_NO_SUCH_INSTANCE},
        {"1.1.8.999", DPI_TYPE_NO_SUCH_INSTANCE},
        {"1.1.7." + s(printer), DPI_TYPE_INTEGER32},
        {"1.1.9." + s(printer), DPI_TYPE_DISPLAY_STRING},
        {"1.1.2." + s(soft), DPI_TYPE_DISPLAY_STRING},
        {"1.1.5." + s(soft), DPI_TYPE_DISPLAY_STRING},
    };
    for (const auto& c : cases) {
        auto r = peer->get(OWN, c.instance);
        ASSERT_TRUE(first_vb(r)) << c.instance;
        EXPECT_EQ(first_vb(r)->value_type, c.type) << c.instance;
        EXPECT_EQ(error_of(r), 0) << c.instance;
    }
    EXPECT_EQ(text(first_vb(peer->get(OWN, "1.1.9." + s(printer)))), "Departmental laser printer with two paper trays");
    EXPECT_EQ(text(first_vb(peer->get(OWN, "1.1.5." + s(soft)))), "19970314120000.000000+060");

    // Walk column 8 and compare it with the listing of the dmi tool.
    std::vector<std::string> names;
    std::string inst = "1.1.8";
    // The limit of 50 steps ends the test even if GETNEXT kept returning the same instance.
    for (int i = 0; i < 50; ++i) {
        auto r = peer->getnext(OWN, inst);
        const dpi_varbind* vb = first_vb(r);
        ASSERT_TRUE(vb);
        if (vb->value_type == DPI_TYPE_END_OF_MIB_VIEW) break;
        // Each answer's instance is the start of the next request, which is how an agent walks a
        // column.
        inst = vb->instance_id ? vb->instance_id : "";
        // rfind with position 0 is a prefix test: the first instance outside column 8 ends the
        // walk and is not collected.
        if (inst.rfind("1.1.8.", 0) != 0) break;
        names.push_back(text(vb));
    }
    run_result listing = stack.dmi({"components"});
    for (const auto& n : names) EXPECT_NE(listing.out.find(n), std::string::npos) << n;
    const auto lines = std::count(listing.out.begin(), listing.out.end(), '\n');
    EXPECT_EQ(names.size(), static_cast<std::size_t>(lines - 1)) << listing.out;   // less the heading

    // The walk from nothing starts at column 1 of the first component and ends at column 9.
    auto first = peer->getnext(OWN, "");
    ASSERT_TRUE(first_vb(first));
    EXPECT_EQ(std::string(first_vb(first)->instance_id).rfind("1.1.1.", 0), 0u);
    // 4294967295 is the largest 32-bit id, so nothing in the last column can follow it and the
    // view ends.
    auto end = peer->getnext(OWN, "1.1.9.4294967295");
    ASSERT_TRUE(first_vb(end));
    EXPECT_EQ(first_vb(end)->value_type, DPI_TYPE_END_OF_MIB_VIEW);
    // "2" sorts behind every instance starting with 1, so there is no next one here either.
    auto past = peer->getnext(OWN, "2");
    EXPECT_EQ(first_vb(past)->value_type, DPI_TYPE_END_OF_MIB_VIEW);
}

TEST_F(TorbinTest, MappedGetConvertsValuesAndFindsRowsByKeys) {
    start();
    // Installed Software: group 3 without keys, group 2 keyed by a text.
    auto quota = peer->get(SOFT, "1.3.1.2." + s(soft));
    ASSERT_TRUE(first_vb(quota));
    EXPECT_EQ(first_vb(quota)->value_type, DPI_TYPE_OCTET_STRING);
    // The first four bytes are the high word, 0x00000100 = 256, and 256 * 2^32 = 2^40.
    const std::vector<unsigned char> tib = {0, 0, 1, 0, 0, 0, 0, 0};   // 2^40, high byte first
    EXPECT_EQ(std::vector<unsigned char>(first_vb(quota)->value, first_vb(quota)->value + 8), tib);

    // A text key is written as its length and then one arc per character: 4.98.97.115.104 is
    // "bash".
    auto bash = peer->get(SOFT, "1.2.1.2." + s(soft) + ".4.98.97.115.104");
    EXPECT_EQ(text(first_vb(bash)), "5.2.15");
    // An integer key is a single arc without a length, here disk 0.
    auto disk0 = peer->get(DISKS, "1.2.1.2." + s(disks) + ".0");
    EXPECT_EQ(text(first_vb(disk0)), "EXD-1000");
    auto count = peer->get(SOFT, "1.3.1.3." + s(soft));
    ASSERT_TRUE(first_vb(count));
    EXPECT_EQ(first_vb(count)->value_type, DPI_TYPE_COUNTER32);
    EXPECT_EQ(u32_of(first_vb(count)), 42u);

    struct Case {
        const char* group;
        std::string instance;
        int type;
    };
    // The two answers differ by what is missing: a wrong subtree, group or leading arc gives
    // noSuchObject, while an existing attribute without the requested component or row gives
    // noSuchInstance.
    const Case cases[] = {
        {SOFT, "1.9.1.1." + s(soft), DPI_TYPE_NO_SUCH_OBJECT},                   // no such group
        {SOFT, "1.2.1.1." + s(printer) + ".1.65", DPI_TYPE_NO_SUCH_INSTANCE},   // group, other component
        {SOFT, "1.2.1.2." + s(soft), DPI_TYPE_NO_SUCH_INSTANCE},                 // keys missing
        {SOFT, "1.3.1.1." + s(soft) + ".5", DPI_TYPE_NO_SUCH_INSTANCE},          // keys on a group without
        {SOFT, "1.2.1.2." + s(soft) + ".4.98", DPI_TYPE_NO_SUCH_INSTANCE},       // incomplete key
        {SOFT, "1.2.1.2." + s(soft) + ".3.102.111.111", DPI_TYPE_NO_SUCH_INSTANCE},  // no such row
        {SOFT, "2.3.1.1." + s(soft), DPI_TYPE_NO_SUCH_OBJECT},                   // first arc not 1
        {SOFT, "1.3.1", DPI_TYPE_NO_SUCH_OBJECT},
        {"1.3.6.1.4.1.38451.5.11.9.", "1.3.1.1." + s(soft), DPI_TYPE_NO_SUCH_OBJECT},  // not a map entry
    };
    for (const auto& c : cases) {
        auto r = peer->get(c.group, c.instance);
        ASSERT_TRUE(first_vb(r)) << c.instance;
        EXPECT_EQ(first_vb(r)->value_type, c.type) << c.instance;
    }
}

// The instances a GETNEXT walk of `group` visits from `from`, up to `limit`.
std::vector<std::string> walk(DpiPeer& peer, const std::string& group, std::string from, int limit) {
    std::vector<std::string> seen;
    for (int i = 0; i < limit; ++i) {
        auto r = peer.getnext(group, from);
        const dpi_varbind* vb = first_vb(r);
        if (!vb) {
            seen.push_back("(no answer)");
            break;
        }
        if (vb->value_type == DPI_TYPE_END_OF_MIB_VIEW) {
            seen.push_back("end");
            break;
        }
        // The returned instance becomes the next starting point; an answer without one would start
        // the walk over from the beginning.
        from = vb->instance_id ? vb->instance_id : "";
        seen.push_back(from);
    }
    return seen;
}

TEST_F(TorbinTest, GetNextFollowsGroupsAttributesComponentsAndRowsInBothOrders) {
    start();
    const std::string c = s(soft);
    // Sorted order: by key length first, so "ed" < "vim" < "zsh" < "bash".
    auto rows = walk(*peer, SOFT, "1.2.1.1", 5);
    const std::vector<std::string> want_rows = {
        "1.2.1.1." + c + ".2.101.100", "1.2.1.1." + c + ".3.118.105.109", "1.2.1.1." + c + ".3.122.115.104",
        "1.2.1.1." + c + ".4.98.97.115.104", "1.2.1.2." + c + ".2.101.100"};
    EXPECT_EQ(rows, want_rows);
    // From the last row of the last attribute of group 2 into group 3, and on to the end.
    auto tail = walk(*peer, SOFT, "1.2.1.3." + c + ".4.98.97.115.104", 6);
    const std::vector<std::string> want_tail = {"1.3.1.1." + c, "1.3.1.2." + c, "1.3.1.3." + c, "1.3.1.4." + c, "end"};
    EXPECT_EQ(tail, want_tail);
    // The walk of a whole entry starts at group 1 of the component.
    EXPECT_EQ(walk(*peer, SOFT, "", 1), std::vector<std::string>{"1.1.1.1." + c});
    // Group 1's instances all start with 1.1.1, so 1.1.2 lies behind them and the next one is the
    // first row of group 2.
    EXPECT_EQ(walk(*peer, SOFT, "1.1.2", 1), std::vector<std::string>{"1.2.1.1." + c + ".2.101.100"});
    EXPECT_EQ(walk(*peer, SOFT, "2", 1), std::vector<std::string>{"end"});

    // Two components in one entry: for each attribute of group 1 first the smaller component id.
    const std::uint32_t net = stack.component_id("Ethernet Adapter");
    ASSERT_NE(net, 0u);
    auto both = walk(*peer, DISKS, "1.1.1.1", 2);
    // The order in which the service gave out the ids is not assumed, so the two are sorted before
    // the comparison.
    const std::uint32_t lo = std::min(disks, net), hi = std::max(disks, net);
    EXPECT_EQ(both, (std::vector<std::string>{"1.1.1.1." + s(lo), "1.1.1.1." + s(hi)}));

    // Service-layer order (the printer's entry): rows as the service keeps them.
    auto prows = walk(*peer, PRINTER, "1.3.1.1", 3);
    // Has to stop the test when fewer came back, because the next lines index the vector.
    ASSERT_EQ(prows.size(), 3u);
    EXPECT_EQ(prows[0], "1.3.1.1." + s(printer) + ".2");
    EXPECT_EQ(prows[1], "1.3.1.1." + s(printer) + ".3");
    EXPECT_EQ(prows[2], "1.3.1.1." + s(printer) + ".4");
}

TEST_F(TorbinTest, SetReservesCommitsAndMapsFaults) {
    start();
    const std::string c = s(soft);
    const std::string contact = "1.3.1.1." + c;
    const char* v = "ops@example.org";
    auto reserved = peer->set(DPI_SET, SOFT, contact, DPI_TYPE_DISPLAY_STRING, v, std::strlen(v));
    EXPECT_EQ(error_of(reserved), 0);
    // The SET only reserves; the COMMIT carries the same var-bind again and makes the change.
    auto committed = peer->set(DPI_COMMIT, SOFT, contact, DPI_TYPE_DISPLAY_STRING, v, std::strlen(v));
    EXPECT_EQ(error_of(committed), 0);
    // Reads the value back through the service with the dmi tool, so a noError without a real
    // write would be noticed.
    EXPECT_EQ(stack.dmi({"get", c, "3", "1"}).out, "ops@example.org\n");

    // A 64-bit integer from 8 bytes, high byte first.
    const unsigned char eight[8] = {0, 0, 0, 0, 0, 0, 0x30, 0x39};
    EXPECT_EQ(error_of(peer->set(DPI_SET, SOFT, "1.3.1.2." + c, DPI_TYPE_OCTET_STRING, eight, 8)), 0);
    EXPECT_EQ(error_of(peer->set(DPI_COMMIT, SOFT, "1.3.1.2." + c, DPI_TYPE_OCTET_STRING, eight, 8)), 0);
    EXPECT_EQ(stack.dmi({"get", c, "3", "2"}).out, "12345\n");

    // UNDO after a SET answers noError.
    EXPECT_EQ(error_of(peer->set(DPI_SET, SOFT, contact, DPI_TYPE_DISPLAY_STRING, "x", 1)), 0);
    EXPECT_EQ(error_of(peer->set(DPI_UNDO, SOFT, contact, DPI_TYPE_DISPLAY_STRING, "x", 1)), 0);
    // The text committed earlier is still there, so the undone SET of "x" changed nothing.
    EXPECT_EQ(stack.dmi({"get", c, "3", "1"}).out, "ops@example.org\n");

    const std::uint32_t ticks = 100, n = 7;
    const std::string long_text(40, 'x');
    struct Case {
        const char* what;
        const char* group;
        std::string instance;
        int type;
        const void* value;
        long length;
        int error;
    };
    // The last number is the expected status: 5 genErr, 6 noAccess, 7 wrongType, 8 wrongLength, 17
    // notWritable. The date is 24 characters, one fewer than the 25 of 19970314120000.000000+060
    // in the walk test.
    const Case cases[] = {
        {"read-only", SOFT, "1.3.1.3." + c, DPI_TYPE_COUNTER32, &n, 4, 17},
        {"seven bytes for a 64-bit integer", SOFT, "1.3.1.2." + c, DPI_TYPE_OCTET_STRING, eight, 7, 8},
        {"TimeTicks", SOFT, contact, DPI_TYPE_TIME_TICKS, &ticks, 4, 5},
        {"integer on a text", SOFT, contact, DPI_TYPE_INTEGER32, &n, 4, 7},
        {"longer than the attribute", SOFT, contact, DPI_TYPE_DISPLAY_STRING, long_text.data(), 40, 8},
        {"the own subtree", OWN, "1.1.8." + c, DPI_TYPE_DISPLAY_STRING, "x", 1, 17},
        {"no such object", SOFT, "1.9.1.1." + c, DPI_TYPE_DISPLAY_STRING, "x", 1, 6},
        {"date of 24 characters", SOFT, "1.3.1.4." + c, DPI_TYPE_OCTET_STRING, "199701010000000.000000+0", 24, 8},
    };
    // Only SET is sent, because each of these faults has to be answered at the reserve step,
    // before any COMMIT.
    for (const auto& k : cases) EXPECT_EQ(error_of(peer->set(DPI_SET, k.group, k.instance, k.type, k.value, k.length)), k.error) << k.what;
}

TEST_F(TorbinTest, ComponentTrapsWhenComponentsAreInstalledAndDeleted) {
    start();
    // Counted after start(), so the index `before` is the first trap that the install causes.
    const std::size_t before = peer->traps().size();
    run_result inst = stack.dmi({"install", source_dir() + "/examples/component-interface/sensor.mif"});
    ASSERT_EQ(inst.rc, 0) << inst.err;
    ASSERT_TRUE(peer->wait_traps(before + 1));
    auto t = peer->traps()[before];
    const std::uint32_t sensor = stack.component_id("Example Sensor");
    EXPECT_EQ(t.generic, 6);
    EXPECT_EQ(t.specific, 1);
    // The component id and name come first, and the ComponentID values follow from index 2,
    // starting with attribute 1.
    ASSERT_GE(t.varbinds.size(), 3u);
    EXPECT_EQ(t.varbinds[0].object_id, std::string(OWN) + "1.1.7." + s(sensor));
    EXPECT_EQ(t.varbinds[0].type, DPI_TYPE_INTEGER32);
    EXPECT_EQ(t.varbinds[1].object_id, std::string(OWN) + "1.1.8." + s(sensor));
    EXPECT_EQ(std::string(t.varbinds[1].value.begin(), t.varbinds[1].value.end()), "Example Sensor");
    EXPECT_EQ(t.varbinds[2].object_id, std::string(OWN) + "1.1.1." + s(sensor));

    // The new component joined its map entry.
    auto r = peer->getnext("1.3.6.1.4.1.38451.5.11.5.", "");
    ASSERT_TRUE(first_vb(r));
    EXPECT_EQ(std::string(first_vb(r)->instance_id), "1.1.1.1." + s(sensor));

    ASSERT_EQ(stack.dmi({"delete", s(soft)}).rc, 0);
    ASSERT_TRUE(peer->wait_traps(before + 2));
    auto d = peer->traps()[before + 1];
    EXPECT_EQ(d.specific, 4);   // a software component
    // A delete trap has only the id and the name; the ComponentID values are added for a new
    // component only.
    ASSERT_EQ(d.varbinds.size(), 2u);
    EXPECT_EQ(std::string(d.varbinds[1].value.begin(), d.varbinds[1].value.end()), "Installed Software");
    // The component has left the map as well, so its former instance is an unknown object, not
    // just an unknown row.
    auto gone = peer->get(SOFT, "1.3.1.1." + s(soft));
    EXPECT_EQ(first_vb(gone)->value_type, DPI_TYPE_NO_SUCH_OBJECT);
}

TEST_F(TorbinTest, AgentRestartsCloseAndUnregisterBringRegistrationsBack) {
    start();
    const std::size_t subtrees = example_subtrees().size();
    // The agent goes away and comes back, many times: one new OPEN each, no slot lost.
    for (int i = 2; i <= 21; ++i) {
        peer->drop_connection();
        ASSERT_TRUE(peer->wait_registered(i, subtrees)) << "restart " << i << "\n" << stack.output("torbin");
        // Each round sends one start trap, so the trap total equals i; waiting for it lets a round
        // finish before the next drop.
        ASSERT_TRUE(peer->wait_traps(i)) << "restart " << i;   // the start trap follows the REGISTERs
    }
    EXPECT_EQ(peer->accepted(), 21);
    auto traps = peer->traps();
    EXPECT_EQ(traps[0].generic, 0);
    // The process has not restarted, so every start trap after the first has generic 1.
    EXPECT_EQ(traps.back().generic, 1);
    EXPECT_EQ(text(first_vb(peer->get(OWN, "1.1.8." + s(printer)))), "Laser Printer");

    // UNREGISTER from the agent: REGISTERs again without a new OPEN.
    const std::size_t regs = peer->all_registers().size();
    peer->send_unregister(OWN);
    ASSERT_TRUE(kavel_harness::eventually([&] { return peer->all_registers().size() >= regs + subtrees; }, 30));
    // The count of OPENs stays at 21: the registrations came back over the connection that was
    // already there.
    EXPECT_EQ(peer->opens(), 21);

    // CLOSE from the agent: a new connection and OPEN.
    peer->send_close();
    ASSERT_TRUE(peer->wait_registered(22, subtrees));
}

TEST_F(TorbinTest, OwnSubtreeRefusedWith103CountsAsRegistered) {
    DpiPeer::Options o;
    o.register_error[OWN] = 103;
    // start() also waits for the start trap, so it returns only if the translator carried on after
    // the refusal.
    start(o);
    EXPECT_EQ(peer->traps()[0].generic, 0);
}

TEST_F(TorbinTest, KavelRestartTearsDownAndComesBack) {
    start();
    // A clean stop of the service only; the translator and its agent connection are still up at
    // this point.
    ASSERT_EQ(stack.stop(stack.kavel), 0);
    // The next request finds the service gone: genErr, then the teardown.
    auto r = peer->get(OWN, "1.1.8." + s(printer));
    EXPECT_EQ(error_of(r), 5);
    ASSERT_TRUE(kavel_harness::eventually([&] { return peer->closes() >= 1; }, 30)) << stack.output("torbin");
    // In this teardown the subtrees are unregistered before the CLOSE, so once a CLOSE is seen the
    // list has to be complete.
    EXPECT_EQ(peer->unregistered().size(), example_subtrees().size());
    ASSERT_TRUE(stack.start_kavel());
    // Round 2 gets a longer limit of 60 s, since the translator first has to find the service
    // again and reload its map.
    ASSERT_TRUE(peer->wait_registered(2, example_subtrees().size(), 60s)) << stack.output("torbin");
    EXPECT_EQ(text(first_vb(peer->get(OWN, "1.1.8." + s(printer)))), "Laser Printer");
}

TEST_F(TorbinTest, SecondCopyUsageAndShutdown) {
    start();
    pid_t second = stack.start_torbin(peer->snmp_port(), "second", {"-d", "3", "-t"});
    // The first copy is still running, so the second has to give up by itself with exit code 1 and
    // report code 91.
    EXPECT_EQ(stack.wait_exit(second, 30), 1);
    EXPECT_NE(stack.output("second").find("Initialization failed.  Return code = 91.\n"), std::string::npos);

    pid_t help = stack.start_torbin(peer->snmp_port(), "help", {"-h"});
    // Asking for help also ends with exit code 1, unlike --version below, which ends with 0.
    EXPECT_EQ(stack.wait_exit(help, 30), 1);
    EXPECT_NE(stack.output("help").find("\nUsage: "), std::string::npos);
    EXPECT_NE(stack.output("help").find(" [-t] [-d debuglevel]\n"), std::string::npos);

    // The version alone, without the banner, even while another copy runs.
    pid_t version = stack.start_torbin(peer->snmp_port(), "version", {"--version"});
    EXPECT_EQ(stack.wait_exit(version, 30), 0);
    // Compares the whole output, so a single banner line in front of the version would fail it.
    EXPECT_EQ(stack.output("version"), "Torbin " ZEL_VERSION "\n");

    // SIGTERM: CLOSE to the agent, unregistered from the service, no UNREGISTERs.
    EXPECT_EQ(stack.stop(torbin), 0);
    // The single CLOSE with an empty unregister list sets this shutdown apart from the teardown
    // after a service stop, which unregisters every subtree first.
    EXPECT_EQ(peer->closes(), 1);
    EXPECT_TRUE(peer->unregistered().empty());
}

TEST_F(TorbinTest, ASetLeftHangingIsReleasedAfterItsTime) {
    start();
    const std::size_t traps = peer->traps().size();
    ASSERT_EQ(stack.dmi({"install", source_dir() + "/examples/component-interface/sensor.mif"}).rc, 0);
    ASSERT_TRUE(peer->wait_traps(traps + 1));
    const std::uint32_t sensor = stack.component_id("Example Sensor");
    // A component interface for the sensor's group 2 sees the reserve and release commands.
    pid_t ci = stack.spawn(std::string(std::getenv("ZEL_BIN_DIR")) + "/../tests/tb_ci_event", {"--serve", s(sensor), "2", "60"}, "ci");
    // The SETs below have to wait for this line: before the interface is registered it would not
    // see their commands.
    ASSERT_TRUE(kavel_harness::eventually([&] { return stack.output("ci").find("registered") != std::string::npos; }, 30));
    const std::string sub = "1.3.6.1.4.1.38451.5.11.5.", location = "1.2.1.2." + s(sensor);

    // SET and UNDO: reserved and released at once.
    EXPECT_EQ(error_of(peer->set(DPI_SET, sub, location, DPI_TYPE_DISPLAY_STRING, "lab", 3)), 0);
    EXPECT_EQ(error_of(peer->set(DPI_UNDO, sub, location, DPI_TYPE_DISPLAY_STRING, "lab", 3)), 0);
    EXPECT_TRUE(kavel_harness::eventually([&] { return stack.output("ci").find("request 0x303") != std::string::npos; }, 10))
        << stack.output("ci");

    // A SET that sees neither COMMIT nor UNDO: released 180 to 250 "seconds" later.
    const std::size_t mark = stack.output("ci").size();
    // Taken before the SET is sent, so the measured time includes its round trip and is never
    // shorter than the reservation really lasted.
    const auto set_at = std::chrono::steady_clock::now();
    EXPECT_EQ(error_of(peer->set(DPI_SET, sub, location, DPI_TYPE_DISPLAY_STRING, "attic", 5)), 0);
    ASSERT_TRUE(kavel_harness::eventually([&] { return stack.output("ci").find("request 0x303", mark) != std::string::npos; }, 60))
        << stack.output("ci");
    const auto after = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - set_at).count();
    EXPECT_GE(after, 180 * SECOND_MS) << stack.output("ci");
    // The extra 3000 ms allow for process and polling delays and are not scaled: with SECOND_MS at
    // 10 the accepted range is 1800 to 5500 ms.
    EXPECT_LE(after, 250 * SECOND_MS + 3000) << stack.output("ci");
    EXPECT_NE(stack.output("ci").find("request 0x302", mark), std::string::npos) << stack.output("ci");
    stack.stop(ci);
}

TEST_F(TorbinTest, HugeBinaryMapFileAndAgentGarbageAreSurvived) {
    // Two megabytes of noise around one good line (and a good line cut by a NUL).
    std::string noise;
    // The fixed seed gives the same noise on every run, so a failure can be repeated. The unsigned
    // multiplication wraps around by definition.
    std::uint32_t x = 12345;
    for (int i = 0; i < 2 << 20; ++i) {
        x = x * 1103515245u + 12345u;
        noise.push_back(static_cast<char>(x >> 16));
    }
    static const char cut[] = "\"1.3.6.1.4.1.38451.5.11.8\" N 0\0 0 0 \"Laser Printer\" 0 0\n";
    // The newline in front ends the last line of noise, so the good line stands alone.
    std::string map = noise + "\n\"1.3.6.1.4.1.38451.5.11.7\" N 0 0 0 \"Installed Software\" 0 0\n" +
                      std::string(cut, sizeof cut - 1) + noise;
    // Written before start(), because the translator loads its map while starting up.
    std::ofstream(stack.dir.dmi / "agent" / "torbin.map", std::ios::binary | std::ios::trunc) << map;
    // Two subtrees are expected: the own one and the single good line. Neither the noise nor the
    // cut line may add a third.
    start({}, 2);
    EXPECT_EQ(peer->registered(), (std::vector<std::string>{OWN, "1.3.6.1.4.1.38451.5.11.7."}));
    EXPECT_EQ(text(first_vb(peer->get("1.3.6.1.4.1.38451.5.11.7.", "1.3.1.1." + s(soft)))), "root@localhost");

    // A packet that does not parse is dropped; the next request is served.
    peer->send_raw({0, 5, 0xde, 0xad, 0xbe, 0xef, 0});
    EXPECT_EQ(text(first_vb(peer->get(OWN, "1.1.8." + s(printer)))), "Laser Printer");
    // A packet cut short by the agent going away: a new connection and OPEN.
    peer->send_raw({0x0f, 0xff, 2, 2});
    peer->drop_connection();
    ASSERT_TRUE(peer->wait_registered(2, 2)) << stack.output("torbin");
    // An answered request after the new round shows that the half-read packet left nothing behind
    // in the new connection.
    EXPECT_EQ(text(first_vb(peer->get(OWN, "1.1.8." + s(printer)))), "Laser Printer");
}

}  // namespace
