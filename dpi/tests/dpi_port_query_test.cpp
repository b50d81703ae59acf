// The bytes of the DPI port query and the reading of its reply.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dpi/dpi_port_query.h"

namespace {

using Bytes = std::vector<unsigned char>;

// The encoded object name, 13 bytes with tag and length. Byte 11 is the selector, here 1 to match
// the default in query.
const Bytes kName = {0x06, 0x0B, 0x2B, 0x06, 0x01, 0x04, 0x01, 0x02, 0x02, 0x01, 0x01, 0x01, 0x00};

// Returns exactly the bytes built, or an empty vector when the builder refuses.
Bytes query(const char* community, int selector = 1) {
    Bytes b(DPI_PORT_QUERY_BUFFER_SIZE);
    int n = buildDPI_port_query(b.data(), b.size(), community, selector);
    // A negative result is handled before the cast; -1 as a size_t would ask resize for an
    // enormous vector.
    b.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
    return b;
}

// An agent's answer: some GetResponse head, then the name and `tail`.
Bytes reply(const Bytes& tail, const Bytes& name = kName) {
    // The lengths in this head are fixed and fit only a 5-byte tail: 28 + 13 + 5 - 2 = 44 = 0x2C.
    // Shorter tails still parse because the reader works from the end.
    Bytes b = {0x30, 0x2C, 0x02, 0x01, 0x00, 0x04, 0x06, 'p', 'u', 'b', 'l', 'i', 'c',
               0xA2, 0x1F, 0x02, 0x01, 0x01, 0x02, 0x01, 0x00, 0x02, 0x01, 0x00,
               0x30, 0x14, 0x30, 0x12};
    b.insert(b.end(), name.begin(), name.end());
    b.insert(b.end(), tail.begin(), tail.end());
    return b;
}

}  // namespace

TEST(DpiPortQuery, RequestIsAnSnmpV1GetRequestForDpiPortForTcp) {
    Bytes expected = {0x30, 41, 0x02, 0x01, 0x00, 0x04, 6, 'p', 'u', 'b', 'l', 'i', 'c',
                      0xA0, 0x1C, 0x02, 0x01, 0x01, 0x02, 0x01, 0x00, 0x02, 0x01, 0x00,
                      0x30, 0x11, 0x30, 0x0F};
    expected.insert(expected.end(), kName.begin(), kName.end());
    expected.insert(expected.end(), {0x05, 0x00});
    EXPECT_EQ(query("public"), expected);
    Bytes udp = query("public", 0);
    ASSERT_EQ(udp.size(), expected.size());
    // The name's last byte and the two NULL bytes follow the selector.
    EXPECT_EQ(udp[udp.size() - 4], 0);   // the selector, next-to-last byte of the name
}

TEST(DpiPortQuery, CommunityIsBoundedByTheOneByteLength) {
    // Everything but the community takes 37 bytes, so 92 characters give 129 in all and a length
    // byte of 127. One more would need 128, which the short length form cannot express.
    const std::string c92(92, 'c'), c93(93, 'c');
    const Bytes q = query(c92.c_str());
    ASSERT_EQ(q.size(), 129u);
    EXPECT_EQ(q[1], 127);
    EXPECT_TRUE(query(c93.c_str()).empty());
    EXPECT_TRUE(query(nullptr).empty());
    EXPECT_TRUE(query("public", 2).empty());
    // The query for "public" takes 43 bytes.
    unsigned char small[40];
    EXPECT_EQ(buildDPI_port_query(small, sizeof small, "public", 1), -1);
}

TEST(DpiPortQuery, PortIsReadFromTheEndOfTheReply) {
    Bytes other_name = kName;
    other_name[11] = 2;
    struct Case { const char* what; Bytes r; int port; };
    // Content bytes are read high byte first: 4 * 256 + 1 = 1025. The leading zero keeps 32768
    // positive, while 01 00 00 is 65536, one above the highest port.
    const Case cases[] = {
        {"one byte", reply({0x02, 0x01, 0x07}), 7},
        {"two bytes", reply({0x02, 0x02, 0x04, 0x01}), 1025},
        {"three bytes", reply({0x02, 0x03, 0x00, 0x80, 0x00}), 32768},
        {"three bytes beyond a TCP port", reply({0x02, 0x03, 0x01, 0x00, 0x00}), -1},
        {"NULL", reply({0x05, 0x00}), -1},
        {"noSuchObject", reply({0x80, 0x00}), -1},
        {"four content bytes", reply({0x02, 0x04, 0, 0, 0x04, 0x01}), -1},
        {"length byte disagrees", reply({0x02, 0x02, 0x07}), -1},
        {"OCTET STRING", reply({0x04, 0x01, 0x07}), -1},
        {"another name", reply({0x02, 0x01, 0x07}, other_name), -1},
        {"trailing byte", reply({0x02, 0x01, 0x07, 0x00}), -1},
        {"name alone", kName, -1},
        {"empty", {}, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(readDPI_port_reply(c.r.data(), c.r.size(), 1), c.port);
    }
    // Name and a one-byte integer with no head, 16 bytes.
    const Bytes shortest = {0x06, 0x0B, 0x2B, 0x06, 0x01, 0x04, 0x01, 0x02, 0x02, 0x01, 0x01, 0x01, 0x00, 0x02, 0x01, 0x09};
    EXPECT_EQ(readDPI_port_reply(shortest.data(), shortest.size(), 1), 9);
}
