/*
 * Checks the base helpers through their public calls: allocator blocks, counted strings, date
 * texts, code lookups and the linked chain. Each test builds its own data and shares no state with
 * the others, so they can run in any order. Several checks sit exactly on a limit, where an
 * off-by-one or a wrapped sum would show.
 */
#include <cstring>
#include <gtest/gtest.h>
#include <vector>

#include "base/sl_alloc.h"
#include "base/sl_chain.h"
#include "protocol/block.h"
#include "base/sl_date.h"
#include "base/sl_string.h"

TEST(SlAlloc, TaggedZeroFilledAligned) {
    for (std::size_t size : {0u, 1u, 12u, 13u, 100u, 4096u}) {
        SCOPED_TRACE(size);
        auto* p = static_cast<unsigned char*>(sl_alloc(size));
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % 16, 0u);
        EXPECT_GE(sl_block_size(p), size);
        EXPECT_EQ(std::memcmp(p - SL_ALLOC_HEADER, "QXTL", 4), 0);
        // Runs over the whole usable block, which may exceed the requested size, so the slack must
        // be zero too. It has to come before the 0xAB fill.
        for (std::size_t i = 0; i < sl_block_size(p); ++i) ASSERT_EQ(p[i], 0);
        std::memset(p, 0xAB, size);
        sl_free(p);
    }
}

TEST(SlAlloc, UntaggedAndNullAreIgnored) {
    alignas(16) unsigned char foreign[64] = {};
    sl_free(foreign + 16);  // no tag in front: left alone
    sl_free(nullptr);
    EXPECT_EQ(sl_block_size(foreign + 16), 0u);
    // Adding a header to this size would wrap to a small number, so the request has to fail
    // instead of returning a short block.
    EXPECT_EQ(sl_alloc(SIZE_MAX), nullptr);
}

TEST(CountedString, ReadWriteAndBounds) {
    std::vector<std::uint8_t> b(10);
    // An exact fit: offset 1, 4 length bytes and 5 text bytes end at 10, the buffer's size.
    ASSERT_TRUE(cs_write(b, 1, "hello"));
    EXPECT_EQ(*cs_read(b, 1), "hello");
    EXPECT_FALSE(cs_write(b, 2, "hello"));   // one byte short
    zel::put_le32(b, 1, 6);                   // length claims a byte past the end
    EXPECT_FALSE(cs_read(b, 1).has_value());
    // In 32-bit arithmetic the text offset 5 plus this length would wrap to 4 and seem to fit.
    zel::put_le32(b, 1, 0xFFFFFFFF);
    EXPECT_FALSE(cs_read(b, 1).has_value());
}

TEST(DmiDate, FormatSignAndCheck) {
    // The last field is in minutes and its sign flips in the text: -60 prints as +060, and 300
    // below as -300.
    dmi_clock east{1997, 3, 4, 5, 6, 7, 123000, -60};
    dmi_date d = dmi_date_format(east);
    EXPECT_EQ(std::string_view(d.data(), 25), "19970304050607.123000+060");
    EXPECT_EQ(d[25] | d[26] | d[27], 0);
    dmi_clock west{2026, 12, 22, 23, 59, 59, 0, 300};
    d = dmi_date_format(west);
    EXPECT_EQ(std::string_view(d.data(), 25), "20261222235959.000000-300");
    dmi_clock utc{2000, 1, 1, 0, 0, 0, 0, 0};
    EXPECT_EQ(std::string_view(dmi_date_format(utc).data(), 25), "20000101000000.000000+000");
    EXPECT_TRUE(dmi_date_check(std::string_view(dmi_date_now().data(), 25)));

    struct Case { const char* text; bool ok; };
    // The check is of form, not calendar: all zeros pass. Asterisks may fill a whole field, but
    // one mixed with digits in the year fails.
    for (Case c : {Case{"00000000000000.000000+000", true}, Case{"****0304050607.123000-060", true},
                   Case{"19970304050607.******+***", true}, Case{"*9970304050607.123000+060", false},
                   Case{"19970304050607.123000*060", false}, Case{"19970304050607,123000+060", false},
                   Case{"19970304050607.123000+06", false}, Case{"1997030405060a.123000+060", false}}) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(dmi_date_check(c.text), c.ok);
    }
}

TEST(Codes, LevelCheckWords) {
    EXPECT_TRUE(sl_level_check_ok(0x444D4931));
    EXPECT_TRUE(sl_level_check_ok(0x444D3131));
    EXPECT_FALSE(sl_level_check_ok(0x31494D44));  // "DMI1" in memory
    EXPECT_STREQ(sl_status_name(258), "component not found");
    EXPECT_EQ(sl_status_name(12345), nullptr);
}

namespace {
struct Link {
    int id;
    Link* next = nullptr;
};
std::vector<int> ids(const sl_chain<Link>& c) {
    std::vector<int> out;
    c.each([&](const Link* l) { out.push_back(l->id); });
    return out;
}
}  // namespace

TEST(SlChain, KeepsOrderAndSurvivesRemovalDuringAWalk) {
    Link a{1}, b{2}, c{3}, d{4}, stray{9};
    sl_chain<Link> chain;
    chain.push_back(&b);
    chain.push_back(&c);
    // Placed between two push_back calls, so appending d also shows that the tail survived a push
    // at the front.
    chain.push_front(&a);
    chain.push_back(&d);
    EXPECT_EQ(ids(chain), (std::vector<int>{1, 2, 3, 4}));
    EXPECT_FALSE(chain.unlink(&stray));
    EXPECT_TRUE(chain.unlink(&c));
    EXPECT_EQ(ids(chain), (std::vector<int>{1, 2, 4}));
    // A walk may take out the record it stands on.
    chain.each([&](Link* l) {
        if (l->id == 2) chain.unlink(l);
    });
    EXPECT_EQ(ids(chain), (std::vector<int>{1, 4}));
    std::vector<int> gone;
    // The second callback receives each record taken out; only d is left for pop_front.
    chain.remove_if([](const Link* l) { return l->id == 1; }, [&](Link* l) { gone.push_back(l->id); });
    EXPECT_EQ(gone, (std::vector<int>{1}));
    EXPECT_EQ(chain.pop_front(), &d);
    EXPECT_TRUE(chain.empty());
    EXPECT_EQ(chain.pop_front(), nullptr);
}
