// Making DPI packets: every make operation writes straight into the one process-wide
// packet buffer and returns its first byte, or nullptr when it refuses.
//
// Invariant of the writer: the write position never reaches DPI_PACKET_BUFFER_SIZE,
// so a made packet is at most 4095 bytes long and its length field at most 4093.
// The writer works on a span one byte shorter than the buffer; any write that would
// cross it fails, and a failed write refuses the whole packet.

#include <cstring>
#include <string_view>

#include "dpi/dpi_internal.h"
#include "dpi/dpi_packet.h"
#include "platform/bytes.h"

using namespace zel::dpi;

namespace {

// A make operation that refuses late has already overwritten bytes here, so the previous packet is
// gone even when nullptr comes back.
unsigned char g_packet[DPI_PACKET_BUFFER_SIZE];
std::size_t g_write_pos = 0;        // end of the last packet written
// Read by mkDPIresponse_packet to judge error_index. PacketWriter::varbinds counts it afresh, GET,
// GETNEXT and UNREGISTER set it to 1, and the other makers leave the old value standing.
unsigned g_varbind_count = 0;       // entries in the last chain written
std::uint16_t g_packet_id = 0;      // id of the next made header; wraps after 65535

// Writes one packet front to back: header, then community where the type has one, then the body,
// then finish. No step reports failure on its own; finish looks at ok() once, so callers can write
// straight through without checking in between.
class PacketWriter {
public:
    // Writing starts at offset 2 because the length field in bytes 0 and 1 is known only at the
    // end.
    PacketWriter() : w_(zel::bytes_mut(g_packet, DPI_PACKET_BUFFER_SIZE - 1), 2) {}

    bool ok() const { return w_.ok() && !failed_; }
    std::size_t pos() const { return w_.pos(); }

    // Keeps the low eight bits, so 300 goes out as 44. A caller that cares about the range has to
    // check it before this call; be16 cuts to sixteen bits in the same way.
    void u8(unsigned v) { w_.u8(static_cast<std::uint8_t>(v)); }
    void be16(unsigned v) { w_.be16(static_cast<std::uint16_t>(v)); }
    void be32(std::uint32_t v) { w_.be32(v); }
    void bytes(const void* p, std::size_t n) {
        w_.bytes(zel::bytes_view(static_cast<const std::uint8_t*>(p), n));
    }
    void text(const char* s) {  // text and its NUL; nullptr writes the empty text
        if (s) bytes(s, std::strlen(s));
        u8(0);
    }
    void fail() { failed_ = true; }

    // Header from offset 2; every header takes the next packet id.
    void header(std::uint8_t type, std::uint8_t version, std::uint8_t release) {
        // An id is used up even by a version 1 header, which does not write it, and by a response,
        // which replaces it afterwards.
        id_ = g_packet_id++;
        u8(2);
        u8(version);
        u8(release);
        // In version 2 the id takes bytes 5 and 6, the type byte 7, and the rest begins at 8.
        // Version 1 has no id, so its type is at 5 and the rest begins at 6.
        if (version == 2) be16(id_);
        u8(type);
        type_ = type;
        body_start_ = pos();
    }
    // The response answers with the id of its request instead.
    void replace_id(std::uint16_t id) {
        // Must run after header, which puts the version at byte 3 and the id at byte 5. For
        // version 1 there is no id to overwrite, and byte 5 holds the packet type.
        if (ok() && version_of_buffer() == 2) zel::put_be16(zel::bytes_mut(g_packet), 5, id);
    }
    void community(const char* c) {
        std::size_t n = c ? std::strlen(c) : 0;
        // be16 would cut a longer length to its low sixteen bits, and the field would no longer
        // match the bytes behind it.
        if (n > 0xFFFF) return fail();
        be16(static_cast<unsigned>(n));
        if (n) bytes(c, n);
        // Moves the start of the body behind the community, so that finish does not mistake
        // community bytes for a body. A SET with an empty chain is refused for this reason.
        body_start_ = pos();
    }

    void varbinds(const dpi_varbind* chain, std::uint8_t version) {
        g_varbind_count = 0;
        // Stops at the first var-bind that fails. The count then includes the failed entry, which
        // does no harm because finish refuses the packet.
        for (const dpi_varbind* vb = chain; vb && ok(); vb = vb->next) {
            ++g_varbind_count;
            varbind(*vb, version);
        }
    }

