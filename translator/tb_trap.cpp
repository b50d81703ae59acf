// Event blocks to traps.
#include "translator/tb_trap.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <thread>

#include "dpi/snmp_dpi.h"
#include "translator/tb_state.h"

namespace tb {

namespace {

// Turns the service's event blocks into DPI traps. indication_intake copies a block into the
// queue, and one detached worker takes the blocks in arrival order, gets the agent lock and calls
// handle_event. That builds a trap record from the block, for an added component also from a row
// it reads, and hands it to send_trap, which makes the packet. Component events update the map on
// the way, and a component-interface event can be followed by a write back to the service.
// send_start_trap takes the same last step without an event.
std::mutex queue_mu;                  // guards the indication queue
std::condition_variable queue_cv;     // "indications are queued"
std::deque<std::vector<std::uint8_t>> queue;
bool worker_started = false;
bool started_once = false;            // a start trap has been sent in this process

// Returns 0 for a kind without a DPI type, which send_trap takes as the reason to give up the
// whole trap.
std::uint8_t dpi_type_of(int kind) {
    switch (kind) {
        case 2: return DPI_TYPE_INTEGER32;
        case 3: return DPI_TYPE_BIT_STRING;
        case 4: return DPI_TYPE_OCTET_STRING;
        case 5: return DPI_TYPE_NULL;
        case 6: return DPI_TYPE_OBJECT_ID;
        case 7: return DPI_TYPE_DISPLAY_STRING;
        case 64: return DPI_TYPE_IP_ADDRESS;
        case 65: return DPI_TYPE_COUNTER32;
        case 66: return DPI_TYPE_GAUGE32;
        case 67: return DPI_TYPE_TIME_TICKS;
        case 68: return DPI_TYPE_OPAQUE;
        case 69: return DPI_TYPE_NSAP_ADDRESS;
        case 70: return DPI_TYPE_COUNTER64;
        case 71: return DPI_TYPE_UNSIGNED32;
        default: return 0;
    }
}

// The value bytes as sent: host-order integers, text up to its first NUL.
std::vector<std::uint8_t> wire_value(const tb_trap_varbind& vb) {
    const auto& v = vb.value;
    switch (vb.kind) {
        case 2: case 65: case 66: case 67: case 71: {
            std::uint32_t x = 0;
            // The bytes come low byte first, and missing ones count as zero: {0x2A, 0x01} gives
            // 0x12A = 298, which memcpy then stores in host order.
            for (std::size_t k = 0; k < 4 && k < v.size(); ++k) x |= std::uint32_t{v[k]} << (8 * k);
            std::vector<std::uint8_t> b(4);
            std::memcpy(b.data(), &x, 4);
            return b;
        }
        case 70: {
            std::uint32_t w[2] = {0, 0};  // high word first
            // Bytes 0 to 3 build the low word in w[1] and bytes 4 to 7 the high word in w[0]: 2^32
            // arrives as {0,0,0,0,1,0,0,0} and leaves w = {1, 0}.
            for (std::size_t k = 0; k < 8 && k < v.size(); ++k) w[k < 4 ? 1 : 0] |= std::uint32_t{v[k]} << (8 * (k % 4));
            std::vector<std::uint8_t> b(8);
            std::memcpy(b.data(), w, 8);
            return b;
        }
        // An octet string may hold zero bytes, so it goes out whole instead of ending at the first
        // one.
        case 4:
            return v;
        default: {
            auto nul = std::find(v.begin(), v.end(), 0);
            return {v.begin(), nul};
        }
    }
}

}  // namespace

bool send_trap(const tb_trap_record& t) {
    dpi_varbind* chain = nullptr;
    std::size_t n = 0;
    for (const auto& vb : t.varbinds) {
        // Var-binds past the 20th are left out and the trap still goes out: at the 21st, n is 20
        // before the increment.
        if (n++ == TRAP_MAX_VARBINDS) break;
        const std::uint8_t type = dpi_type_of(vb.kind);
        if (type == 0) {
            // Until mkDPItrap_packet succeeds the chain belongs to this function, so each failing
            // path up to there frees it.
            freeDPI_varbinds(chain);
            return false;
        }
        auto bytes = wire_value(vb);
        dpi_varbind* next = mkDPIset_packet(chain, vb.group.c_str(), vb.instance.empty() ? nullptr : vb.instance.c_str(),
                                            type, static_cast<long>(bytes.size()), bytes.empty() ? nullptr : bytes.data());
        if (!next) {
            freeDPI_varbinds(chain);
            return false;
        }
        chain = next;
    }
    unsigned char* pkt = mkDPItrap_packet(t.generic, t.specific, chain, SUBAGENT_ID);
    if (!pkt) {
        freeDPI_varbinds(chain);
        return false;
    }
    return dpi_handle >= 0 && sendDPI_packet(dpi_handle, pkt, DPI_PACKET_LEN(pkt)) == DPI_OK;
}

namespace {

// Adds the ComponentID values of a new component (group 1, first five values).
// False when a value's type stops the trap.
bool add_component_id_values(std::uint32_t comp, tb_trap_record& t) {
    tb_answer a;
    // A failed exchange or a refusing status still returns true: the trap then goes out without
    // these values. Only an unexpected attribute or type stops it.
    if (family_request(make_row_command(CMD_GET_FIRST_ROW, comp, 1, {}, {}), F_ROWS, a) != 0) return true;
    if (a.status() != SL_OK && a.status() != SL_MORE_DATA) return true;
    auto c = a.confirm();
    const std::uint32_t n = std::min<std::uint32_t>(cb_get(c, ROW_ATTR_COUNT), 5);
    const std::string inst = std::to_string(comp);
    for (std::uint32_t i = 0; i < n; ++i) {
        const std::size_t r = ROW_ATTRS + std::size_t{ROW_ATTR_SIZE} * i;
        // The count comes from the answer, so each entry is checked against the confirm buffer
        // before it is read.
        if (!zel::fits(c.size(), r, ROW_ATTR_SIZE)) break;
        const std::uint32_t attr = cb_get(c, r + RAT_ATTRIBUTE), type = cb_get(c, r + RAT_TYPE),
                            off = cb_get(c, r + RAT_VALUE);
        if (attr >= 1 && attr <= 4 && dmi_type_is_string(type)) {
            auto s = cs_read(c, off);
            if (!s) continue;
            std::vector<std::uint8_t> b(s->begin(), s->begin() + std::min<std::size_t>(TRAP_MAX_VALUE - 1, s->size()));
            t.varbinds.push_back({std::string(OWN_SUBTREE) + "1.1." + std::to_string(attr) + ".", inst, 4, b});
        } else if (attr == 5 && type == DMI_DATE) {
            if (!zel::fits(c.size(), off, DATE_CHARS)) continue;
            std::vector<std::uint8_t> b(c.begin() + off, c.begin() + off + DATE_CHARS);
            t.varbinds.push_back({std::string(OWN_SUBTREE) + "1.1.5.", inst, 7, b});
        } else {
            return false;
        }
    }
    return true;
}

// The "Notify Sent" value to write back after a problem-record event, if any.
bool problem_record(const tb_ci_event& e, std::uint32_t& attr_out, std::uint32_t& value_out) {
    for (std::size_t gi = 0; gi < e.classes.size(); ++gi) {
        if (!ends_with(e.classes[gi], "Quinteralvosa")) continue;
        // Clamped to 1 through 16: 0 declared rows still give one walk, and 40 give 16.
        const std::uint32_t walks = std::max<std::uint32_t>(1, std::min<std::uint32_t>(e.rows_declared[gi], 16));
        for (std::uint32_t w = 0; w < walks; ++w) {
            for (const auto& v : e.values) {
                tb_answer a;
                if (family_request(make_list_command(CMD_LIST_ATTRIBUTE, e.comp, e.group, v.attr), F_LIST_ATTRIBUTE, a))
                    return false;
                // An attribute that cannot be listed is passed over, while a failed exchange above
                // ends the whole search.
                if ((a.status() != SL_OK && a.status() != SL_MORE_DATA) || a.count() == 0) continue;
                auto c = a.confirm();
                auto name = cs_read(c, cb_get(c, AREC_NAME));
                const std::uint32_t enums = cb_get(c, AREC_ENUM_COUNT);
                if (!name || !ends_with(*name, "Event type") || enums == 0) continue;
                const std::uint32_t arr = cb_get(c, AREC_ENUMS);
                std::optional<std::uint32_t> problem, notify;
                for (std::uint32_t k = 0; k < enums; ++k) {
                    const std::size_t en = std::size_t{arr} + std::size_t{AREC_ENUM_ENTRY_SIZE} * k;
                    if (!zel::fits(c.size(), en, AREC_ENUM_ENTRY_SIZE)) break;
                    auto en_name = cs_read(c, cb_get(c, en + AREC_ENUM_NAME));
                    if (!en_name) continue;
                    if (ends_with(*en_name, "Problem Record")) problem = cb_get(c, en + AREC_ENUM_VALUE);
                    if (ends_with(*en_name, "Notify Sent")) notify = cb_get(c, en + AREC_ENUM_VALUE);
                }
                std::uint32_t current = 0;
                for (std::size_t b = 0; b < 4 && b < v.raw.size(); ++b) current |= std::uint32_t{v.raw[b]} << (8 * b);
                // Both enumeration names must exist and the event must carry the "Problem Record"
                // value. With Problem Record = 2 and Notify Sent = 3, only an event value of 2
                // leads to a write, and it writes 3.
                if (problem && notify && current == *problem) {
                    attr_out = v.attr;
                    value_out = *notify;
                    return true;
                }
                return false;  // the first event-type attribute ends the walk
            }
        }
        return false;
    }
    return false;
}

void write_notify_sent(std::uint32_t comp, std::uint32_t group, std::uint32_t attr, std::uint32_t value) {
    tb_value v{DMI_INTEGER, le_bytes(value)};
    tb_answer a;
    if (family_request(make_attribute_command(CMD_RESERVE_ATTRIBUTE, comp, group, attr, {}, {}, &v), F_SET, a)) return;
    if (family_request(make_attribute_command(CMD_SET_ATTRIBUTE, comp, group, attr, {}, {}, &v), F_SET, a)) return;
    // A SET answered with a nonzero status is followed by a release, so that the reservation made
    // above is not left behind.
    if (a.status() != 0) family_request(make_attribute_command(CMD_RELEASE_ATTRIBUTE, comp, group, attr, {}, {}, &v), F_SET, a);
}

void worker_loop() {
    while (true) {
        std::vector<std::uint8_t> ev;
        {
            // This scope gives up queue_mu before the wait for the agent lock, which can last 40
            // seconds; held that long, it would block indication_intake and with it the service's
            // thread.
            std::unique_lock lk(queue_mu);
            queue_cv.wait(lk, [] { return !queue.empty(); });
            ev = std::move(queue.front());
            queue.pop_front();
        }
        std::unique_lock agent(agent_lock, std::defer_lock);
        if (!agent.try_lock_for(std::chrono::milliseconds(AGENT_LOCK_WAIT_MS))) continue;  // dropped
        handle_event(ev);
    }
}

}  // namespace

void handle_event(zel::bytes_view ev) {
    if (event_check(ev) != 0) return;
    const std::uint32_t type = cb_get(ev, EV_TYPE);
    tb_trap_record t;
    if (type == 2 || type == 3) {
        std::uint32_t comp = 0;
        std::string name;
        if (!component_trap(ev, t, comp, name)) return;
        if (type == 3) {
            map_delete_component(comp);
        } else {
            // The map changes before the ComponentID values are read, so the component can be
            // requested even when one of them stops the trap.
            map_add_component(comp, name);
            if (!add_component_id_values(comp, t)) return;
        }
        send_trap(t);
        return;
    }
    tb_ci_event e;
    if (!read_ci_event(ev, e)) return;
    const std::string oid = map_component_oid(e.comp);
    // A component outside the map has no object identifier to report under, so its event gives no
    // trap.
    if (oid.empty()) return;
    t.specific = 6;
    const std::string inst = std::to_string(e.comp);
    for (const auto& v : e.values) {
        tb_trap_varbind vb;
        if (!event_value_varbind(v, vb)) return;
        // Group 2, attribute 3 of component 7 becomes the entry's identifier plus "1.2.1.3.", with
        // the instance "7".
        vb.group = oid + "1." + std::to_string(e.group) + ".1." + std::to_string(v.attr) + ".";
        vb.instance = inst;
        t.varbinds.push_back(std::move(vb));
    }
    std::uint32_t attr = 0, value = 0;
    // The decision is made before the trap is sent and the write follows it, whether or not the
    // send worked.
    const bool write_back = problem_record(e, attr, value);
    send_trap(t);
    if (write_back) write_notify_sent(e.comp, e.group, attr, value);
}

void indication_intake(void* event_block) {
    if (!event_block) return;
    const auto* p = static_cast<const std::uint8_t*>(event_block);
    // The length is at byte 8; the copy is that long (the block lies in a
    // section Lumora mapped whole, so the header can be read).
    std::uint32_t len = 0;
    for (int k = 0; k < 4; ++k) len |= std::uint32_t{p[EV_LENGTH + k]} << (8 * k);
    // A length shorter than the header or above 1048576 bytes drops the block before anything is
    // copied.
    if (len < EV_HEADER_SIZE || len > (1u << 20)) return;
    std::vector<std::uint8_t> copy;
    try {
        copy.assign(p, p + len);
    } catch (const std::bad_alloc&) {
        return;  // skipped when memory runs out
    }
    {
        std::lock_guard lk(queue_mu);
        queue.push_back(std::move(copy));
    }
    queue_cv.notify_one();
}

bool start_indication_worker() {
    if (worker_started) return true;
    try {
        std::thread(worker_loop).detach();
    } catch (...) {
        return false;
    }
    // Set only once the thread exists, so a failed start can be tried again. The flag has no lock:
    // calls have to come from one thread.
    worker_started = true;
    return true;
}

void send_start_trap() {
    tb_trap_record t;
    t.generic = started_once ? 1 : 0;
    t.specific = 0;
    const char* text = "ZEL DMI SUBAGENT";
    // The instance brings its own leading dot because SUBAGENT_ID ends without one. The 16 bytes
    // are the text without its NUL.
    t.varbinds.push_back({SUBAGENT_ID, ".1.1.1", 4, std::vector<std::uint8_t>(text, text + 16)});
    send_trap(t);
    // Set even when the send fails, so a later start trap in this process has generic 1 in any
    // case.
    started_once = true;
}

}  // namespace tb
