// Feeds arbitrary bytes into the receive path of a TCP connection handle.
//
// Input: two bytes of set-up (top bit: plain stream instead of length framing; the
// other 15 bits modulo 9000: the receive buffer size, so 0 and 1 are tried too),
// then the bytes the peer sends before it closes. Every wait must stay inside the
// buffer, report a frame exactly as its length field says, and end with the peer's
// close; the handle and its socket must be gone afterwards.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <memory>

#include "transport/comm/snmp_comm.h"
#include "transport/comm/snmp_comm_ip.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool started = (init_snmp_comm(SNMP_COMM_DOMAIN_TCP), set_snmp_comm_debug(0), true);
    (void)started;
    if (size < 2 || size > 100000) return 0;  // stays below the socketpair's buffer
    const bool plain = (data[0] & 0x80) != 0;
    const int bufsize = ((data[0] & 0x7F) << 8 | data[1]) % 9000;
    const std::uint8_t* body = data + 2;
    const std::size_t body_len = size - 2;

    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) abort();
    for (std::size_t off = 0; off < body_len;) {
        ssize_t r = send(sv[1], body + off, body_len - off, MSG_NOSIGNAL);
        if (r <= 0) abort();
        off += static_cast<std::size_t>(r);
    }
    shutdown(sv[1], SHUT_WR);

    snmp_comm_handle h = SNMP_COMM_NO_HANDLE;
    if (snmp_comm_adopt_tcp_socket(sv[0], plain ? 0 : SNMP_COMM_FLAG_FRAMED, &h) != 0) abort();
    // Exactly bufsize bytes, so that ASan sees any write past the end.
    std::unique_ptr<unsigned char[]> buf(new unsigned char[bufsize > 0 ? bufsize : 1]);
    for (int i = 0; i < 200000; ++i) {
        unsigned char* p = buf.get();
        int len = bufsize;
        snmp_comm_handle w = h;
        int rc = await_snmp_communication_data(&w, 0, &p, &len);
        if (w != h || p != buf.get()) abort();
        if (rc == SNMP_COMM_EVENT_DATA) {
            if (len <= 0 || len > bufsize) abort();
            if (!plain && len != ((p[0] << 8) | p[1]) + 2) abort();
        } else if (rc == SNMP_COMM_PACKET_TOO_LARGE) {
            if (plain || len != bufsize) abort();
        } else if (rc == SNMP_COMM_EVENT_CLOSED) {
            break;
        } else if (rc == SNMP_COMM_INVALID_LENGTH) {
            if (plain || bufsize >= 2) abort();
            break;
        } else {
            abort();  // nothing else can happen on a connected, then closed, peer
        }
    }
    if (close_snmp_communication_handle(h) != 0) abort();
    if (get_snmp_comm_addr_elem(h) != nullptr) abort();
    if (fcntl(sv[0], F_GETFD) != -1) abort();  // the handle's socket was closed with it
    close(sv[1]);
    return 0;
}
