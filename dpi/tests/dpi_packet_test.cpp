// DPI packets: made bytes, parsed trees, refusals, and object-identifier text.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "dpi/dpi_packet.h"
#include "dpi/tests/dpi_test_util.h"

using namespace dpitest;

namespace {

// Releases a parsed tree through freeDPI_packet when its owner leaves scope, including when a
// failed ASSERT returns from a test early. std::unique_ptr doesn't call the deleter for a null
// pointer, so a refused parse needs no special case.
struct PacketDeleter {
    void operator()(dpi_packet* p) const { freeDPI_packet(p); }
};
using Parsed = std::unique_ptr<dpi_packet, PacketDeleter>;

// Passes the vector's size as the number of bytes held, which may exceed the length the packet
// itself states. Many tests pass a temporary vector and read the tree afterwards, so they depend
// on the tree keeping no pointers into the input. A refusal gives an empty Parsed, which tests as
// false.
Parsed parse(const Bytes& b) { return Parsed(parseDPI_packet(b.data(), b.size())); }

// Made bytes with the packet id checked against the counter and then cleared,
// so that expected vectors do not depend on how many packets came before.
Bytes made_v2(const unsigned char* p) {
    Bytes b = made(p);
    // In version 2 the id occupies bytes 5 and 6, after the two length bytes, protocol, version
    // and release. The size check keeps both writes inside the vector when fewer bytes came back.
    if (b.size() >= 7) b[5] = b[6] = 0;
    return b;
}

// Returns its argument unchanged. Integers are handed to mkDPIset_packet in host order and appear
// high byte first only in the written packet.
std::uint32_t host32(std::uint32_t v) { return v; }

// Starts a new chain holding one four-byte value. The address passed is that of the parameter v,
// which is gone once this returns, so the helper works only because the entry holds its own copy.
// The fixed length 4 makes it unfit for Counter64.
dpi_varbind* one_int(const char* group, const char* instance, int type, std::uint32_t v) {
    return mkDPIset_packet(nullptr, group, instance, type, 4, &v);
}

}  // namespace

// ---- Made packets, version 2 ----

TEST(DpiMake, EveryPacketTypeWritesItsFieldsInWireOrder) {
    // Three raw bytes with no terminating NUL; the length is a separate argument and is what
    // bounds the copy.
    const unsigned char pw[] = {'s', 'e', 'c'};
    // Holds a function rather than a finished packet, so that each packet and its var-bind chain
    // is made in the loop and compared before the next one is made.
    struct Case {
        const char* what;
        std::function<unsigned char*()> make;
        Bytes expected;
    };
    // The argument order is not always the wire order. Register takes bulk selection before view
    // selection but writes view first, so arguments 1, 2 become bytes 2, 1. Its timeout keeps only
    // the low 16 bits: 0x10006 is written as 6. A password length given without a password is
    // written as 0, and an absent enterprise or instance as a lone NUL. The first two bytes count
    // what follows them: close is 9 bytes long and says 7.
    const Case cases[] = {
        {"open", [] { return mkDPIopen_packet("1.3.6.1.2", "DPI Extension subAgent", 0, 1, 0, 0, nullptr); },
         v2_packet(0, DPI_OPEN, Wire().be16(0).be16(1).u8(0).text("1.3.6.1.2")
                                      .text("DPI Extension subAgent").be16(0).b)},
        {"open with password", [&] { return mkDPIopen_packet("1.3.6.1.4.1.38451.6.55", "", 300, 65535, 1, 3, pw); },
         v2_packet(0, DPI_OPEN, Wire().be16(300).be16(65535).u8(1).text("1.3.6.1.4.1.38451.6.55")
                                      .text("").be16(3).raw({'s', 'e', 'c'}).b)},
        {"open, length but no password", [] { return mkDPIopen_packet("1.3.6.1.2", "d", 0, 1, 0, 5, nullptr); },
         v2_packet(0, DPI_OPEN, Wire().be16(0).be16(1).u8(0).text("1.3.6.1.2").text("d").be16(0).b)},
        {"register: priority, timeout, view, bulk", [] { return mkDPIregister_packet(0x10006, -1, "1.3.6.1.4.1.", 1, 2); },
         v2_packet(0, DPI_REGISTER, Wire().be32(0xFFFFFFFF).be16(6).u8(2).u8(1).text("1.3.6.1.4.1.").b)},
        {"unregister", [] { return mkDPIunregister_packet(2, "1.3.6.1.4.1.38451."); },
         v2_packet(0, DPI_UNREGISTER, Wire().u8(2).text("1.3.6.1.4.1.38451.").b)},
        {"trap without enterprise or var-binds", [] { return mkDPItrap_packet(1, 0, nullptr, nullptr); },
         v2_packet(0, DPI_TRAP, Wire().be32(1).be32(0).text("").b)},
        {"enterprise trap with a var-bind",
         [] { return mkDPItrap_packet(6, -7, one_int("1.3.6.1.4.1.9.", "1.0", DPI_TYPE_INTEGER32, host32(0xFFFFFFFE)),
                                      "1.3.6.1.4.1.9"); },
         v2_packet(0, DPI_TRAP, Wire().be32(6).be32(0xFFFFFFF9).text("1.3.6.1.4.1.9")
                                      .text("1.3.6.1.4.1.9.").text("1.0").u8(129).be16(4).be32(0xFFFFFFFE).b)},
        {"close", [] { return mkDPIclose_packet(2); }, Bytes{0, 7, 2, 2, 0, 0, 0, 9, 2}},
        {"are you there", [] { return mkDPIare_you_there_packet(); }, Bytes{0, 6, 2, 2, 0, 0, 0, 15}},
        {"get", [] { return mkDPIget_packet("public", "1.3.6.1.2.1.1.", "1.0"); },
         v2_packet(0, DPI_GET, Wire().be16(6).raw({'p', 'u', 'b', 'l', 'i', 'c'})
                                     .text("1.3.6.1.2.1.1.").text("1.0").b)},
        {"getnext without community or instance", [] { return mkDPInext_packet(nullptr, "1.3.6.1.2.1.1.", nullptr); },
         v2_packet(0, DPI_GETNEXT, Wire().be16(0).text("1.3.6.1.2.1.1.").text("").b)},
        {"set", [] { return mkDPIrequest_packet(DPI_SET, "x", one_int("1.3.", "6", DPI_TYPE_GAUGE32, 7)); },
         v2_packet(0, DPI_SET, Wire().be16(1).u8('x').text("1.3.").text("6").u8(135).be16(4).be32(7).b)},
        {"commit", [] { return mkDPIrequest_packet(DPI_COMMIT, "", one_int("1.3.", "6", DPI_TYPE_COUNTER32, 1)); },
         v2_packet(0, DPI_COMMIT, Wire().be16(0).text("1.3.").text("6").u8(134).be16(4).be32(1).b)},
        {"undo", [] { return mkDPIrequest_packet(DPI_UNDO, "", one_int("1.3.", "6", DPI_TYPE_TIME_TICKS, 9)); },
         v2_packet(0, DPI_UNDO, Wire().be16(0).text("1.3.").text("6").u8(136).be16(4).be32(9).b)},
    };
    for (const Case& c : cases) {
        // Adds the case name to a failure message; otherwise a mismatch inside the loop would not
        // tell which row caused it.
        SCOPED_TRACE(c.what);
        EXPECT_EQ(made_v2(c.make()), c.expected);
    }
}

