// Parsing DPI packets of version 2 (release 0) and version 1 (release 0 or 1) into
// zero-filled heap trees.
//
// Every field is read through a ByteReader over the packet's own length, so no byte
// behind the packet is read; a field that would run past the end, or any other
// malformed field, refuses the packet and releases everything built so far.

#include <cstring>
#include <string_view>

#include "dpi/dpi_internal.h"
#include "dpi/dpi_packet.h"
#include "platform/bytes.h"

using namespace zel::dpi;

namespace {

// Reads the part of a packet behind the header and community. Failure is kept in two places, the
// reader's own state and failed_, and ok() joins them. Each new record is linked into the caller's
// tree before its fields are read, so freeDPI_packet can reach it when a later field fails.
class BodyParser {
public:
    BodyParser(zel::bytes_view body, std::uint8_t version, std::uint8_t release)
        : r_(body), version_(version), release_(release) {}

    // True only at the exact end without a read error. The list methods loop until then, so
    // leftover bytes are taken as the start of another entry.
    bool done() const { return r_.ok() && r_.remaining() == 0; }
    bool ok() const { return r_.ok() && !failed_; }

    // Text up to its NUL; the NUL is consumed. Fails when no NUL is left.
    bool text(std::string_view& out) {
        // Refusing after an earlier failed read lets callers read several numbers and then a text
        // without checking each number.
        if (!ok()) return false;
        zel::bytes_view rest = r_.data().subspan(r_.pos());
        const void* nul = rest.empty() ? nullptr : std::memchr(rest.data(), 0, rest.size());
        if (!nul) return fail();
        std::size_t n = static_cast<std::size_t>(static_cast<const std::uint8_t*>(nul) - rest.data());
        // The view points into the caller's packet and has no NUL of its own, so text that is to
        // outlive parsing must be copied.
        out = std::string_view(reinterpret_cast<const char*>(rest.data()), n);
        // Steps over the text and its NUL: "1.3." takes 5 bytes.
        r_.skip(n + 1);
        return true;
    }
    bool nonempty_text(std::string_view& out) { return text(out) && (!out.empty() || fail()); }

    // Absent for the empty text.
    char* optional_copy(std::string_view s, bool& ok) {
        // nullptr means either empty text or a failed allocation, and the flag tells them apart.
        // The failure is also recorded in failed_, so a caller that ignores the flag still ends
        // with ok() false.
        if (s.empty()) return nullptr;
        char* p = dup_text(s);
        if (!p) ok = fail();
        return p;
    }
    char* copy(std::string_view s) {
        char* p = dup_text(s);
        if (!p) fail();
        return p;
    }

    // Builds the GET or GETNEXT list in packet order. The tail pointer holds the address of the
    // next empty link, so the first entry needs no special case.
    bool names(std::uint8_t type, dpi_name*& head) {
        dpi_name** tail = &head;
        while (ok() && !done()) {
            dpi_name* n = znew<dpi_name>();
            if (!n) return fail();
            *tail = n;
            tail = &n->next;
            std::string_view first, second;
            if (!nonempty_text(first)) return false;
            if (version_ == 2) {
                if (!text(second)) return false;
                n->group_id = copy(first);
                bool good = true;
                n->instance_id = optional_copy(second, good);
                // "1.3.6.1." and "2.0" join to "1.3.6.1.2.0". A failed join is caught by the null
                // check at the end of the loop.
                n->object_id = join_object_id(first, second);
            } else if (type == DPI_GETNEXT) {
                // Version 1 GETNEXT: the object identifier, then its group.
                if (!nonempty_text(second)) return false;
                n->object_id = copy(first);
                n->group_id = copy(second);
                // The instance is what lies behind the group's length: "1.3.6.1.2.0" with group
                // "1.3.6.1." is cut after 8 characters and leaves "2.0". With equal lengths there
                // is no instance.
                if (second.size() < first.size()) {
                    bool good = true;
                    n->instance_id = optional_copy(first.substr(second.size()), good);
                }
            } else {
                // A version 1 GET carries one name and does not say where its group ends, so the
                // whole name serves as both.
                n->object_id = copy(first);
                n->group_id = copy(first);
            }
            if (!n->object_id || !n->group_id) return fail();
        }
        // An empty body leaves head null and is refused: a request must name something.
        return ok() && head;
    }

