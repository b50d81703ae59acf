// Reading event blocks: the checks, component-interface event data, the
// component listing of added and deleted events, and the DMI values of event
// traps. Needs no service layer and no agent (the fuzz target uses it alone).
#include <algorithm>

#include "translator/tb_blocks.h"
#include "translator/tb_map.h"
#include "translator/tb_trap.h"

namespace tb {

// Turns raw event blocks into data for SNMP traps, treating each offset and count in the block as
// unproven until it has been checked against the buffer. event_check judges the header and gives a
// numeric verdict. Component-interface events are then unpacked by read_ci_event, whose values
// event_value_varbind converts one at a time, while component_trap builds a whole trap record from
// the listing carried by added and deleted events. The functions keep no state between calls;
// results go to the caller's output arguments, which can be partly filled when a reader returns
// false.
int event_check(zel::bytes_view ev) {
    if (zel::get_le32(ev, 0).value_or(0) != SL_LEVEL_CHECK_B) return 20;
    const std::uint32_t len = cb_get(ev, EV_LENGTH);
    // Establishes data offset <= length <= buffer size. A block that declares 200 bytes in a
    // 180-byte buffer gives 21.
    if (cb_get(ev, EV_STATUS) != 0 || cb_get(ev, EV_DATA_OFFSET) > len || len > ev.size()) return 21;
    const std::uint32_t type = cb_get(ev, EV_TYPE);
    if (type < 1 || type > 3) return 22;
    return 0;
}

bool read_ci_event(zel::bytes_view ev, tb_ci_event& out) {
    // Narrows the view to the declared length, so offsets pointing at bytes behind the block fail
    // the later bounds checks.
    ev = ev.first(std::min<std::size_t>(ev.size(), cb_get(ev, EV_LENGTH)));
    out = {};
    out.comp = cb_get(ev, EV_COMPONENT);
    const std::size_t data = cb_get(ev, EV_DATA_OFFSET);
    auto count = zel::get_le32(ev, data);
    if (!count) return false;
    std::size_t first_row = 0;
    for (std::uint32_t i = 0; i < *count; ++i) {
        // Computed in size_t so that a large count cannot wrap the offset. With data at 100, entry
        // 2 starts at 100 + 4 + 32 = 136.
        const std::size_t g = data + 4 + std::size_t{EVG_SIZE} * i;
        if (!zel::fits(ev.size(), g, EVG_SIZE)) return false;
        auto cls = cs_read(ev, cb_get(ev, g + EVG_CLASS));
        if (!cls) return false;
        // classes and rows_declared grow together, so the same index in both means the same group.
        out.classes.emplace_back(*cls);
        out.rows_declared.push_back(cb_get(ev, g + EVG_ROWS));
        // Only the first row of the first group is followed; the other groups contribute just
        // their class text and declared row count.
        if (i == 0) {
            auto row = zel::get_le32(ev, cb_get(ev, g + EVG_ROW_ARRAY));
            if (!row) return false;
            first_row = *row;
        }
    }
    if (*count == 0) return false;
    auto group = zel::get_le32(ev, first_row + EVR_GROUP);
    auto n = zel::get_le32(ev, first_row + EVR_COUNT);
    if (!group || !n) return false;
    out.group = *group;
    // The count comes from the block, but the fits check ends the loop at the first entry outside
    // it, so a huge count costs no more than the block can hold.
    for (std::uint32_t j = 0; j < *n; ++j) {
        const std::size_t e = first_row + EVR_VALUES + std::size_t{EVV_SIZE} * j;
        if (!zel::fits(ev.size(), e, EVV_SIZE)) return false;
        tb_ci_value v;
        v.attr = cb_get(ev, e + EVV_ATTRIBUTE);
        v.type = cb_get(ev, e + EVV_TYPE);
        const std::uint32_t off = cb_get(ev, e + EVV_VALUE);
        if (dmi_type_is_string(v.type)) {
            auto s = cs_read(ev, off);
            if (!s) return false;
            v.raw.assign(s->begin(), s->end());
        } else if (std::uint32_t sz = dmi_type_fixed_size(v.type)) {
            if (!zel::fits(ev.size(), off, sz)) return false;
            v.raw.assign(ev.begin() + off, ev.begin() + off + sz);
        }
        // A type that is neither a string nor of known size is still kept, with empty raw bytes;
        // event_value_varbind then refuses it if it has no case for it.
        out.values.push_back(std::move(v));
    }
    return true;
}

bool event_value_varbind(const tb_ci_value& v, tb_trap_varbind& out) {
    const auto& r = v.raw;
    switch (v.type) {
        case DMI_COUNTER: out.kind = 65; out.value = r; return true;
        // Values are little-endian, so the first four bytes are the low 32 bits; the high half is
        // dropped.
        case DMI_COUNTER64: out.kind = 65; out.value.assign(r.begin(), r.begin() + std::min<std::size_t>(4, r.size())); return true;
        case DMI_GAUGE: out.kind = 66; out.value = r; return true;
        case DMI_INTEGER: out.kind = 2; out.value = r; return true;
        // Reversed into big-endian order and sent as kind 4: the value 1, stored as 01 followed by
        // seven zero bytes, goes out with the 01 last.
        case DMI_INTEGER64: out.kind = 4; out.value.assign(r.rbegin(), r.rend()); return true;
        case DMI_OCTETSTRING: case DMI_DISPLAYSTRING:
            out.kind = v.type == DMI_OCTETSTRING ? 4 : 7;
            out.value.assign(r.begin(), r.begin() + std::min<std::size_t>(TRAP_MAX_VALUE - 1, r.size()));
            return true;
        case DMI_DATE: out.kind = 7; out.value.assign(r.begin(), r.begin() + std::min<std::size_t>(DATE_CHARS, r.size())); return true;
        default: return false;
    }
}

bool component_trap(zel::bytes_view ev, tb_trap_record& out, std::uint32_t& comp, std::string& name) {
    ev = ev.first(std::min<std::size_t>(ev.size(), cb_get(ev, EV_LENGTH)));
    const std::size_t data = cb_get(ev, EV_DATA_OFFSET);
    // subspan needs an offset within the view, so this test has to come first.
    if (data > ev.size()) return false;
    zel::bytes_view listing = ev.subspan(data);  // the confirm buffer of CMD_LIST_COMPONENT
    if (!zel::fits(listing.size(), 0, CREC_RECORD_SIZE)) return false;
    comp = cb_get(ev, EV_COMPONENT);
    // Offsets inside the listing count from the listing's own start, not from the event block's as
    // in read_ci_event.
    auto nm = cs_read(listing, cb_get(listing, CREC_NAME));
    if (!nm) return false;
    name.assign(*nm);
    bool software = false;
    const std::uint32_t groups = cb_get(listing, CREC_GROUP_COUNT), arr = cb_get(listing, CREC_GROUPS);
    for (std::uint32_t i = 0; i < groups; ++i) {
        const std::size_t e = std::size_t{arr} + std::size_t{CREC_GROUP_ENTRY_SIZE} * i;
        // A group list that runs past the end only stops the search for a software class; the trap
        // is still built from what was read.
        if (!zel::fits(listing.size(), e, CREC_GROUP_ENTRY_SIZE)) break;
        const std::uint32_t cls_off = cb_get(listing, e + CREC_GROUP_CLASS);
        if (cls_off == 0) continue;
        if (auto cls = cs_read(listing, cls_off); cls && ends_with(*cls, "Software")) software = true;
    }
    const bool added = cb_get(ev, EV_TYPE) == 2;
    out.generic = 6;
    // Gives 1 for added, 2 for deleted, and 2 more for software: a deleted software component
    // yields 2 + 2 = 4.
    out.specific = (added ? 1 : 2) + (software ? 2 : 0);
    const std::string inst = std::to_string(comp);
    out.varbinds.push_back({std::string(OWN_SUBTREE) + "1.1.7.", inst, 2, le_bytes(comp)});
    // Only the copy in the varbind is cut to TRAP_MAX_VALUE; the caller's name keeps its full
    // length.
    std::vector<std::uint8_t> nb(name.begin(), name.begin() + std::min<std::size_t>(TRAP_MAX_VALUE, name.size()));
    out.varbinds.push_back({std::string(OWN_SUBTREE) + "1.1.8.", inst, 4, nb});
    return true;
}

}  // namespace tb