TEST(DpiMake, ValuesAreEncodedByType) {
    const std::uint32_t ticks = 0x01020304;
    // Each 32-bit word is converted on its own and the order of the two words is kept, giving 0A
    // 0B 0C 0D 01 02 03 04. A native 64-bit integer passed here would have its halves exchanged on
    // a little-endian host.
    const std::uint32_t c64[2] = {0x0A0B0C0D, 0x01020304};   // high word first, host order
    // An address is already a byte sequence and is copied as it stands, without the byte-order
    // conversion that integers get.
    const unsigned char ip[4] = {10, 0, 0, 1};
    dpi_varbind* chain = mkDPIset_packet(nullptr, "1.3.6.1.", "1", DPI_TYPE_TIME_TICKS, 4, &ticks);
    // Passing the existing chain appends to its end and returns its head, so the entries are
    // written in the order of these calls.
    chain = mkDPIset_packet(chain, "1.3.6.1.", "2", DPI_TYPE_COUNTER64, 8, c64);
    chain = mkDPIset_packet(chain, "1.3.6.1.", "3", DPI_TYPE_IP_ADDRESS, 4, ip);
    // A null value is accepted when the length is 0; the packet then carries only the type and a
    // zero length.
    chain = mkDPIset_packet(chain, "1.3.6.1.", "4", DPI_TYPE_DISPLAY_STRING, 0, nullptr);
    chain = mkDPIset_packet(chain, "1.3.6.1.", "5", DPI_TYPE_OCTET_STRING, 2, "ab");
    chain = mkDPIset_packet(chain, "1.3.6.1.", nullptr, DPI_TYPE_NULL, 0, nullptr);
    ASSERT_NE(chain, nullptr);
    // The request takes over the chain, so there is no freeDPI_varbinds here.
    EXPECT_EQ(made_v2(mkDPIrequest_packet(DPI_SET, "", chain)),
              v2_packet(0, DPI_SET, Wire().be16(0)
                  .text("1.3.6.1.").text("1").raw({136, 0, 4, 1, 2, 3, 4})
                  .text("1.3.6.1.").text("2").raw({13, 0, 8, 0x0A, 0x0B, 0x0C, 0x0D, 1, 2, 3, 4})
                  .text("1.3.6.1.").text("3").raw({5, 0, 4, 10, 0, 0, 1})
                  .text("1.3.6.1.").text("4").raw({9, 0, 0})
                  .text("1.3.6.1.").text("5").raw({2, 0, 2, 'a', 'b'})
                  .text("1.3.6.1.").text("").raw({4, 0, 0}).b));
}

TEST(DpiMake, PacketIdsCountUpAndWrap) {
    const std::uint16_t first = id_of(made(mkDPIare_you_there_packet()));
    EXPECT_EQ(id_of(made(mkDPIclose_packet(1))), static_cast<std::uint16_t>(first + 1));
    // With F as the first id, the close packet took F + 1 and this loop uses F + 2 to F + 65536.
    // The next packet gets F + 65537, which is F + 1 again in 16 bits.
    for (int i = 0; i < 65535; ++i) mkDPIare_you_there_packet();
    EXPECT_EQ(id_of(made(mkDPIare_you_there_packet())), first + 1);
}

TEST(DpiMake, PacketIdIsReadOnlyWhereAPacketHasOne) {
    const unsigned char* ayt = mkDPIare_you_there_packet();
    EXPECT_EQ(DPI_PACKET_ID(ayt), id_of(made(ayt)));
    const Bytes v1 = v1_packet(0, DPI_REGISTER, Wire().text("1.3.6.1.4.1.2.").b);
    // The length field 4 plus its own two bytes makes 6, while an id ends at byte 7. The array
    // does hold 0x12 and 0x34 at the id's place, so a read that ignored the stated length would
    // return 0x1234 instead of 0.
    const unsigned char short_v2[] = {0, 4, 2, 2, 0, 0x12, 0x34, 0};   // says 6 bytes: no room for an id
    EXPECT_EQ(DPI_PACKET_ID(v1.data()), 0);
    EXPECT_EQ(DPI_PACKET_ID(short_v2), 0);
    EXPECT_EQ(DPI_PACKET_ID(nullptr), 0);
}