    // Accepts an empty list, because TRAP and RESPONSE may have none; parse_body asks for at least
    // one entry in SET, COMMIT and UNDO.
    bool varbinds(dpi_varbind*& head) {
        dpi_varbind** tail = &head;
        while (ok() && !done()) {
            dpi_varbind* vb = znew<dpi_varbind>();
            if (!vb) return fail();
            *tail = vb;
            tail = &vb->next;
            // varbind can return false without recording it, for example on a wrong value length,
            // so the failure is recorded here.
            if (!varbind(*vb)) return fail();
        }
        return ok();
    }

    bool trap(dpi_trap& t) {
        // Version 1 release 0 sends both codes as single bytes and has no enterprise text. Release
        // 1 and version 2 use four bytes for each code and may add the enterprise.
        if (version_ == 1 && release_ == 0) {
            t.generic = r_.u8();
            t.specific = r_.u8();
            if (!ok()) return false;
            return done() || varbinds(t.varbinds);
        }
        t.generic = static_cast<std::int32_t>(r_.be32());
        t.specific = static_cast<std::int32_t>(r_.be32());
        if (!ok()) return false;
        // The packet may end after the two codes. If anything follows, the enterprise text comes
        // first, so var-binds without an enterprise need an empty text before them.
        if (done()) return true;
        std::string_view enterprise;
        if (!text(enterprise)) return false;
        bool good = true;
        t.enterprise_id = optional_copy(enterprise, good);
        if (!good) return false;
        return done() || varbinds(t.varbinds);
    }

    bool response(dpi_response& rsp) {
        // Version 1 sends no index, so one is derived: error code 2 gives index 1, and code 0
        // gives index 0.
        rsp.error_code = r_.u8();
        if (version_ == 2)
            rsp.error_index = static_cast<std::int32_t>(r_.be32());
        else
            rsp.error_index = rsp.error_code != 0 ? 1 : 0;
        if (!ok()) return false;
        return done() || varbinds(rsp.varbinds);
    }

    bool registers(dpi_register_entry*& head) {
        dpi_register_entry** tail = &head;
        while (ok() && !done()) {
            dpi_register_entry* e = znew<dpi_register_entry>();
            if (!e) return fail();
            *tail = e;
            tail = &e->next;
            // Version 1 entries hold only the subtree; priority, timeout and the two selections
            // keep the zeros from znew.
            if (version_ == 2) {
                e->priority = static_cast<std::int32_t>(r_.be32());
                e->timeout = r_.be16();
                e->view_selection = r_.u8();
                e->bulk_selection = r_.u8();
            }
            std::string_view subtree;
            if (!text(subtree)) return false;
            if (!(e->subtree_id = copy(subtree))) return false;
        }
        return ok() && head;
    }

    bool unregisters(dpi_unregister_entry*& head) {
        dpi_unregister_entry** tail = &head;
        while (ok() && !done()) {
            dpi_unregister_entry* e = znew<dpi_unregister_entry>();
            if (!e) return fail();
            *tail = e;
            tail = &e->next;
            // The reason byte is present in both versions and is repeated for each subtree. If it
            // cannot be read, text refuses next.
            e->reason = r_.u8();
            std::string_view subtree;
            if (!text(subtree)) return false;
            if (!(e->subtree_id = copy(subtree))) return false;
        }
        return ok() && head;
    }

    bool open(dpi_open& o) {
        o.timeout = r_.be16();
        o.max_varbinds = r_.be16();
        o.character_set = r_.u8();
        std::string_view id, description;
        if (!nonempty_text(id) || !nonempty_text(description)) return false;
        if (!(o.subagent_id = copy(id)) || !(o.description = copy(description))) return false;
        o.password_length = r_.be16();
        // The reader checks the claimed length against the bytes left, so a password_length beyond
        // the packet fails before anything is allocated for it.
        zel::bytes_view pw = r_.bytes(o.password_length);
        if (!ok()) return false;
        if (o.password_length) {
            o.password = static_cast<unsigned char*>(zalloc(pw.size()));
            if (!o.password) return fail();
            std::memcpy(o.password, pw.data(), pw.size());
        }
        return true;
    }