    unsigned char* finish() {
        if (!ok()) return nullptr;
        // Nothing written since the header or community means an empty body, which only
        // ARE_YOU_THERE may have.
        if (pos() == body_start_ && type_ != DPI_ARE_YOU_THERE) return nullptr;
        // The length field does not count its own two bytes: a version 2 CLOSE ends at position 9
        // and gets length 7.
        zel::put_be16(zel::bytes_mut(g_packet), 0, static_cast<std::uint16_t>(pos() - 2));
        g_write_pos = pos();
        return g_packet;
    }

private:
    std::uint8_t version_of_buffer() const { return g_packet[3]; }

    // Writes name, type, 16-bit length and value. Version 2 sends group and instance as two texts,
    // version 1 the joined object_id alone, though group_id must be present in both.
    void varbind(const dpi_varbind& vb, std::uint8_t version) {
        if (!vb.group_id) return fail();
        if (version == 2) {
            text(vb.group_id);
            text(vb.instance_id);
        } else {
            if (!vb.object_id) return fail();
            text(vb.object_id);
        }
        const int t = vb.value_type;
        const std::size_t len = vb.value_length;
        // The fixed copies of 8 and 4 bytes below rely on this check; a shorter value would be
        // read past its end. mkDPIset_packet checks the type but not whether the length suits it.
        if (!known_value_type(t) || !value_length_fits(t, len)) return fail();
        if (len != 0 && !vb.value) return fail();
        // Only the type code differs between versions here: 5 goes out as 133 in version 1, and
        // the address bytes stay as they are.
        u8(version == 1 && t == DPI_TYPE_IP_ADDRESS ? DPI_TYPE_IP_ADDRESS_V1 : t);
        if (t == DPI_TYPE_COUNTER64) {
            // The two words are already high first, so only the bytes inside each are put in
            // order. The value 4294967298 is held as words 1 and 2 and goes out as 00 00 00 01 00
            // 00 00 02.
            std::uint32_t w[2];
            std::memcpy(w, vb.value, 8);
            be16(8);
            be32(w[0]);
            be32(w[1]);
        } else if (integer32_type(t)) {
            std::uint32_t v;
            std::memcpy(&v, vb.value, 4);
            be16(4);
            be32(v);
        } else {
            be16(static_cast<unsigned>(len));
            if (len) bytes(vb.value, len);
        }
    }

    zel::ByteWriter w_;
    bool failed_ = false;
    std::uint16_t id_ = 0;
    std::uint8_t type_ = 0;
    std::size_t body_start_ = 0;
};

bool ends_with_dot(const char* s) {
    std::size_t n = std::strlen(s);
    return n > 0 && s[n - 1] == '.';
}

// A group (or subtree) given by a caller, and an optional instance behind it.
bool group_ok(const char* group) { return group && checkDPI_oid(group, true); }
// An instance continues a name, so its first arcs are not range-checked, and an empty one passes.
// A trailing dot is refused because join_object_id would drop it, leaving object_id and
// instance_id in disagreement.
bool instance_ok(const char* instance) {
    return !instance || (checkDPI_oid(instance, false) && !ends_with_dot(instance));
}

// Arguments are checked before the writer exists, so a bad name uses no packet id and leaves the
// buffer alone. An absent instance becomes a lone NUL, which keeps the two texts the parser
// expects.
unsigned char* make_name_request(std::uint8_t type, const char* community, const char* group,
                                 const char* instance) {
    if (!group_ok(group) || !instance_ok(instance)) return nullptr;
    PacketWriter w;
    w.header(type, 2, 0);
    w.community(community);
    g_varbind_count = 1;
    w.text(group);
    w.text(instance);
    return w.finish();
}

// REGISTER uses priority, timeout, view and bulk; UNREGISTER uses only reason. The arguments of
// the other type are ignored.
unsigned char* make_subtree_packet(std::uint8_t type, int reason, long priority, int timeout,
                                   int bulk, int view, const char* subtree) {
    if (!group_ok(subtree)) return nullptr;
    PacketWriter w;
    w.header(type, 2, 0);
    if (type == DPI_REGISTER) {
        // The order priority, timeout, view, bulk is the one BodyParser::registers reads, although
        // bulk comes before view in the parameter list.
        w.be32(static_cast<std::uint32_t>(priority));
        w.be16(static_cast<std::uint16_t>(timeout));
        w.u8(static_cast<unsigned>(view));
        w.u8(static_cast<unsigned>(bulk));
    } else {
        g_varbind_count = 1;
        w.u8(static_cast<unsigned>(reason));
    }
    // A subtree is a group: without its trailing dot the agent would register
    // a different name than the one the subagent serves.
    if (!ends_with_dot(subtree)) return nullptr;
    w.text(subtree);
    return w.finish();
}

bool answers_without_varbinds(std::uint8_t request_type) {
    return request_type == DPI_REGISTER || request_type == DPI_UNREGISTER ||
           request_type == DPI_OPEN || request_type == DPI_CLOSE ||
           request_type == DPI_ARE_YOU_THERE;
}

}  // namespace

