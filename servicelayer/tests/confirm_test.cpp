// The confirm-buffer writer: records from the front, variable parts packed down
// from the back, statuses when full, and the state found again across calls.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "protocol/block.h"
#include "servicelayer/sl_confirm.h"
#include "base/sl_date.h"

namespace {

struct Answer {
    std::vector<std::uint8_t> block = std::vector<std::uint8_t>(CB_HEADER_SIZE + 16, 0);
    std::vector<std::uint8_t> confirm;
    Answer(std::uint32_t code, std::size_t confirm_size) : confirm(confirm_size, 0xEE) {
        zel::put_le32(block, CB_COMMAND, code);
    }
    std::uint32_t count() const { return *zel::get_le32(block, CB_CONFIRM_COUNT); }
    std::uint32_t status() const { return *zel::get_le32(block, CB_STATUS); }
    std::uint32_t at(std::size_t off) const { return *zel::get_le32(confirm, off); }
    std::string text(std::size_t off) const {
        std::uint32_t len = at(off);
        return std::string(reinterpret_cast<const char*>(confirm.data() + off + 4), len);
    }
};

std::vector<std::uint8_t> counted(std::string_view s) {
    std::vector<std::uint8_t> v(4 + s.size());
    zel::put_le32(v, 0, static_cast<std::uint32_t>(s.size()));
    zel::put_bytes(v, 4, zel::as_bytes(s));
    return v;
}

}  // namespace

TEST(Confirm, LayoutsOfEveryFamily) {
    struct Case { std::uint32_t code, size; std::vector<std::uint32_t> places; };
    const Case cases[] = {
        {CMD_REGISTER_MGMT, 12, {0, 4}},      {CMD_REGISTER_CI, 12, {0, 4}},
        {CMD_LIST_COMPONENT, 28, {8, 16}},    {CMD_LIST_NEXT_COMPONENT, 28, {8, 16}},
        {CMD_LIST_FIRST_GROUP, 20, {4, 8, 16}}, {CMD_LIST_NEXT_ATTRIBUTE, 28, {4, 24}},
        {CMD_GET_ATTRIBUTE, 16, {12}},        {CMD_GET_NEXT_ROW, 32, {8}},
    };
    for (const auto& c : cases) {
        const sl_confirm_layout* l = sl_confirm_layout_for(c.code);
        ASSERT_NE(l, nullptr) << std::hex << c.code;
        EXPECT_EQ(l->record_size, c.size);
        ASSERT_EQ(l->place_count, c.places.size());
        for (std::size_t i = 0; i < c.places.size(); ++i) EXPECT_EQ(l->places[i], c.places[i]);
    }
    for (std::uint32_t code : {0x101u, 0x203u, 0x20Cu, 0x301u, 0x402u}) EXPECT_EQ(sl_confirm_layout_for(code), nullptr);
}

TEST(Confirm, RecordsGrowUpAndPartsPackDownAcrossCalls) {
    Answer a(CMD_REGISTER_MGMT, 64);
    auto dmi = counted("DMI 1.1"), ver = counted("SL 1");
    sl_confirm_part parts[] = {{dmi, 0}, {ver, 4}};
    auto rec = append_confirm_record(a.block, a.confirm, parts);
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->data(), a.confirm.data());
    EXPECT_EQ(a.at(0), 64u - 11);       // first part ends at the buffer end
    EXPECT_EQ(a.at(4), 64u - 11 - 8);   // the next one right below it
    EXPECT_EQ(a.text(a.at(0)), "DMI 1.1");
    EXPECT_EQ(a.text(a.at(4)), "SL 1");
    EXPECT_EQ(a.at(8), 0u);             // fixed fields are left zero for the caller
    EXPECT_EQ(a.count(), 1u);

    // A second call finds the low mark again from the first record's offsets.
    auto x = counted("x");
    sl_confirm_part more[] = {{x, 0}, {{}, 4}};
    ASSERT_TRUE(append_confirm_record(a.block, a.confirm, more));
    EXPECT_EQ(a.at(12), 64u - 19 - 5);
    EXPECT_EQ(a.at(16), 64u - 19 - 5);  // a part of length 0 gets the current lowest offset
    EXPECT_EQ(a.count(), 2u);
    EXPECT_EQ(a.status(), 0u);
}

TEST(Confirm, FullBufferGives512FirstAnd1Later) {
    Answer a(CMD_GET_ATTRIBUTE, 40);
    std::vector<std::uint8_t> value(8, 7);
    sl_confirm_part parts[] = {{value, 12}};
    ASSERT_TRUE(append_confirm_record(a.block, a.confirm, parts));  // 16 + 8 of 40
    const auto before = a.confirm;
    EXPECT_FALSE(append_confirm_record(a.block, a.confirm, parts));  // 24 more do not fit in 16
    EXPECT_EQ(a.status(), SL_MORE_DATA);
    EXPECT_EQ(a.count(), 1u);
    EXPECT_EQ(a.confirm, before);  // nothing written

    Answer b(CMD_GET_ATTRIBUTE, 23);
    EXPECT_FALSE(append_confirm_record(b.block, b.confirm, parts));
    EXPECT_EQ(b.status(), SL_CONFIRM_TOO_SMALL);
    EXPECT_EQ(b.count(), 0u);

    // Exactly full fits.
    Answer c(CMD_GET_ATTRIBUTE, 24);
    EXPECT_TRUE(append_confirm_record(c.block, c.confirm, parts));
    EXPECT_EQ(c.status(), 0u);
}