    bool byte(std::uint8_t& out) {
        out = r_.u8();
        return ok();
    }

private:
    bool fail() {
        failed_ = true;
        return false;
    }

    // Mirrors PacketWriter::varbind: name, type, 16-bit length, value. Integers are turned to host
    // order here, so the stored bytes may differ from those in the packet.
    bool varbind(dpi_varbind& vb) {
        std::string_view first, second;
        if (!nonempty_text(first)) return false;
        if (version_ == 2) {
            if (!text(second)) return false;
            vb.group_id = copy(first);
            bool good = true;
            vb.instance_id = optional_copy(second, good);
            vb.object_id = join_object_id(first, second);
        } else {
            // Version 1 sends only the full name, so the group is unknown and the whole name
            // stands in for it.
            vb.object_id = copy(first);
            vb.group_id = copy(first);
        }
        if (!vb.object_id || !vb.group_id) return false;
        vb.value_type = r_.u8();
        vb.value_length = r_.be16();
        zel::bytes_view v = r_.bytes(vb.value_length);
        if (!ok()) return false;
        const int t = vb.value_type;
        // Goes by bit 0x80, leaving out 133, so a version 1 IP address keeps its type code and its
        // bytes in network order.
        if (integer32_type(t)) {
            if (v.size() != 4) return false;
            // The size was checked just above, so the fallback 0 is not used.
            std::uint32_t n = zel::get_be32(v, 0).value_or(0);
            return store(vb, &n, 4);
        }
        if (t == DPI_TYPE_COUNTER64) {
            // Eight bytes become two host-order words, high first, the layout dpi_value_counter64
            // expects.
            if (v.size() != 8) return false;
            std::uint32_t w[2] = {zel::get_be32(v, 0).value_or(0), zel::get_be32(v, 4).value_or(0)};
            return store(vb, w, 8);
        }
        // Other types keep their bytes as sent. A zero length leaves value null.
        return v.empty() || store(vb, v.data(), v.size());
    }

    bool store(dpi_varbind& vb, const void* p, std::size_t n) {
        vb.value = static_cast<unsigned char*>(zalloc(n));
        if (!vb.value) return false;
        std::memcpy(vb.value, p, n);
        return true;
    }

    zel::ByteReader r_;
    std::uint8_t version_;
    std::uint8_t release_;
    bool failed_ = false;
};

// Picks the union member by packet_type. Each record is stored in pkt before it is filled, so
// after a failure the caller releases everything with one freeDPI_packet.
bool parse_body(dpi_packet& pkt, BodyParser& b) {
    switch (pkt.packet_type) {
    case DPI_GET:
    case DPI_GETNEXT:
        return b.names(pkt.packet_type, pkt.data.names);
    case DPI_SET:
    case DPI_COMMIT:
    case DPI_UNDO:
        return b.varbinds(pkt.data.varbinds) && pkt.data.varbinds;
    case DPI_TRAP:
        if (b.done()) return false;
        if (!(pkt.data.trap = znew<dpi_trap>())) return false;
        return b.trap(*pkt.data.trap);
    case DPI_RESPONSE:
        if (b.done()) return false;
        if (!(pkt.data.response = znew<dpi_response>())) return false;
        return b.response(*pkt.data.response);
    case DPI_REGISTER:
        return b.registers(pkt.data.registers);
    case DPI_UNREGISTER:
        return b.unregisters(pkt.data.unregisters);
    case DPI_OPEN:
        if (b.done()) return false;
        if (!(pkt.data.open = znew<dpi_open>())) return false;
        return b.open(*pkt.data.open);
    case DPI_CLOSE:
        if (!(pkt.data.close_reason = znew<std::uint8_t>())) return false;
        // An empty body makes this read fail, so a CLOSE without its reason byte is refused.
        return b.byte(*pkt.data.close_reason);
    case DPI_ARE_YOU_THERE:
        return true;
    default:
        return false;   // 0, GETBULK, TRAPV2, INFORM and unknown types
    }
}

void free_open(dpi_open* o) {
    if (!o) return;
    zfree(o->subagent_id);
    zfree(o->description);
    zfree(o->password);
    zfree(o);
}

}  // namespace

