// A hostile peer of a shared-memory queue, in two ways chosen by the first byte:
//   even: the rest is written over the queue mapping (header and entries) as a peer
//         with write access could; then receives of every kind must end, stay in
//         their buffers and leave a queue its owner can reset;
//   odd:  the rest is one control message sent to the queue of a listening handle,
//         which the connection layer must refuse or handle without faulting, and
//         without leaving a body or segment behind.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "transport/comm/snmp_comm.h"
#include "transport/ipc/snmp_mp_msg.h"

namespace {

struct world {
    snmp_mp_msg_queue own, peer;
    std::uint8_t* map = nullptr;
    snmp_comm_handle listener = SNMP_COMM_NO_HANDLE;
    snmp_mp_msg_queue listener_peer;
};

world& the_world() {
    static world* w = [] {
        setenv("ZEL_SHM_NAMESPACE", ("zf" + std::to_string(getpid())).c_str(), 1);
        auto* x = new world;
        set_snmp_comm_debug(0);
        if (snmp_mp_create_msg_queue(70, &x->own) != 0 || snmp_mp_obtain_msg_queue(70, &x->peer) != 0) abort();
        const int fd = shm_open(snmp_mp_object_name(snmp_mp_public_queue_name(70), "QueueFileMapping").c_str(), O_RDWR, 0);
        void* m = mmap(nullptr, SNMP_MP_QUEUE_MAP_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        close(fd);
        if (m == MAP_FAILED) abort();
        x->map = static_cast<std::uint8_t*>(m);
        init_snmp_comm(SNMP_COMM_DOMAIN_SHM);
        snmp_comm_addr a;
        init_snmp_comm_addr(SNMP_COMM_DOMAIN_SHM, &a);
        a.local_queue_index = 71;
        if (create_snmp_communication_handle(&a, &x->listener) != 0) abort();
        if (snmp_mp_obtain_msg_queue(71, &x->listener_peer) != 0) abort();
        return x;
    }();
    return *w;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    world& w = the_world();
    if (size < 1) return 0;
    const std::uint8_t* body = data + 1;
    const std::size_t n = size - 1;
    if ((data[0] & 1) == 0) {
        std::memcpy(w.map, body, n < SNMP_MP_QUEUE_MAP_SIZE ? n : SNMP_MP_QUEUE_MAP_SIZE);
        unsigned char buf[36];
        for (std::uint32_t key : {0u, 1u, 0x30000000u}) {
            int got = sizeof buf;
            const int rc = key == 0 ? snmp_mp_recv_msg(&w.own, 0, buf, &got)
                                    : snmp_mp_recv_msg_for_type(&w.own, key, 0, buf, &got);
            if (rc == 0 && (got < 0 || got > 36)) abort();
        }
        // The owner starts over with a fresh queue of the same name.
        snmp_mp_delete_msg_queue(&w.own);
        if (snmp_mp_create_msg_queue(70, &w.own) != 0) abort();
        return 0;
    }
    if (n < 4 || n > 64 || (body[0] | body[1] | body[2] | body[3]) == 0) return 0;
    if (snmp_mp_send_msg(&w.listener_peer, body, static_cast<int>(n)) != 0) return 0;
    snmp_comm_handle h = w.listener | SNMP_COMM_SHM_LISTEN_BIT;
    unsigned char* p = nullptr;
    int len = 0;
    const int rc = await_snmp_communication_data(&h, 0, &p, &len);
    if (rc == SNMP_COMM_EVENT_ACCEPTED) close_snmp_communication_handle(h);   // a request naming ourselves
    if (len < 0 || len > SNMP_COMM_RECV_BUFFER_SIZE) abort();
    return 0;
}