TEST(DpiMake, VarBindEntryHoldsCopiesAndTheFullName) {
    std::string group = "1.3.6.1.4.1.";
    std::uint32_t v = 42;
    dpi_varbind* vb = mkDPIset_packet(nullptr, group.c_str(), "2.1", DPI_TYPE_INTEGER32, 4, &v);
    ASSERT_NE(vb, nullptr);
    // Both sources are changed after the call. An entry that had kept pointers to them would now
    // show a group starting with 9 and a value of 0.
    group[0] = '9';
    v = 0;
    EXPECT_STREQ(vb->group_id, "1.3.6.1.4.1.");
    EXPECT_STREQ(vb->instance_id, "2.1");
    // The full name is group followed by instance; the group's trailing dot serves as the
    // separator.
    EXPECT_STREQ(vb->object_id, "1.3.6.1.4.1.2.1");
    EXPECT_EQ(dpi_value_u32(vb), 42u);
    // An empty instance is stored as a null pointer, and the full name then drops the group's
    // trailing dot: "1.3.6.1.4.1." becomes "1.3.6.1.4.1".
    dpi_varbind* two = mkDPIset_packet(vb, "1.3.6.1.4.1.", "", DPI_TYPE_NULL, 0, nullptr);
    ASSERT_EQ(two, vb);
    EXPECT_STREQ(vb->next->object_id, "1.3.6.1.4.1");
    EXPECT_EQ(vb->next->instance_id, nullptr);
    // No packet has taken this chain, so the test still owns it. One call on the head releases
    // both entries.
    freeDPI_varbinds(vb);
}