unsigned char* mkDPIopen_packet(const char* subagent_id, const char* description,
                                unsigned long timeout, unsigned long max_varbinds,
                                int character_set, unsigned long password_length,
                                const unsigned char* password) {
    if (!subagent_id || !checkDPI_oid(subagent_id, true)) return nullptr;
    if (!description || std::strlen(description) > 255) return nullptr;
    // Refused here because be16 would cut them silently: a timeout of 65536 would go out as 0.
    if (timeout > 0xFFFF || max_varbinds > 0xFFFF || password_length > 0xFFFF) return nullptr;
    PacketWriter w;
    w.header(DPI_OPEN, 2, 0);
    w.be16(static_cast<unsigned>(timeout));
    w.be16(static_cast<unsigned>(max_varbinds));
    w.u8(static_cast<unsigned>(character_set));
    w.text(subagent_id);
    w.text(description);
    // A length without a password is written as 0, so the field agrees with the bytes that follow.
    if (password_length == 0 || !password) {
        w.be16(0);
    } else {
        w.be16(static_cast<unsigned>(password_length));
        w.bytes(password, password_length);
    }
    return w.finish();
}

unsigned char* mkDPIregister_packet(int timeout, long priority, const char* subtree_id,
                                    int bulk_selection, int view_selection) {
    return make_subtree_packet(DPI_REGISTER, 0, priority, timeout, bulk_selection,
                               view_selection, subtree_id);
}

unsigned char* mkDPIunregister_packet(int reason, const char* subtree_id) {
    return make_subtree_packet(DPI_UNREGISTER, reason, 0, 0, 0, 0, subtree_id);
}

unsigned char* mkDPIresponse_packet(const dpi_packet* request, long error_code,
                                    long error_index, dpi_varbind* varbinds) {
    // A refusal here leaves varbinds with the caller. Behind this line every path reaches
    // freeDPI_varbinds, including a request whose version is neither 1 nor 2, for which no packet
    // is made.
    if (!request || error_code < 0 || error_code > 255 || error_index < 0) return nullptr;
    unsigned char* made = nullptr;
    const std::uint8_t version = request->version;
    if (version == 1 || version == 2) {
        PacketWriter w;
        w.header(DPI_RESPONSE, version, request->release);
        w.replace_id(request->packet_id);
        w.u8(static_cast<unsigned>(error_code));
        // Version 1 has no field for the index, so error_index is checked but not sent.
        if (version == 2) w.be32(static_cast<std::uint32_t>(error_index));
        w.varbinds(varbinds, version);
        made = w.finish();
        // An index that points behind the var-binds sent names nothing the manager
        // could look up; answers to the administrative packets carry none.
        if (made && g_varbind_count > 0 && error_index > static_cast<long>(g_varbind_count) &&
            !answers_without_varbinds(request->packet_type))
            made = nullptr;
    }
    // The writer has copied the values into the packet buffer by now, so the made packet does not
    // depend on the chain.
    freeDPI_varbinds(varbinds);
    return made;
}

