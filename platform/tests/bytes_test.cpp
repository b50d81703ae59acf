/*
 * Checks byte access that refuses to leave its span: the free functions report a refusal call by
 * call, while the reader and writer remember it, so a chain of calls can be checked once with
 * ok().
 */
#include "platform/bytes.h"

#include <array>
#include <gtest/gtest.h>

using namespace zel;

TEST(Bytes, EndianReadsAndWrites) {
    std::array<std::uint8_t, 8> b{0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08};
    EXPECT_EQ(*get_le16(b, 0), 0x0201);
    EXPECT_EQ(*get_be16(b, 0), 0x0102);
    EXPECT_EQ(*get_le32(b, 4), 0x08070605u);
    EXPECT_EQ(*get_be32(b, 4), 0x05060708u);
    EXPECT_EQ(*get_le64(b, 0), 0x0807060504030201ull);
    EXPECT_EQ(*get_be64(b, 0), 0x0102030405060708ull);

    std::array<std::uint8_t, 8> w{};
    ASSERT_TRUE(put_be32(w, 0, 0xA1B2C3D4u));
    ASSERT_TRUE(put_le32(w, 4, 0xA1B2C3D4u));
    EXPECT_EQ(w, (std::array<std::uint8_t, 8>{0xA1, 0xB2, 0xC3, 0xD4, 0xD4, 0xC3, 0xB2, 0xA1}));
}

// In six bytes a four-byte field fits up to offset 2 (2 + 4 = 6). SIZE_MAX - 1 is there because
// adding 4 to it wraps round to 2, which a plain sum check would accept.
TEST(Bytes, FieldsOutsideTheSpanAreRefused) {
    std::array<std::uint8_t, 6> b{};
    struct Case { std::size_t off; bool ok32; };
    for (Case c : {Case{0, true}, Case{2, true}, Case{3, false}, Case{6, false}, Case{SIZE_MAX - 1, false}}) {
        SCOPED_TRACE(c.off);
        EXPECT_EQ(get_le32(b, c.off).has_value(), c.ok32);
        EXPECT_EQ(put_le32(b, c.off, 0xFFFFFFFFu), c.ok32);
    }
    // The accepted writes at 0 and 2 cover bytes 0-3 and 2-5, together the whole array.
    EXPECT_EQ(b, (std::array<std::uint8_t, 6>{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));
    EXPECT_FALSE(slice(bytes_view(b), 4, 3).has_value());
    EXPECT_FALSE(fits(10, 5, SIZE_MAX));  // no wrap-around
}

TEST(Bytes, ReaderFailureIsSticky) {
    std::array<std::uint8_t, 5> b{0x00, 0x03, 'a', 'b', 'c'};
    ByteReader r(b);
    EXPECT_EQ(r.be16(), 3);
    EXPECT_EQ(r.bytes(3).size(), 3u);
    EXPECT_TRUE(r.ok());
    EXPECT_EQ(r.u8(), 0);
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(r.remaining(), 0u);
    ByteReader r2(b);
    EXPECT_TRUE(r2.bytes(6).empty());
    EXPECT_FALSE(r2.ok());
    EXPECT_EQ(r2.u8(), 0);  // later reads fail even where a byte would be there
}

TEST(Bytes, WriterStopsAtTheEnd) {
    std::array<std::uint8_t, 6> b{};
    ByteWriter w(b);
    w.be16(0x1234).le32(0x01020304);
    EXPECT_TRUE(w.ok());
    w.u8(9);
    EXPECT_FALSE(w.ok());
    // 2 + 4 bytes fill the span exactly, and the refused ninth value changed none of them.
    EXPECT_EQ(b, (std::array<std::uint8_t, 6>{0x12, 0x34, 0x04, 0x03, 0x02, 0x01}));
}