TEST(DpiMake, VarBindArgumentsAreRefusedAndTheChainKept) {
    std::uint32_t v = 1;
    dpi_varbind* chain = mkDPIset_packet(nullptr, "1.3.", "1", DPI_TYPE_INTEGER32, 4, &v);
    ASSERT_NE(chain, nullptr);
    struct Case { const char* what; const char* group; const char* instance; int type; long len; const void* value; };
    // Instance text may not end with a dot, the opposite of the rule for a register or unregister
    // subtree, which must. The value type is checked here, but whether a length suits its type is
    // checked only when a packet is written.
    const Case cases[] = {
        {"no group", nullptr, "1", DPI_TYPE_INTEGER32, 4, &v},
        {"group fails the prefix check", "3.1.", "1", DPI_TYPE_INTEGER32, 4, &v},
        {"instance ends with a dot", "1.3.", "1.", DPI_TYPE_INTEGER32, 4, &v},
        {"instance not digits", "1.3.", "1a", DPI_TYPE_INTEGER32, 4, &v},
        {"unknown value type", "1.3.", "1", 6, 4, &v},
        {"negative length", "1.3.", "1", DPI_TYPE_OCTET_STRING, -1, &v},
        {"length without value", "1.3.", "1", DPI_TYPE_OCTET_STRING, 3, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A refusal returns null but leaves the old chain with the caller. Code that assigns the
        // result straight to its only chain pointer therefore loses the chain on failure.
        EXPECT_EQ(mkDPIset_packet(chain, c.group, c.instance, c.type, c.len, c.value), nullptr);
        // The refused entry must not have been linked in before the failure was noticed.
        EXPECT_EQ(chain->next, nullptr);
    }
    freeDPI_varbinds(chain);
}

TEST(DpiMake, ArgumentChecksRefuse) {
    const std::string long_text(256, 'd');
    struct Case { const char* what; std::function<unsigned char*()> make; };
    // The value 65536 would turn into 0 if it were cut to two bytes, and open refuses it where
    // register keeps the low 16 bits. The oversized password length is refused even though no
    // password is given, so the range check is not skipped by the null pointer. A nonzero specific
    // code is refused under generic 3, while generic 6 takes one. An enterprise may not end with a
    // dot.
    const Case cases[] = {
        {"open: no subagent id", [] { return mkDPIopen_packet(nullptr, "d", 0, 1, 0, 0, nullptr); }},
        {"open: subagent id fails the prefix check", [] { return mkDPIopen_packet("1.40", "d", 0, 1, 0, 0, nullptr); }},
        {"open: no description", [] { return mkDPIopen_packet("1.3", nullptr, 0, 1, 0, 0, nullptr); }},
        {"open: description of 256", [&] { return mkDPIopen_packet("1.3", long_text.c_str(), 0, 1, 0, 0, nullptr); }},
        {"open: timeout 65536", [] { return mkDPIopen_packet("1.3", "d", 65536, 1, 0, 0, nullptr); }},
        {"open: max var-binds 65536", [] { return mkDPIopen_packet("1.3", "d", 0, 65536, 0, 0, nullptr); }},
        {"open: password length 65536", [] { return mkDPIopen_packet("1.3", "d", 0, 1, 0, 65536, nullptr); }},
        {"register: no trailing dot", [] { return mkDPIregister_packet(0, 0, "1.3.6.1.4.1", 0, 0); }},
        {"register: no subtree", [] { return mkDPIregister_packet(0, 0, nullptr, 0, 0); }},
        {"register: two dots", [] { return mkDPIregister_packet(0, 0, "1.3..6.", 0, 0); }},
        {"unregister: no trailing dot", [] { return mkDPIunregister_packet(2, "1.3.6"); }},
        {"trap: generic 7", [] { return mkDPItrap_packet(7, 0, nullptr, nullptr); }},
        {"trap: generic -1", [] { return mkDPItrap_packet(-1, 0, nullptr, nullptr); }},
        {"trap: specific under generic 3", [] { return mkDPItrap_packet(3, 1, nullptr, nullptr); }},
        {"trap: enterprise ends with a dot", [] { return mkDPItrap_packet(6, 1, nullptr, "1.3.6.1."); }},
        {"trap: enterprise fails the prefix check", [] { return mkDPItrap_packet(6, 1, nullptr, "4.1"); }},
        {"request: GET is not a var-bind request", [] { return mkDPIrequest_packet(DPI_GET, "", nullptr); }},
        {"request: SET without var-binds", [] { return mkDPIrequest_packet(DPI_SET, "", nullptr); }},
        {"get: instance with trailing dot", [] { return mkDPIget_packet("", "1.3.", "1."); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.make(), nullptr);
    }
}

TEST(DpiMake, ValueLengthMustFitItsTypeWhenWritten) {
    // Large enough for the longest length in the table, 22, so that copying a value stays inside
    // the array.
    const unsigned char bytes[24] = {};
    struct Case { int type; long len; bool made; };
    // Fixed-size types take exactly their size, so a 4-byte Counter64 fails. NULL passes with 4
    // bytes and fails with 5. An NSAP address passes with 1 or 21 bytes but fails with 2 or 22.
    // Opaque may be empty, whereas an object identifier may not.
    const Case cases[] = {
        {DPI_TYPE_INTEGER32, 2, false}, {DPI_TYPE_COUNTER64, 4, false}, {DPI_TYPE_IP_ADDRESS, 0, false},
        {DPI_TYPE_OBJECT_ID, 0, false}, {DPI_TYPE_NULL, 5, false},      {DPI_TYPE_NSAP_ADDRESS, 2, false},
        {DPI_TYPE_NSAP_ADDRESS, 22, false}, {DPI_TYPE_UNSIGNED32, 0, false}, {DPI_TYPE_END_OF_MIB_VIEW, 5, false},
        {DPI_TYPE_NSAP_ADDRESS, 1, true}, {DPI_TYPE_NSAP_ADDRESS, 21, true}, {DPI_TYPE_NULL, 4, true},
        {DPI_TYPE_OBJECT_ID, 3, true},  {DPI_TYPE_OPAQUE, 0, true},     {DPI_TYPE_NO_SUCH_INSTANCE, 0, true},
        {DPI_TYPE_IP_ADDRESS_V1, 4, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "type " << c.type << " length " << c.len);
        dpi_varbind* vb = mkDPIset_packet(nullptr, "1.3.", "1", c.type, c.len, c.len ? bytes : nullptr);
        // Creation succeeds even for the rows marked false, because the length is not yet compared
        // with the type.
        ASSERT_NE(vb, nullptr);
        // The trap call is where a bad length is refused. It releases the chain whether or not a
        // packet results, so the loop frees nothing.
        EXPECT_EQ(mkDPItrap_packet(0, 0, vb, nullptr) != nullptr, c.made);
    }
}

TEST(DpiMake, PacketEndsAtMost4095Bytes) {
    // Trap header 8 + generic and specific 8 + empty enterprise 1 + names 5 + 1 + 3 + value.
    const std::string value(4095 - 8 - 8 - 1 - 6 - 3, 'v');
    // The value above is 4069 bytes long. Its var-bind has the group "1.3." in 5 bytes with the
    // NUL, an empty instance in 1, and 3 bytes for type and length. Each call builds a new chain
    // because the trap call consumes it.
    auto trap_with = [&](std::size_t n, const char* enterprise) {
        return mkDPItrap_packet(0, 0, mkDPIset_packet(nullptr, "1.3.", "", DPI_TYPE_OCTET_STRING,
                                                      static_cast<long>(n), value.data()), enterprise);
    };
    const unsigned char* p = trap_with(value.size(), nullptr);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(DPI_PACKET_LEN(p), 4095u);
    // The length field leaves out its own two bytes: 4095 - 2 = 4093.
    EXPECT_EQ(p[0] << 8 | p[1], 4093);
    // The enterprise "2" takes two bytes with its NUL instead of the one byte of an empty text, so
    // the value must shrink by one to end at 4095 again.
    p = trap_with(value.size() - 1, "2");
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(DPI_PACKET_LEN(p), 4095u);
    EXPECT_EQ(trap_with(value.size(), "2"), nullptr);   // the position would reach 4096
}

// ---- Responses ----

TEST(DpiResponse, AnswersAVersion2RequestWithItsIdAndIndex) {
    // The id 0x1234 comes from the request. A response repeats it instead of drawing a new one
    // from the counter, which lets the requester match the two.
    Parsed get = parse(v2_packet(0x1234, DPI_GET, Wire().be16(0).text("1.3.6.1.").text("1").b));
    ASSERT_TRUE(get);
    const std::uint32_t c64[2] = {1, 2};
    dpi_varbind* vb = mkDPIset_packet(nullptr, "1.3.6.1.", "1", DPI_TYPE_COUNTER64, 8, c64);
    EXPECT_EQ(made(mkDPIresponse_packet(get.get(), 0, 0, vb)),
              v2_packet(0x1234, DPI_RESPONSE, Wire().u8(0).be32(0).text("1.3.6.1.").text("1")
                                                  .raw({13, 0, 8, 0, 0, 0, 1, 0, 0, 0, 2}).b));
    // An error can be answered without var-binds; the body is then just the one-byte code and the
    // four-byte index.
    EXPECT_EQ(made(mkDPIresponse_packet(get.get(), 5, 1, nullptr)),
              v2_packet(0x1234, DPI_RESPONSE, Wire().u8(5).be32(1).b));
}

TEST(DpiResponse, AnswersAVersion1RequestInVersion1) {
    Parsed get = parse(v1_packet(0, DPI_GET, Wire().text("1.3.6.1.2.1.4.20.1.1").b));
    ASSERT_TRUE(get);
    const unsigned char ip[4] = {127, 0, 0, 1};
    // The address type is given in its version 2 form, 5. Writing for a version 1 request changes
    // it to 133, so the caller does not have to choose by version.
    dpi_varbind* vb = mkDPIset_packet(nullptr, "1.3.6.1.2.1.4.20.1.", "1", DPI_TYPE_IP_ADDRESS, 4, ip);
    vb = mkDPIset_packet(vb, "1.3.6.1.2.1.1.", nullptr, DPI_TYPE_NULL, 0, nullptr);
    // A version 1 response carries neither packet id nor error index, and each name is one text:
    // group and instance joined, or the group without its trailing dot when there is no instance.
    EXPECT_EQ(made(mkDPIresponse_packet(get.get(), 0, 0, vb)),
              v1_packet(0, DPI_RESPONSE, Wire().u8(0).text("1.3.6.1.2.1.4.20.1.1").raw({133, 0, 4, 127, 0, 0, 1})
                                               .text("1.3.6.1.2.1.1").raw({4, 0, 0}).b));
}

TEST(DpiResponse, ErrorIndexMustNameAWrittenVarBind) {
    Parsed get = parse(v2_packet(1, DPI_GET, Wire().be16(0).text("1.3.").text("").b));
    Parsed open = parse(v2_packet(2, DPI_OPEN, Wire().be16(0).be16(1).u8(0).text("1.3").text("d").be16(0).b));
    ASSERT_TRUE(get && open);
    // Builds a fresh chain of n NULL entries for each call below, since a chain cannot be used
    // again once a response has taken it. The refused call gets a temporary chain too, which it
    // must release itself.
    auto chain = [](int n) {
        dpi_varbind* c = nullptr;
        for (int i = 0; i < n; ++i) c = mkDPIset_packet(c, "1.3.", "1", DPI_TYPE_NULL, 0, nullptr);
        return c;
    };
    // Index 3 has no counterpart among two var-binds. With three it names the last one, so indexes
    // count from 1.
    EXPECT_EQ(mkDPIresponse_packet(get.get(), 5, 3, chain(2)), nullptr);
    EXPECT_NE(mkDPIresponse_packet(get.get(), 5, 3, chain(3)), nullptr);
    // The same mismatch is accepted when the request was an OPEN; the comparison applies to the
    // GET request above but not to this one.
    EXPECT_NE(mkDPIresponse_packet(open.get(), 5, 3, chain(2)), nullptr);
    EXPECT_NE(mkDPIresponse_packet(get.get(), 5, 3, nullptr), nullptr);   // nothing written: not compared
}

TEST(DpiResponse, ChainIsTakenOnlyOnceTheArgumentsPass) {
    Parsed get = parse(v2_packet(1, DPI_GET, Wire().be16(0).text("1.3.").text("").b));
    dpi_varbind* vb = mkDPIset_packet(nullptr, "1.3.", "1", DPI_TYPE_NULL, 0, nullptr);
    // Refused arguments leave the chain to the caller (ASan reports a double free
    // or a leak if ownership is wrong).
    EXPECT_EQ(mkDPIresponse_packet(nullptr, 0, 0, vb), nullptr);
    // The error code is written as one byte, so 256 does not fit.
    EXPECT_EQ(mkDPIresponse_packet(get.get(), 256, 0, vb), nullptr);
    EXPECT_EQ(mkDPIresponse_packet(get.get(), 0, -1, vb), nullptr);
    EXPECT_EQ(mkDPItrap_packet(7, 0, vb, nullptr), nullptr);
    // Reads through the chain after four refusals. Had one of them released it, ASan would report
    // this access.
    EXPECT_STREQ(vb->group_id, "1.3.");
    // A refusal while writing still releases it.
    const unsigned char two[2] = {};
    // Two bytes are too few for an Integer32, but that is noticed only during writing, after the
    // response has taken the chain. From the next call on, vb must not be touched.
    vb = mkDPIset_packet(vb, "1.3.", "2", DPI_TYPE_INTEGER32, 2, two);
    EXPECT_EQ(mkDPIresponse_packet(get.get(), 0, 0, vb), nullptr);
}

// ---- Parsing ----

TEST(DpiParse, Version2PacketsBecomeTrees) {
    Parsed get = parse(v2_packet(7, DPI_GET, Wire().be16(3).raw({'a', 'b', 'c'})
                                                 .text("1.3.6.1.2.1.1.").text("").text("1.3.6.1.2.1.2.").text("1.0").b));
    ASSERT_TRUE(get);
    EXPECT_EQ(get->packet_id, 7);
    // The community is a counted byte string without a promised NUL, so it is compared by length
    // and memcmp and not as text.
    ASSERT_EQ(get->community_length, 3);
    EXPECT_EQ(std::memcmp(get->community, "abc", 3), 0);
    const dpi_name* n = get->data.names;
    // The wire holds group and instance only; the parser builds the full name from them by the
    // same joining rule as mkDPIset_packet.
    EXPECT_STREQ(n->object_id, "1.3.6.1.2.1.1");
    EXPECT_STREQ(n->group_id, "1.3.6.1.2.1.1.");
    EXPECT_EQ(n->instance_id, nullptr);
    // Names repeat until the packet ends; there is no count field on the wire.
    ASSERT_NE(n->next, nullptr);
    EXPECT_STREQ(n->next->object_id, "1.3.6.1.2.1.2.1.0");
    EXPECT_STREQ(n->next->instance_id, "1.0");

    Parsed set = parse(v2_packet(8, DPI_SET, Wire().be16(0).text("1.3.").text("1").raw({134, 0, 4, 0, 0, 1, 0})
                                                 .text("1.3.").text("2").raw({13, 0, 8, 0, 0, 0, 1, 0, 0, 0, 2})
                                                 .text("1.3.").text("3").raw({133, 0, 4, 1, 2, 3, 4}).b));
    ASSERT_TRUE(set);
    const dpi_varbind* vb = set->data.varbinds;
    EXPECT_EQ(vb->value_type, DPI_TYPE_COUNTER32);
    // The stored value is in host order: wire bytes 0, 0, 1, 0 read as 0x00000100, which is 256.
    EXPECT_EQ(dpi_value_u32(vb), 256u);
    // The first word is the high half: words 1 and 2 give 1 * 2^32 + 2 = 0x100000002.
    EXPECT_EQ(dpi_value_counter64(vb->next), 0x100000002ull);
    const unsigned char ip[4] = {1, 2, 3, 4};
    // Address bytes keep their wire order, unlike the integers above.
    EXPECT_EQ(std::memcmp(vb->next->next->value, ip, 4), 0);

    Parsed trap = parse(v2_packet(9, DPI_TRAP, Wire().be32(6).be32(0xFFFFFFFF).text("1.3.6.1.4.1.9")
                                                   .text("1.3.").text("").raw({2, 0, 1, 'z'}).b));
    ASSERT_TRUE(trap);
    EXPECT_EQ(trap->data.trap->generic, 6);
    // The specific code is signed, so 0xFFFFFFFF reads as -1.
    EXPECT_EQ(trap->data.trap->specific, -1);
    EXPECT_STREQ(trap->data.trap->enterprise_id, "1.3.6.1.4.1.9");
    ASSERT_NE(trap->data.trap->varbinds, nullptr);
    EXPECT_EQ(trap->data.trap->varbinds->value[0], 'z');
    // The packet may end right after the two codes. Even the empty enterprise text that
    // mkDPItrap_packet writes is optional for the parser.
    Parsed bare_trap = parse(v2_packet(9, DPI_TRAP, Wire().be32(0).be32(0).b));
    ASSERT_TRUE(bare_trap);
    EXPECT_EQ(bare_trap->data.trap->enterprise_id, nullptr);
    EXPECT_EQ(bare_trap->data.trap->varbinds, nullptr);

    Parsed rsp = parse(v2_packet(10, DPI_RESPONSE, Wire().u8(2).be32(1).text("1.3.").text("4").raw({4, 0, 0}).b));
    ASSERT_TRUE(rsp);
    EXPECT_EQ(rsp->data.response->error_code, 2);
    EXPECT_EQ(rsp->data.response->error_index, 1);
    // A zero-length value leaves a null pointer, so readers must look at the length or the pointer
    // before using the bytes.
    EXPECT_EQ(rsp->data.response->varbinds->value, nullptr);

    // Two register entries follow one another in a single packet, again without a count. Each has
    // priority, timeout, view selection, bulk selection and subtree, and 0xFFFFFFFE reads as the
    // signed priority -2.
    Parsed reg = parse(v2_packet(11, DPI_REGISTER, Wire().be32(0xFFFFFFFE).be16(6).u8(1).u8(2).text("1.3.")
                                                       .be32(3).be16(0).u8(0).u8(0).text("1.4.").b));
    ASSERT_TRUE(reg);
    const dpi_register_entry* e = reg->data.registers;
    EXPECT_EQ(e->priority, -2);
    EXPECT_EQ(e->timeout, 6);
    EXPECT_EQ(e->view_selection, 1);
    EXPECT_EQ(e->bulk_selection, 2);
    ASSERT_NE(e->next, nullptr);
    EXPECT_STREQ(e->next->subtree_id, "1.4.");

    Parsed unreg = parse(v2_packet(12, DPI_UNREGISTER, Wire().u8(2).text("1.3.").b));
    ASSERT_TRUE(unreg);
    EXPECT_EQ(unreg->data.unregisters->reason, 2);
    EXPECT_STREQ(unreg->data.unregisters->subtree_id, "1.3.");

    Parsed open = parse(v2_packet(13, DPI_OPEN, Wire().be16(300).be16(1).u8(0).text("1.3.6.1.2").text("Ext")
                                                    .be16(2).raw({'p', 'w'}).b));
    ASSERT_TRUE(open);
    EXPECT_EQ(open->data.open->timeout, 300);
    EXPECT_STREQ(open->data.open->subagent_id, "1.3.6.1.2");
    EXPECT_STREQ(open->data.open->description, "Ext");
    ASSERT_EQ(open->data.open->password_length, 2);
    EXPECT_EQ(open->data.open->password[1], 'w');

    Parsed close = parse(v2_packet(14, DPI_CLOSE, Wire().u8(6).b));
    ASSERT_TRUE(close);
    // The close reason is held behind a pointer, so it has to be dereferenced.
    EXPECT_EQ(*close->data.close_reason, 6);
    Parsed ayt = parse(v2_packet(15, DPI_ARE_YOU_THERE, {}));
    ASSERT_TRUE(ayt);
    EXPECT_EQ(ayt->packet_type, DPI_ARE_YOU_THERE);
    // Commit and undo have the same body as set, and their var-binds end up in the same field of
    // the tree.
    for (std::uint8_t type : {DPI_COMMIT, DPI_UNDO}) {
        Parsed p = parse(v2_packet(16, type, Wire().be16(0).text("1.3.").text("").raw({2, 0, 0}).b));
        ASSERT_TRUE(p);
        EXPECT_STREQ(p->data.varbinds->object_id, "1.3");
    }
}

TEST(DpiParse, Version1PacketsBecomeTrees) {
    Parsed get = parse(v1_packet(0, DPI_GET, Wire().text("1.3.6.1.2.1.1.1.0").b));
    ASSERT_TRUE(get);
    EXPECT_EQ(get->version, 1);
    EXPECT_EQ(get->packet_id, 0);
    EXPECT_STREQ(get->data.names->object_id, "1.3.6.1.2.1.1.1.0");
    // A version 1 GET has one text and nothing that tells where the group ends, so the group id is
    // the whole name.
    EXPECT_STREQ(get->data.names->group_id, "1.3.6.1.2.1.1.1.0");

    // Here a second text names the group. Taking "1.3.6.1.2.1.1." off the front of
    // "1.3.6.1.2.1.1.5.0" leaves "5.0" as the instance.
    Parsed next = parse(v1_packet(1, DPI_GETNEXT, Wire().text("1.3.6.1.2.1.1.5.0").text("1.3.6.1.2.1.1.").b));
    ASSERT_TRUE(next);
    EXPECT_EQ(next->release, 1);
    EXPECT_STREQ(next->data.names->group_id, "1.3.6.1.2.1.1.");
    EXPECT_STREQ(next->data.names->instance_id, "5.0");

    Parsed set = parse(v1_packet(0, DPI_SET, Wire().text("1.3.6.1.2.1.1.5.0").raw({129, 0, 4, 0xFF, 0xFF, 0xFF, 0xFE}).b));
    ASSERT_TRUE(set);
    EXPECT_EQ(static_cast<std::int32_t>(dpi_value_u32(set->data.varbinds)), -2);
    EXPECT_STREQ(set->data.varbinds->group_id, "1.3.6.1.2.1.1.5.0");

    // Release 0 has one-byte generic and specific codes and no enterprise. Release 1, below, has
    // four-byte codes followed by the enterprise text, so the release must be known before the
    // body can be read.
    Parsed trap0 = parse(v1_packet(0, DPI_TRAP, Wire().u8(6).u8(3).text("1.3.6.1").raw({2, 0, 0}).b));
    ASSERT_TRUE(trap0);
    EXPECT_EQ(trap0->data.trap->generic, 6);
    EXPECT_EQ(trap0->data.trap->specific, 3);
    EXPECT_EQ(trap0->data.trap->enterprise_id, nullptr);
    ASSERT_NE(trap0->data.trap->varbinds, nullptr);
    Parsed trap1 = parse(v1_packet(1, DPI_TRAP, Wire().be32(6).be32(3).text("1.3.6.1.4.1.2").text("1.3.6.1").raw({2, 0, 0}).b));
    ASSERT_TRUE(trap1);
    EXPECT_STREQ(trap1->data.trap->enterprise_id, "1.3.6.1.4.1.2");
    ASSERT_NE(trap1->data.trap->varbinds, nullptr);

    Parsed rsp = parse(v1_packet(0, DPI_RESPONSE, Wire().u8(5).text("1.3.6.1").raw({4, 0, 0}).b));
    ASSERT_TRUE(rsp);
    // No index is on the wire in version 1. The parser supplies 1 for a nonzero error code and 0
    // for success.
    EXPECT_EQ(rsp->data.response->error_index, 1);
    Parsed ok = parse(v1_packet(0, DPI_RESPONSE, Wire().u8(0).b));
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->data.response->error_index, 0);

    Parsed reg = parse(v1_packet(0, DPI_REGISTER, Wire().text("1.3.6.1.4.1.2.").b));
    ASSERT_TRUE(reg);
    EXPECT_STREQ(reg->data.registers->subtree_id, "1.3.6.1.4.1.2.");
    // The version 1 packet carries the subtree alone; the priority it lacks reads as 0.
    EXPECT_EQ(reg->data.registers->priority, 0);

    Parsed unreg = parse(v1_packet(0, DPI_UNREGISTER, Wire().u8(1).text("1.3.").b));
    Parsed open = parse(v1_packet(0, DPI_OPEN, Wire().be16(0).be16(1).u8(0).text("1.3").text("d").be16(0).b));
    Parsed close = parse(v1_packet(0, DPI_CLOSE, Wire().u8(1).b));
    Parsed ayt = parse(v1_packet(0, DPI_ARE_YOU_THERE, {}));
    Parsed commit = parse(v1_packet(0, DPI_COMMIT, Wire().text("1.3").raw({2, 0, 0}).b));
    Parsed undo = parse(v1_packet(0, DPI_UNDO, Wire().text("1.3").raw({2, 0, 0}).b));
    EXPECT_TRUE(unreg && open && close && ayt && commit && undo);
}

TEST(DpiParse, MalformedPacketsAreRefused) {
    const Bytes good_get = v2_packet(1, DPI_GET, Wire().be16(0).text("1.3.").text("").b);
    // Shows that the base packet parses, so the refusals of its altered copies below come from the
    // altered byte.
    ASSERT_TRUE(parse(good_get));
    Bytes protocol1 = good_get;
    protocol1[2] = 1;
    Bytes release1 = good_get;
    release1[4] = 1;
    Bytes v1r2 = v1_packet(2, DPI_CLOSE, Wire().u8(1).b);
    Bytes long_length = good_get;
    // The packet is 16 bytes long, 8 of header and 8 of body, and states 14. After this it states
    // 15 and so claims 17.
    long_length[1] += 1;   // claims one byte more than the caller holds
    struct Case { const char* what; Bytes b; };
    // Most rows cut or misstate one field. The bare-header row is consistent in itself, 3 + 2 = 5
    // bytes, and fails because a version 2 header needs 8. The fixed-size value rows hold all the
    // bytes they announce, so it is the type that rules the length out.
    const Case cases[] = {
        {"protocol 1", protocol1},
        {"version 2 release 1", release1},
        {"version 1 release 2", v1r2},
        {"length past the bytes held", long_length},
        {"shorter than its header", Bytes{0, 3, 2, 2, 0}},
        {"type 0", v2_packet(1, 0, Wire().u8(1).b)},
        {"GETBULK", v2_packet(1, DPI_GETBULK, Wire().be16(0).text("1.3.").text("").b)},
        {"TRAPV2", v2_packet(1, DPI_TRAPV2, Wire().be32(0).be32(0).b)},
        {"INFORM", v2_packet(1, DPI_INFORM, Wire().be32(0).be32(0).b)},
        {"type 16", v2_packet(1, 16, {})},
        {"GET without names", v2_packet(1, DPI_GET, Wire().be16(0).b)},
        {"community past the end", v2_packet(1, DPI_GET, Wire().be16(9).text("1.3.").b)},
        {"empty group", v2_packet(1, DPI_GET, Wire().be16(0).text("").text("1").b)},
        {"text without its NUL", v2_packet(1, DPI_GET, Wire().be16(0).text("1.3.").raw({'1'}).b)},
        {"var-bind header cut", v2_packet(1, DPI_SET, Wire().be16(0).text("1.3.").text("").raw({2, 0}).b)},
        {"value past the end", v2_packet(1, DPI_SET, Wire().be16(0).text("1.3.").text("").raw({2, 0, 3, 'a', 'b'}).b)},
        {"Integer32 of 2 bytes", v2_packet(1, DPI_SET, Wire().be16(0).text("1.3.").text("").raw({129, 0, 2, 0, 1}).b)},
        {"Counter64 of 4 bytes", v2_packet(1, DPI_SET, Wire().be16(0).text("1.3.").text("").raw({13, 0, 4, 0, 0, 0, 1}).b)},
        {"SET without var-binds", v2_packet(1, DPI_SET, Wire().be16(0).b)},
        {"empty TRAP", v2_packet(1, DPI_TRAP, {})},
        {"TRAP cut in specific", v2_packet(1, DPI_TRAP, Wire().be32(0).be16(0).b)},
        {"empty RESPONSE", v2_packet(1, DPI_RESPONSE, {})},
        {"RESPONSE cut in its index", v2_packet(1, DPI_RESPONSE, Wire().u8(0).be16(0).b)},
        {"REGISTER entry cut", v2_packet(1, DPI_REGISTER, Wire().be32(0).be16(0).u8(0).b)},
        {"REGISTER without entries", v2_packet(1, DPI_REGISTER, {})},
        {"UNREGISTER without subtree text", v2_packet(1, DPI_UNREGISTER, Wire().u8(1).b)},
        {"OPEN of 4 bytes", v2_packet(1, DPI_OPEN, Wire().be16(0).be16(1).b)},
        {"OPEN with empty subagent id", v2_packet(1, DPI_OPEN, Wire().be16(0).be16(1).u8(0).text("").text("d").be16(0).b)},
        {"OPEN with empty description", v2_packet(1, DPI_OPEN, Wire().be16(0).be16(1).u8(0).text("1.3").text("").be16(0).b)},
        {"OPEN password past the end", v2_packet(1, DPI_OPEN, Wire().be16(0).be16(1).u8(0).text("1.3").text("d").be16(4).raw({1}).b)},
        {"empty CLOSE", v2_packet(1, DPI_CLOSE, {})},
        {"version 1 GETNEXT without group", v1_packet(0, DPI_GETNEXT, Wire().text("1.3.6").b)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_FALSE(parse(c.b));
    }
    EXPECT_EQ(parseDPI_packet(nullptr, 10), nullptr);
    // One byte cannot hold even the two-byte length field, so the parser must check the count
    // before reading the length.
    EXPECT_EQ(parseDPI_packet(good_get.data(), 1), nullptr);
}

TEST(DpiParse, ReadsOnlyThePacketsOwnLength) {
    Bytes b = v2_packet(1, DPI_CLOSE, Wire().u8(2).b);
    b.push_back(0xEE);   // the next packet in the caller's buffer
    Parsed p = parse(b);
    ASSERT_TRUE(p);
    EXPECT_EQ(*p->data.close_reason, 2);
    // A text whose NUL lies only behind the packet is refused.
    Bytes cut = v2_packet(1, DPI_UNREGISTER, Wire().u8(1).raw({'1', '.', '3'}).b);
    // Supplies a NUL just past the packet's end. A scan bounded by the caller's count instead of
    // the packet's own length would find it and accept the text "1.3".
    cut.push_back(0);
    EXPECT_FALSE(parse(cut));
}

TEST(DpiParse, MadePacketsParseBack) {
    Parsed open = parse(made(mkDPIopen_packet("1.3.6.1.2", "DPI Extension subAgent", 30, 1, 0, 0, nullptr)));
    ASSERT_TRUE(open);
    EXPECT_STREQ(open->data.open->description, "DPI Extension subAgent");
    EXPECT_EQ(open->data.open->timeout, 30);
    // The arguments run timeout 6, priority 9, subtree, bulk 1, view 0; the checks below would
    // catch priority and timeout being exchanged.
    Parsed reg = parse(made(mkDPIregister_packet(6, 9, "1.3.6.1.4.1.38451.", 1, 0)));
    ASSERT_TRUE(reg);
    EXPECT_EQ(reg->data.registers->priority, 9);
    EXPECT_EQ(reg->data.registers->bulk_selection, 1);
    // The top bit is set, so a round trip that treated Unsigned32 as signed or mixed up the byte
    // order would be visible.
    std::uint32_t v = 0xDEADBEEF;
    Parsed trap = parse(made(mkDPItrap_packet(6, 12, one_int("1.3.6.", "1", DPI_TYPE_UNSIGNED32, v), "1.3.6.1.4")));
    ASSERT_TRUE(trap);
    EXPECT_EQ(trap->data.trap->specific, 12);
    EXPECT_EQ(dpi_value_u32(trap->data.trap->varbinds), v);
    EXPECT_STREQ(trap->data.trap->varbinds->object_id, "1.3.6.1");
}

TEST(DpiParse, TreesMayBeReleasedOnAnotherThread) {
    // The value length 300 is 0x012C and needs both length bytes, written as 1 and 44.
    const Bytes b = v2_packet(1, DPI_SET, Wire().be16(2).raw({'p', 'w'}).text("1.3.6.1.4.1.").text("7")
                                              .raw({2, 300 >> 8, 300 & 0xFF}).raw(Bytes(300, 'x')).b);
    std::vector<dpi_packet*> trees(200, nullptr);
    std::thread maker([&] {
        for (dpi_packet*& t : trees) t = parseDPI_packet(b.data(), b.size());
    });
    // Joining before the second thread starts means that the trees vector needs no lock, and that
    // the thread which made the trees has ended before any tree is freed.
    maker.join();
    std::thread releaser([&] {
        for (dpi_packet* t : trees) {
            // In a lambda, ASSERT_NE returns from the lambda only, so the thread still ends
            // normally and can be joined.
            ASSERT_NE(t, nullptr);
            EXPECT_EQ(t->data.varbinds->value_length, 300);
            EXPECT_STREQ(t->data.varbinds->object_id, "1.3.6.1.4.1.7");
            freeDPI_packet(t);
        }
    });
    releaser.join();
    // This thread's own blocks still come out zero-filled after all that reuse.
    Parsed again = parse(b);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->data.varbinds->next, nullptr);
}

// ---- Object-identifier text ----

TEST(DpiOid, CheckTable) {
    struct Case { const char* text; bool prefix; bool valid; };
    // With prefix set, the first number must be 0, 1 or 2, and under 0 or 1 the second may be at
    // most 39: "0.39" passes and "1.40" fails, while "2.999.1." passes. A lone "2" is accepted but
    // a lone "1" is not. Without prefix, "5.4." and empty text pass, yet doubled dots and other
    // characters still fail. A trailing dot is allowed either way, so the dot rules of the make
    // calls come on top of this check.
    const Case cases[] = {
        {"1.3.6.1.2", true, true},    {"2", true, true},          {"2.999.1.", true, true},
        {"0.39", true, true},         {"1.3.6.1.4.1.", true, true},
        {"3.1", true, false},         {"1.40", true, false},      {"0.40.1", true, false},
        {"1.3..6", true, false},      {"1..3", false, false},     {"", true, false},
        {"", false, true},            {"1", true, false},         {".1.3", true, false},
        {"1.3.a", true, false},       {"2.x", true, false},       {"1.3 ", false, false},
        {"5.4.", false, true},        {"99999999999999999999", true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << '"' << c.text << "\" prefix " << c.prefix);
        EXPECT_EQ(checkDPI_oid(c.text, c.prefix), c.valid);
    }
    // Null is refused even in the mode that accepts empty text, so a caller with an optional
    // instance must test for null itself.
    EXPECT_FALSE(checkDPI_oid(nullptr, false));
}