dpi_packet* parseDPI_packet(const unsigned char* packet, std::size_t available) {
    if (!packet || available < 2) return nullptr;
    const std::size_t length = DPI_PACKET_LEN(packet);
    // The claimed length is checked before the reader is built on it. First bytes 00 07 mean 9
    // bytes in all, so the caller must hold at least 9.
    if (length > available) return nullptr;
    zel::ByteReader r(zel::bytes_view(packet, length), 2);

    const std::uint8_t protocol = r.u8();
    const std::uint8_t version = r.u8();
    const std::uint8_t release = r.u8();
    if (!r.ok() || protocol != 2) return nullptr;
    std::uint16_t packet_id = 0;
    // Version 2 needs release 0 and has an id; version 1 allows release 0 or 1 and has none. Any
    // other pair is refused before the type is read.
    if (version == 2 && release == 0)
        packet_id = r.be16();
    else if (!(version == 1 && release <= 1))
        return nullptr;
    const std::uint8_t type = r.u8();
    if (!r.ok()) return nullptr;

    dpi_packet* pkt = znew<dpi_packet>();
    if (!pkt) return nullptr;
    pkt->protocol = protocol;
    pkt->version = version;
    pkt->release = release;
    pkt->packet_id = packet_id;
    // Must be set before any call to freeDPI_packet, which uses it to choose what to release.
    pkt->packet_type = type;

    if (version == 2 && has_community(type)) {
        pkt->community_length = r.be16();
        zel::bytes_view c = r.bytes(pkt->community_length);
        if (!r.ok()) {
            pkt->community_length = 0;
            // The body is still all zero here, so only the packet record and its community are
            // released.
            freeDPI_packet(pkt);
            return nullptr;
        }
        if (!c.empty()) {
            pkt->community = static_cast<unsigned char*>(zalloc(c.size()));
            if (!pkt->community) {
                pkt->community_length = 0;
                freeDPI_packet(pkt);
                return nullptr;
            }
            std::memcpy(pkt->community, c.data(), c.size());
        }
    }

    // The body starts where the header reader stopped: at offset 8 for a version 2 type without
    // community, at 6 for version 1.
    BodyParser body(r.data().subspan(r.pos()), version, release);
    if (!parse_body(*pkt, body) || !body.ok()) {
        freeDPI_packet(pkt);
        return nullptr;
    }
    return pkt;
}

// Releases the member that packet_type selects, so the type must not be changed after parsing.
// Null members are allowed throughout, because parseDPI_packet also calls this on trees it could
// not finish.
void freeDPI_packet(dpi_packet* pkt) {
    if (!pkt) return;
    switch (pkt->packet_type) {
    case DPI_GET:
    case DPI_GETNEXT:
        for (dpi_name* n = pkt->data.names; n;) {
            dpi_name* next = n->next;
            zfree(n->object_id);
            zfree(n->group_id);
            zfree(n->instance_id);
            zfree(n);
            n = next;
        }
        break;
    case DPI_SET:
    case DPI_COMMIT:
    case DPI_UNDO:
        freeDPI_varbinds(pkt->data.varbinds);
        break;
    case DPI_TRAP:
        if (pkt->data.trap) {
            freeDPI_varbinds(pkt->data.trap->varbinds);
            zfree(pkt->data.trap->enterprise_id);
            zfree(pkt->data.trap);
        }
        break;
    case DPI_RESPONSE:
        if (pkt->data.response) {
            freeDPI_varbinds(pkt->data.response->varbinds);
            zfree(pkt->data.response);
        }
        break;
    case DPI_REGISTER:
        for (dpi_register_entry* e = pkt->data.registers; e;) {
            dpi_register_entry* next = e->next;
            zfree(e->subtree_id);
            zfree(e);
            e = next;
        }
        break;
    case DPI_UNREGISTER:
        for (dpi_unregister_entry* e = pkt->data.unregisters; e;) {
            dpi_unregister_entry* next = e->next;
            zfree(e->subtree_id);
            zfree(e);
            e = next;
        }
        break;
    case DPI_OPEN:
        free_open(pkt->data.open);
        break;
    case DPI_CLOSE:
        zfree(pkt->data.close_reason);
        break;
    // ARE_YOU_THERE and the types that parse_body refuses have nothing attached to the body.
    default:
        break;
    }
    zfree(pkt->community);
    zfree(pkt);
}
