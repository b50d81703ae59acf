// parseDPI_packet on arbitrary bytes: no crash, no read outside the packet, no leak.
// Every parsed tree is walked in full, and its var-binds are copied into a new chain
// and written into a response, so the writer sees parsed values of every shape.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "dpi/dpi_packet.h"

// Not static, so the reads that feed it cannot be dropped.
std::size_t g_dpi_fuzz_sink;

namespace {

void touch(const char* s) {
    if (s) g_dpi_fuzz_sink += std::strlen(s);
}
void touch(const unsigned char* p, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) g_dpi_fuzz_sink += p[i];
}

dpi_varbind* walk(const dpi_varbind* vb, dpi_varbind* copy) {
    for (; vb; vb = vb->next) {
        touch(vb->object_id);
        touch(vb->group_id);
        touch(vb->instance_id);
        touch(vb->value, vb->value_length);
        dpi_varbind* more = mkDPIset_packet(copy, vb->group_id, vb->instance_id, vb->value_type,
                                            vb->value_length, vb->value);
        if (more) copy = more;
    }
    return copy;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // An exact-size copy, so that a read past the caller's bytes is caught.
    std::vector<unsigned char> bytes(data, data + size);
    dpi_packet* p = parseDPI_packet(bytes.data(), bytes.size());
    if (!p) return 0;
    touch(p->community, p->community_length);
    dpi_varbind* copy = nullptr;
    switch (p->packet_type) {
    case DPI_GET:
    case DPI_GETNEXT:
        for (const dpi_name* n = p->data.names; n; n = n->next) {
            touch(n->object_id);
            touch(n->group_id);
            touch(n->instance_id);
        }
        break;
    case DPI_SET:
    case DPI_COMMIT:
    case DPI_UNDO:
        copy = walk(p->data.varbinds, copy);
        break;
    case DPI_TRAP:
        touch(p->data.trap->enterprise_id);
        copy = walk(p->data.trap->varbinds, copy);
        break;
    case DPI_RESPONSE:
        copy = walk(p->data.response->varbinds, copy);
        break;
    case DPI_REGISTER:
        for (const dpi_register_entry* e = p->data.registers; e; e = e->next) touch(e->subtree_id);
        break;
    case DPI_UNREGISTER:
        for (const dpi_unregister_entry* e = p->data.unregisters; e; e = e->next) touch(e->subtree_id);
        break;
    case DPI_OPEN:
        touch(p->data.open->subagent_id);
        touch(p->data.open->description);
        touch(p->data.open->password, p->data.open->password_length);
        break;
    case DPI_CLOSE:
        g_dpi_fuzz_sink += *p->data.close_reason;
        break;
    default:
        break;
    }
    const unsigned char* answer = mkDPIresponse_packet(p, 0, 0, copy);
    if (answer) {
        dpi_packet* back = parseDPI_packet(answer, DPI_PACKET_LEN(answer));
        freeDPI_packet(back);
    }
    freeDPI_packet(p);
    return 0;
}
