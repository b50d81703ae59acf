// Event blocks as the translator reads them: the checks, component-interface
// event data with offsets inside and outside the block, the listing of an
// added component, and the DMI values of event traps.
#include <gtest/gtest.h>

#include "translator/tb_trap.h"
#include "translator/tb_blocks.h"
#include "translator/tb_map.h"

using namespace tb;

namespace {

// Zero-filled bytes of a fixed size, so a field that a test does not put reads as 0. Nothing
// checks offsets against the size: text() writes a 4-byte length and then the characters without a
// terminator, so it needs off + 4 + s.size() bytes of room.
struct block {
    std::vector<std::uint8_t> b;
    explicit block(std::size_t n) : b(n, 0) {}
    void put(std::size_t off, std::uint32_t v) { zel::put_le32(b, off, v); }
    void text(std::size_t off, std::string_view s) {
        put(off, static_cast<std::uint32_t>(s.size()));
        std::copy(s.begin(), s.end(), b.begin() + off + 4);
    }
};

// A component-interface event: one group entry with `cls`, one row of group 7
// with one integer value 42 of attribute 3.
block ci_event(std::string_view cls = "EXAMPLE|Readings|001") {
    // Offsets count from the block's start. The group entry sits at 56, its row array at 120
    // points to the row at 128, and the value entry follows 16 bytes later at 144, pointing to the
    // bytes at 170. The default class text has 20 characters and fills 84 to 103; one longer than
    // 36 would be partly overwritten by the row array.
    block e(200);
    e.put(EV_LEVEL_CHECK, SL_LEVEL_CHECK_B);
    e.put(EV_TYPE, 1);
    e.put(EV_LENGTH, 200);
    e.put(EV_COMPONENT, 5);
    e.put(EV_DATA_OFFSET, 52);
    e.put(52, 1);              // one group entry
    e.put(56 + EVG_CLASS, 80);
    e.put(56 + EVG_ROWS, 1);
    e.put(56 + EVG_ROW_ARRAY, 120);
    e.text(80, cls);
    e.put(120, 128);           // the first row
    e.put(128 + EVR_GROUP, 7);
    e.put(128 + EVR_COUNT, 1);
    e.put(144 + EVV_ATTRIBUTE, 3);
    e.put(144 + EVV_TYPE, DMI_INTEGER);
    e.put(144 + EVV_VALUE, 170);
    e.put(170, 42);
    return e;
}

TEST(EventBlock, ChecksAndOffsetsOutsideTheBlock) {
    struct Case {
        const char* what;
        std::size_t off;
        std::uint32_t value;
        int check;
        bool readable;
    };
    // Each case overwrites one 32-bit field of a fresh event. The outside offsets sit just short
    // of the 200-byte end: a 4-byte read at 198 would reach 202. The group count 0x40000000 times
    // 16-byte entries is 2^34, which a 32-bit product would turn into 0.
    const Case cases[] = {
        {"as made", 0, SL_LEVEL_CHECK_B, 0, true},
        {"other level check", EV_LEVEL_CHECK, SL_LEVEL_CHECK_A, 20, false},
        {"status 1", EV_STATUS, 1, 21, false},
        {"data offset beyond the length", EV_DATA_OFFSET, 201, 21, false},
        {"length beyond the copy", EV_LENGTH, 400, 21, false},
        {"event type 4", EV_TYPE, 4, 22, false},
        {"class text outside", 56 + EVG_CLASS, 198, 0, false},
        {"row array outside", 56 + EVG_ROW_ARRAY, 197, 0, false},
        {"row outside", 120, 190, 0, false},
        {"value outside", 144 + EVV_VALUE, 198, 0, false},
        {"value count too large", 128 + EVR_COUNT, 1000000, 0, false},
        {"group entries beyond the block", 52, 0x40000000, 0, false},
        {"no group entries", 52, 0, 0, false},
    };
    for (const auto& c : cases) {
        block e = ci_event();
        e.put(c.off, c.value);
        EXPECT_EQ(event_check(e.b), c.check) << c.what;
        // A block that event_check refuses is not handed on, so `readable` counts only where check
        // is 0.
        if (c.check) continue;
        tb_ci_event ev;
        EXPECT_EQ(read_ci_event(e.b, ev), c.readable) << c.what;
    }
    tb_ci_event ev;
    ASSERT_TRUE(read_ci_event(ci_event().b, ev));
    EXPECT_EQ(ev.comp, 5u);
    EXPECT_EQ(ev.group, 7u);
    EXPECT_EQ(ev.classes, std::vector<std::string>{"EXAMPLE|Readings|001"});
    ASSERT_EQ(ev.values.size(), 1u);
    EXPECT_EQ(ev.values[0].attr, 3u);
    EXPECT_EQ(ev.values[0].raw, (std::vector<std::uint8_t>{42, 0, 0, 0}));
}

TEST(EventBlock, DmiValuesOfEventTraps) {
    struct Case {
        std::uint32_t type;
        std::vector<std::uint8_t> raw;
        bool ok;
        int kind;
        std::vector<std::uint8_t> value;
    };
    // 28 bytes go in and 25 come out; as they are all alike, the case checks the length, not which
    // bytes are kept.
    std::vector<std::uint8_t> date(28, '1');
    const Case cases[] = {
        {DMI_COUNTER, {7, 0, 0, 0}, true, 65, {7, 0, 0, 0}},
        {DMI_COUNTER64, {7, 0, 0, 0, 5, 0, 0, 0}, true, 65, {7, 0, 0, 0}},   // the low word only
        {DMI_GAUGE, {1, 2, 3, 4}, true, 66, {1, 2, 3, 4}},
        {DMI_INTEGER, {9, 0, 0, 0}, true, 2, {9, 0, 0, 0}},
        {DMI_INTEGER64, {1, 2, 3, 4, 5, 6, 7, 8}, true, 4, {8, 7, 6, 5, 4, 3, 2, 1}},   // high byte first
        {DMI_OCTETSTRING, {0, 1}, true, 4, {0, 1}},
        {DMI_DISPLAYSTRING, {'h', 'i'}, true, 7, {'h', 'i'}},
        {DMI_DATE, date, true, 7, std::vector<std::uint8_t>(25, '1')},
        {9, {1}, false, 0, {}},
    };
    for (const auto& c : cases) {
        tb_trap_varbind vb;
        EXPECT_EQ(event_value_varbind({1, c.type, c.raw}, vb), c.ok) << c.type;
        if (!c.ok) continue;
        EXPECT_EQ(vb.kind, c.kind) << c.type;
        EXPECT_EQ(vb.value, c.value) << c.type;
    }
    // Long text is cut, not refused: 5000 characters give 1199 bytes.
    tb_trap_varbind big;
    ASSERT_TRUE(event_value_varbind({1, DMI_DISPLAYSTRING, std::vector<std::uint8_t>(5000, 'x')}, big));
    EXPECT_EQ(big.value.size(), 1199u);
}

TEST(EventBlock, AddedComponentListing) {
    // Event data: a CMD_LIST_COMPONENT answer with one record, two groups, the
    // second with a class text ending in "Software".
    block e(300);
    e.put(EV_LEVEL_CHECK, SL_LEVEL_CHECK_B);
    e.put(EV_TYPE, EV_COMPONENT_ADDED);
    e.put(EV_LENGTH, 300);
    e.put(EV_COMPONENT, 9);
    e.put(EV_DATA_OFFSET, 80);
    // Offsets in this listing count from the start of the data, not of the block as in ci_event:
    // the name at 100 lies at block offset 180. The group list at 40 takes 8 bytes per group, an
    // id and then the offset of its class text.
    const std::size_t d = 80;
    e.put(d + CREC_ID, 9);
    e.put(d + CREC_NAME, 100);
    e.put(d + CREC_GROUP_COUNT, 2);
    e.put(d + CREC_GROUPS, 40);
    e.put(d + 40, 1);
    e.put(d + 44, 120);
    e.put(d + 48, 2);
    e.put(d + 52, 150);
    e.text(d + 100, "Editor");
    e.text(d + 120, "DMTF|ComponentID|001");
    e.text(d + 150, "DMTF|Software");
    tb_trap_record t;
    std::uint32_t comp = 0;
    std::string name;
    ASSERT_TRUE(component_trap(e.b, t, comp, name));
    EXPECT_EQ(comp, 9u);
    EXPECT_EQ(name, "Editor");
    EXPECT_EQ(t.generic, 6);
    EXPECT_EQ(t.specific, 3);
    ASSERT_EQ(t.varbinds.size(), 2u);
    EXPECT_EQ(t.varbinds[0].group, std::string(OWN_SUBTREE) + "1.1.7.");
    EXPECT_EQ(t.varbinds[0].instance, "9");
    EXPECT_EQ(t.varbinds[1].kind, 4);

    e.put(EV_TYPE, EV_COMPONENT_DELETED);
    e.put(d + 52, 0);   // no class text: not software
    // t = {} empties the record before the call, so no varbind of the earlier trap carries over.
    ASSERT_TRUE(component_trap(e.b, t = {}, comp, name));
    EXPECT_EQ(t.specific, 2);

    // 80 + 290 = 370 lies beyond the block's 300 bytes.
    e.put(d + CREC_NAME, 290);   // the name runs past the block
    EXPECT_FALSE(component_trap(e.b, t = {}, comp, name));
}

}  // namespace