unsigned char* mkDPItrap_packet(long generic, long specific, dpi_varbind* varbinds,
                                const char* enterprise_id) {
    if (generic < 0 || generic > 6) return nullptr;
    // A specific code other than 0 goes only with generic 6; for example, generic 2 with specific
    // 5 is refused.
    if (specific != 0 && generic != 6) return nullptr;
    // Unlike a subtree, an enterprise must not end with a dot. These three refusals come before
    // the chain is taken, so the caller still owns it.
    if (enterprise_id && (!checkDPI_oid(enterprise_id, true) || ends_with_dot(enterprise_id)))
        return nullptr;
    PacketWriter w;
    w.header(DPI_TRAP, 2, 0);
    w.be32(static_cast<std::uint32_t>(generic));
    w.be32(static_cast<std::uint32_t>(specific));
    w.text(enterprise_id);
    w.varbinds(varbinds, 2);
    unsigned char* made = w.finish();
    freeDPI_varbinds(varbinds);
    return made;
}

unsigned char* mkDPIclose_packet(int reason) {
    PacketWriter w;
    w.header(DPI_CLOSE, 2, 0);
    w.u8(static_cast<unsigned>(reason));
    return w.finish();
}

unsigned char* mkDPIare_you_there_packet() {
    PacketWriter w;
    w.header(DPI_ARE_YOU_THERE, 2, 0);
    return w.finish();
}

unsigned char* mkDPIget_packet(const char* community, const char* group_id,
                               const char* instance_id) {
    return make_name_request(DPI_GET, community, group_id, instance_id);
}

unsigned char* mkDPInext_packet(const char* community, const char* group_id,
                                const char* instance_id) {
    return make_name_request(DPI_GETNEXT, community, group_id, instance_id);
}

unsigned char* mkDPIrequest_packet(int packet_type, const char* community,
                                   dpi_varbind* varbinds) {
    // A wrong type returns before the chain is taken, so the caller still has to release it.
    if (packet_type != DPI_SET && packet_type != DPI_COMMIT && packet_type != DPI_UNDO)
        return nullptr;
    PacketWriter w;
    w.header(static_cast<std::uint8_t>(packet_type), 2, 0);
    w.community(community);
    w.varbinds(varbinds, 2);
    unsigned char* made = w.finish();
    freeDPI_varbinds(varbinds);
    return made;
}

dpi_varbind* mkDPIset_packet(dpi_varbind* chain, const char* group_id,
                             const char* instance_id, int value_type, long value_length,
                             const void* value) {
    if (!group_ok(group_id) || !instance_ok(instance_id)) return nullptr;
    if (!known_value_type(value_type)) return nullptr;
    // value_length is a 16-bit field: a longer value could never be written whole.
    if (value_length < 0 || value_length > 0xFFFF) return nullptr;
    if (value_length != 0 && !value) return nullptr;

    // The block is zero-filled, so the members not yet set are null and a half-built entry can go
    // to freeDPI_varbinds.
    dpi_varbind* vb = znew<dpi_varbind>();
    if (!vb) return nullptr;
    const std::string_view instance = instance_id ? instance_id : "";
    vb->group_id = dup_text(group_id);
    // An empty instance is stored as nullptr, the same form the parser gives.
    vb->instance_id = instance.empty() ? nullptr : dup_text(instance);
    vb->object_id = join_object_id(group_id, instance);
    vb->value_type = static_cast<std::uint8_t>(value_type);
    vb->value_length = static_cast<std::uint16_t>(value_length);
    if (value_length) {
        vb->value = static_cast<unsigned char*>(zalloc(static_cast<std::size_t>(value_length)));
        if (vb->value) std::memcpy(vb->value, value, static_cast<std::size_t>(value_length));
    }
    if (!vb->group_id || !vb->object_id || (!instance.empty() && !vb->instance_id) ||
        (value_length && !vb->value)) {
        freeDPI_varbinds(vb);
        return nullptr;
    }
    if (!chain) return vb;
    // The new entry is linked last, after every copy has succeeded, so a failure above cannot
    // alter the chain. Each append walks the whole chain.
    dpi_varbind* last = chain;
    while (last->next) last = last->next;
    last->next = vb;
    return chain;
}

void freeDPI_varbinds(dpi_varbind* chain) {
    while (chain) {
        // The link is read first because the entry must not be touched after zfree. The members
        // may be null, which zfree accepts.
        dpi_varbind* next = chain->next;
        zfree(chain->object_id);
        zfree(chain->group_id);
        zfree(chain->instance_id);
        zfree(chain->value);
        zfree(chain);
        chain = next;
    }
}