TEST(Confirm, NestedPartsAndPlanAgree) {
    // An array referring to names packed just before it, as listings build them.
    Answer a(CMD_LIST_NEXT_ATTRIBUTE, 128);
    auto name = counted("Speed"), e1 = counted("Low"), e2 = counted("High");
    std::vector<std::uint8_t> array(16, 0);
    sl_confirm_part parts[] = {{name, 4}, {e1}, {e2}, {array, 24}};
    std::uint32_t planned[4], got[4];
    sl_confirm_plan(sl_confirm_free(a.block, a.confirm).low, parts, planned);
    zel::put_le32(array, 4, planned[1]);
    zel::put_le32(array, 12, planned[2]);
    ASSERT_TRUE(append_confirm_record(a.block, a.confirm, parts, got));
    for (int i = 0; i < 4; ++i) EXPECT_EQ(planned[i], got[i]);
    EXPECT_EQ(a.text(a.at(a.at(24) + 4)), "Low");
    EXPECT_EQ(a.text(a.at(a.at(24) + 12)), "High");
    EXPECT_EQ(a.text(a.at(4)), "Speed");
    // The array is the lowest part, so the next record packs below it.
    EXPECT_EQ(sl_confirm_free(a.block, a.confirm).low, a.at(24));
}

TEST(Confirm, TakeBackRestoresTheFreeSpace) {
    Answer a(CMD_LIST_NEXT_COMPONENT, 200);
    auto n1 = counted("one"), n2 = counted("two-two");
    sl_confirm_part p1[] = {{n1, 8}, {{}, 16}}, p2[] = {{n2, 8}, {{}, 16}};
    ASSERT_TRUE(append_confirm_record(a.block, a.confirm, p1));
    const auto space1 = sl_confirm_free(a.block, a.confirm);
    ASSERT_TRUE(append_confirm_record(a.block, a.confirm, p2));
    ASSERT_TRUE(sl_confirm_take_back(a.block, a.confirm));
    EXPECT_EQ(a.count(), 1u);
    const auto space = sl_confirm_free(a.block, a.confirm);
    EXPECT_EQ(space.low, space1.low);
    EXPECT_EQ(space.records_end, space1.records_end);
    EXPECT_EQ(a.at(28 + 8), 0u);  // the record taken back is cleared
    EXPECT_EQ(a.text(a.at(8)), "one");
    ASSERT_TRUE(sl_confirm_take_back(a.block, a.confirm));
    EXPECT_FALSE(sl_confirm_take_back(a.block, a.confirm));
}

TEST(Confirm, DamagedStateIsRefusedNotFollowed) {
    // A count larger than the buffer can hold, a command without layout, a block
    // too short to carry the fields: no write, no status invented.
    Answer a(CMD_GET_ATTRIBUTE, 64);
    zel::put_le32(a.block, CB_CONFIRM_COUNT, 1000);
    std::vector<std::uint8_t> v(4, 1);
    sl_confirm_part parts[] = {{v, 12}};
    EXPECT_FALSE(append_confirm_record(a.block, a.confirm, parts));
    EXPECT_EQ(a.status(), SL_MORE_DATA);

    Answer b(CMD_LIST_GROUP_PRAGMA, 64);
    EXPECT_FALSE(append_confirm_record(b.block, b.confirm, parts));
    EXPECT_EQ(b.status(), 0u);

    std::vector<std::uint8_t> shortblock(20, 0);
    EXPECT_FALSE(append_confirm_record(shortblock, a.confirm, parts));

    // An offset in an earlier record that points past the buffer is ignored.
    Answer c(CMD_GET_ATTRIBUTE, 64);
    zel::put_le32(c.block, CB_CONFIRM_COUNT, 1);
    zel::put_le32(c.confirm, 12, 0xFFFFFF00u);
    EXPECT_EQ(sl_confirm_free(c.block, c.confirm).low, 64u);
}

TEST(Confirm, TimeStampHasTheDateLayout) {
    std::vector<std::uint8_t> d(30, 0xAA);
    ASSERT_TRUE(sl_time_stamp(d));
    std::string_view text(reinterpret_cast<const char*>(d.data()), DMI_DATE_TEXT);
    EXPECT_TRUE(dmi_date_check(text)) << text;
    EXPECT_EQ(d[25], 0);
    EXPECT_EQ(d[27], 0);
    EXPECT_EQ(d[28], 0xAA);  // exactly 28 bytes written
    std::vector<std::uint8_t> small(27, 0);
    EXPECT_FALSE(sl_time_stamp(small));
}
