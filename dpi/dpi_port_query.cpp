// The DPI port query, built byte by byte.
//
// Only the end of the reply is examined: the request-id, error-status and community
// of the answer are not, so any agent that ends its answer with the queried name and
// the port as a small INTEGER is understood.

#include "dpi/dpi_port_query.h"

#include <cstdint>
#include <cstring>

#include "platform/bytes.h"

namespace {

// 0x06, 0x0B and the 11 bytes of 1.3.6.1.4.1.2.2.1.1.<selector>.0 in BER; the
// next-to-last byte is the selector.
constexpr std::size_t NAME_SIZE = 13;
void name_bytes(std::uint8_t out[NAME_SIZE], int selector) {
    const std::uint8_t name[NAME_SIZE] = {0x06, 0x0B, 0x2B, 0x06, 0x01, 0x04, 0x01,
                                          0x02, 0x02, 0x01, 0x01, 0x00, 0x00};
    std::memcpy(out, name, NAME_SIZE);
    out[NAME_SIZE - 2] = static_cast<std::uint8_t>(selector);
}

}  // namespace

int buildDPI_port_query(unsigned char* out, std::size_t size, const char* community, int selector) {
    if (!out || !community || selector < 0 || selector > 1) return -1;
    const std::size_t c = std::strlen(community);
    if (c > DPI_PORT_QUERY_MAX_COMMUNITY) return -1;
    std::uint8_t name[NAME_SIZE];
    name_bytes(name, selector);

    zel::ByteWriter w(zel::bytes_mut(out, size));
    w.u8(0x30).u8(static_cast<std::uint8_t>(c + 35));          // message
    w.u8(0x02).u8(0x01).u8(0x00);                              // version 0 (SNMPv1)
    w.u8(0x04).u8(static_cast<std::uint8_t>(c)).bytes(zel::as_bytes(community));
    w.u8(0xA0).u8(0x1C);                                       // GetRequest-PDU
    w.u8(0x02).u8(0x01).u8(0x01);                              // request-id 1
    w.u8(0x02).u8(0x01).u8(0x00);                              // error-status
    w.u8(0x02).u8(0x01).u8(0x00);                              // error-index
    w.u8(0x30).u8(0x11);                                       // var-bind list
    w.u8(0x30).u8(0x0F);                                       // var-bind
    w.bytes(zel::bytes_view(name, NAME_SIZE));
    w.u8(0x05).u8(0x00);                                       // NULL
    return w.ok() ? static_cast<int>(w.pos()) : -1;
}

int readDPI_port_reply(const unsigned char* reply, std::size_t length, int selector) {
    if (!reply || selector < 0 || selector > 1) return -1;
    std::uint8_t name[NAME_SIZE];
    name_bytes(name, selector);
    const zel::bytes_view r(reply, length);
    for (std::size_t digits = 1; digits <= 3; ++digits) {
        const std::size_t tail = NAME_SIZE + 2 + digits;
        if (length < tail) break;
        const std::size_t at = length - tail;
        if (std::memcmp(reply + at, name, NAME_SIZE) != 0) continue;
        if (r[at + NAME_SIZE] != 0x02 || r[at + NAME_SIZE + 1] != digits) continue;
        long port = 0;
        for (std::size_t i = 0; i < digits; ++i) port = port * 256 + r[at + NAME_SIZE + 2 + i];
        // Three content bytes can say more than a TCP port holds; such a number
        // would otherwise be cut to 16 bits and name some other port.
        return port <= 0xFFFF ? static_cast<int>(port) : -1;
    }
    return -1;
}
