#include "kavel/commands/sl_list.h"

#include <algorithm>
#include <optional>
#include <string>

#include "protocol/block.h"
#include "kavel/answer/sl_confirm.h"
#include "base/sl_string.h"
#include "kavel/core/sl_process.h"
#include "platform/eventlog.h"

// Every record span from the database is a view into the page cache that may be
// evicted by the next lookup, so fields are copied out as soon as a record is
// found, and texts are read through their links (they may span pages).

namespace {

// Upper bound of any chain walk: far more than a component can hold, small
// enough that a damaged (cyclic) chain still ends.
constexpr int MAX_WALK = 1 << 16;

// The block's command fields, read once. A block too short for the field gives
// std::nullopt and the command is answered 513.
std::optional<std::uint32_t> field(zel::bytes_view block, std::uint32_t off) { return zel::get_le32(block, off); }

// Read-mode lookups (the db_*_get forms mark the page dirty).
zel::bytes_view group_rec(std::uint32_t comp, std::uint32_t grp) {
    // The lookups here give an empty view when there is no such record, which the callers test for
    // before or while they read fields.
    return db_named_at(db_group_find(comp, grp), DB_GROUP, DB_GROUP_SIZE);
}
zel::bytes_view attribute_rec(std::uint32_t comp, std::uint32_t grp, std::uint32_t attr) {
    return db_named_at(db_attribute_find(comp, grp, attr), DB_ATTRIBUTE, DB_ATTRIBUTE_SIZE);
}

void set_status(zel::bytes_mut block, std::uint32_t status) { zel::put_le32(block, CB_STATUS, status); }
// A block too short to hold the count is treated as having listed nothing.
std::uint32_t confirm_count(zel::bytes_view block) { return zel::get_le32(block, CB_CONFIRM_COUNT).value_or(0); }

// A null link and a failed read both come back as std::nullopt, so callers cannot tell a missing
// text from an unreadable one. An empty string is a separate result, which the group and attribute
// listings check for themselves.
std::optional<std::string> read_text(db_link at) {
    if (!at) return std::nullopt;
    std::string s;
    if (db_string_read(at, &s) != DB_OK) return std::nullopt;
    return s;
}

std::vector<std::uint8_t> counted(std::string_view text) {
    // cs_write fills existing storage, so the vector gets its full size first, length prefix
    // included.
    std::vector<std::uint8_t> v(cs_size(text));
    cs_write(v, 0, text);
    return v;
}

// Finishes a listing that found no further item: success when something was
// listed, else the family's "not found".
sl_list_next end_of_list(zel::bytes_mut block, std::uint32_t not_found) {
    set_status(block, confirm_count(block) > 0 ? SL_OK : not_found);
    return SL_LIST_COMPLETE;
}

// ---------------------------------------------------------------------------
// Components
// ---------------------------------------------------------------------------

struct group_entry {
    std::uint32_t id;
    // Empty when the group has no readable class string; the group is still listed, with offset 0
    // in place of the string, but no class filter can select it.
    std::optional<std::string> class_string;
};

// Private copy of what a component listing needs, so that it stays valid while later lookups move
// the page cache. The contents count only when load_component returned found: a damaged component
// can leave it partly filled.
struct component_info {
    std::uint32_t id = 0;
    std::string name;
    std::vector<group_entry> groups;
};

// The two failures are handled differently: an absent id is an ordinary gap and is passed over
// without a report, while a damaged one goes to report_damaged.
enum class component_state { found, absent, damaged };

// Reads a component and its group list. A record the service cannot read whole (a
// name that cannot be read, a group chain that breaks, runs out of order or loops)
// is damaged: *why says how.
component_state load_component(std::uint32_t id, component_info* out, std::string* why) {
    db_link link = db_component_find(id);
    zel::bytes_view rec = db_named_at(link, DB_COMPONENT, DB_COMPONENT_SIZE);
    if (rec.empty()) {
        // A slot that names something other than a component record.
        const db_link slot = db_component_slot(id);
        // Both tests are needed. No slot, or a slot that holds a null link, is just an unused id
        // and counts as absent; only a link that is set yet leads to no component record is
        // damage.
        if (!slot.null() && !db_link_get(pf_page(db_handle(), slot.page, slot.offset, PF_READ), 0).null()) {
            *why = "its slot names no component record";
            return component_state::damaged;
        }
        return component_state::absent;
    }
    out->id = id;
    // Taken out of the record before the name is read, because reading the name may evict the page
    // that rec points into.
    const db_link groups_head = db_link_get(rec, COMP_GROUPS);
    auto name = read_text(db_link_get(rec, NH_NAME));
    if (!name) {
        *why = "its name cannot be read";
        return component_state::damaged;
    }
    out->name = std::move(*name);
    out->groups.clear();
    // Groups are chained by ascending id: anything else is damage (a loop among them).
    db_link g = groups_head;
    for (int n = 0; g; ++n) {
        zel::bytes_view grec = db_named_at(g, DB_GROUP, DB_GROUP_SIZE);
        const std::uint32_t gid = zel::get_le32(grec, GRP_ID).value_or(0);
        // The ascending order also catches loops: in a chain 1, 2, 5 that leads back to 2, the
        // second 2 is not above 5 and the walk stops there. Id 0 is refused as well; it is also
        // what an empty record yields, so grec.empty() is asked again below to choose the right
        // text.
        if (grec.empty() || gid == 0 || n >= MAX_WALK || (!out->groups.empty() && gid <= out->groups.back().id)) {
            *why = grec.empty() ? "its group chain leads outside the file or to another kind of record"
                                : "its group chain runs out of order or loops";
            return component_state::damaged;
        }
        group_entry e{gid, std::nullopt};
        e.class_string = read_text(db_link_get(grec, GRP_CLASS));
        out->groups.push_back(std::move(e));
        g = db_link_get(grec, GRP_NEXT);
    }
    return component_state::found;
}

// A damaged component is left out of listings, and its own listing fails; the
// event log hears of it once per record while the service runs (listings repeat).
void report_damaged(std::uint32_t id, const std::string& why) {
    // The link and the reason are part of the identity, so the same id is logged again when its
    // record lies elsewhere or is broken in a different way.
    struct seen {
        std::uint32_t id;
        db_link at;
        std::string why;
    };
    // Shared by all calls and without a lock of its own, so calls must not overlap.
    static std::vector<seen> reported;
    const db_link at = db_component_find(id);
    for (const auto& r : reported)
        if (r.id == id && r.at == at && r.why == why) return;
    // Keeps the list bounded: the 257th distinct report empties it first. After that, damage
    // already logged can be logged once more.
    if (reported.size() >= 256) reported.clear();
    reported.push_back({id, at, why});
    const std::string text = "Kavel: component " + std::to_string(id) + " of the MIF database is damaged (" + why +
                             "); it is left out of listings and its own listing fails. 'dmi db DMIDIR --check' names "
                             "every damaged record.";
    evlog_report(SL_SERVICE_NAME, EVLOG_ERROR, 0, {std::string_view(text)});
}

// Whether a component passes the class filter with the request's keys, and
// whether the value that made it pass comes from instrumentation. Returns a
// status: SL_OK with *taken set, or 513 for keys outside the block.
std::uint32_t component_passes(const component_info& c, std::string_view filter, zel::bytes_view block,
                               std::uint32_t key_count, std::uint32_t key_list, bool* taken, bool* instrumented) {
    *taken = false;
    *instrumented = false;
    std::vector<sl_key> keys;
    // The keys are read before any group is looked at, so a bad key list is refused even when no
    // group matches the filter.
    if (key_count != 0) {
        std::uint32_t st = sl_read_keys(block, key_count, key_list, &keys);
        if (st != SL_OK) return st;
    }
    // The first matching group with a readable value decides. A matching group without one lets
    // the search go on, but a matching group the keys do not fit ends it with *taken still false.
    for (const group_entry& g : c.groups) {
        if (!g.class_string || !class_filter_matches(*g.class_string, filter)) continue;
        std::uint32_t km = keys_match_group(c.id, g.id, block, key_count, key_list);
        if (km == SL_BAD_BUFFER) return km;
        if (km != SL_OK) return SL_OK;  // the keys do not fit this component at all
        // The group's first attribute stands in for the whole row: if a value for it can be found
        // under the keys, the component is taken. Without keys that is the value in row 1, or the
        // attribute's own value.
        zel::bytes_view first = db_attribute_next_record(c.id, g.id, 0);
        if (first.empty()) continue;
        const std::uint32_t attr = zel::get_le32(first, ATTR_ID).value_or(0);
        db_link value = find_row_value(c.id, g.id, attr, keys, false);
        db_value_info info;
        if (!value || db_value_info_get(value, &info) != DB_OK) continue;
        *taken = true;
        *instrumented = info.kind == DB_VALUE_OVERLAY;
        return SL_OK;
    }
    return SL_OK;
}

bool append_component(zel::bytes_mut block, zel::bytes_mut confirm, const component_info& c, bool instrumented) {
    // Parts: the name, then every class string, then the group array that refers
    // to them (last, so that it is the lowest part and its offset is in the record).
    std::vector<std::vector<std::uint8_t>> texts;
    // The name is index 0, both here and in the parts list below, so a class string has the same
    // index in texts, parts and offsets.
    texts.push_back(counted(c.name));
    for (const group_entry& g : c.groups)
        if (g.class_string) texts.push_back(counted(*g.class_string));
    std::vector<std::uint8_t> array(c.groups.size() * 8, 0);

    std::vector<sl_confirm_part> parts;
    // The number beside each part is the place in the record that receives the part's offset.
    // Class strings have no such place, since they are reached through the group array.
    parts.push_back({texts[0], 8});
    for (std::size_t i = 1; i < texts.size(); ++i) parts.push_back({texts[i], SL_PART_NO_PLACE});
    parts.push_back({array, 16});

    std::vector<std::uint32_t> offsets(parts.size());
    // The array must contain the offsets of the class strings, so they are worked out before the
    // record is written. The plan starts from the free space as it is now; nothing may be appended
    // to the confirm buffer between this and append_confirm_record, or the offsets would be wrong.
    sl_confirm_plan(sl_confirm_free(block, confirm).low, parts, offsets);
    std::size_t text = 1;
    // The text counter moves only for groups that have a class string. With three groups of which
    // the second has none, the parts are name, first class, third class, array; the entries then
    // get offsets[1], 0 and offsets[2].
    for (std::size_t i = 0; i < c.groups.size(); ++i) {
        zel::put_le32(array, i * CREC_GROUP_ENTRY_SIZE + CREC_GROUP_ID, c.groups[i].id);
        zel::put_le32(array, i * CREC_GROUP_ENTRY_SIZE + CREC_GROUP_CLASS, c.groups[i].class_string ? offsets[text++] : 0);
    }
    auto rec = append_confirm_record(block, confirm, parts);
    if (!rec) return false;
    zel::put_le32(*rec, CREC_ID, c.id);
    zel::put_le32(*rec, CREC_INSTRUMENTED, instrumented ? 1 : 0);
    zel::put_le32(*rec, CREC_GROUP_COUNT, static_cast<std::uint32_t>(c.groups.size()));
    zel::put_le32(*rec, CREC_ZERO, 0);
    return true;
}

sl_list_next list_components(zel::bytes_mut block, zel::bytes_mut confirm, std::uint32_t code) {
    auto start = field(block, RQ_COMPONENT);
    auto filter_off = field(block, RQ_CLASS_FILTER);
    auto key_count = field(block, RQ_KEY_COUNT);
    auto key_list = field(block, RQ_KEY_LIST);
    // CMD_LIST_COMPONENT uses only the component id, yet a block too short for the filter and key
    // fields is refused for it as well.
    if (!start || !filter_off || !key_count || !key_list) {
        set_status(block, SL_BAD_BUFFER);
        return SL_LIST_COMPLETE;
    }

    component_info c;
    bool found = false, instrumented = false;
    std::string why;
    if (code == CMD_LIST_COMPONENT) {
        const component_state state = load_component(*start, &c, &why);
        if (state == component_state::damaged) {
            report_damaged(*start, why);
            // A component asked for by id has to be answered, so damage is an error here; the walk
            // further down reports it and moves on to the next id.
            set_status(block, SL_FAULT);
            return SL_LIST_COMPLETE;
        }
        found = state == component_state::found;
    } else {
        std::optional<std::string> filter;
        if (*filter_off != 0) {
            auto f = cs_read(block, *filter_off);
            if (!f) {
                set_status(block, SL_BAD_BUFFER);
                return SL_LIST_COMPLETE;
            }
            filter = std::string(*f);  // a private copy: the client may still write its section
        } else if (*key_count != 0) {
            // Keys are checked against the group that the class filter selects, so keys without a
            // filter have nothing to apply to.
            set_status(block, SL_BAD_BUFFER);
            return SL_LIST_COMPLETE;
        }
        std::uint32_t id = *start;
        // The walk advances a local id only. Components that are damaged or filtered out are
        // passed over within this one call, and the block keeps its old id until a record has been
        // written.
        for (int n = 0; n < MAX_WALK; ++n) {
            zel::bytes_view rec = db_component_next(id);
            if (rec.empty()) break;
            const std::uint32_t next = zel::get_le32(rec, COMP_ID).value_or(0);
            if (next <= id) break;  // ids only grow; anything else is damage
            id = next;
            const component_state state = load_component(id, &c, &why);
            if (state == component_state::damaged) report_damaged(id, why);
            if (state != component_state::found) continue;
            if (!filter) {
                found = true;
                break;
            }
            bool taken = false;
            std::uint32_t st = component_passes(c, *filter, block, *key_count, *key_list, &taken, &instrumented);
            if (st != SL_OK) {
                set_status(block, st);
                return SL_LIST_COMPLETE;
            }
            if (taken) {
                found = true;
                break;
            }
        }
    }
    if (!found) return end_of_list(block, SL_COMPONENT_NOT_FOUND);
    // A record that does not fit (its group array included) is not written: 512
    // when nothing was listed, else 1, and the id is not advanced past it.
    if (!append_component(block, confirm, c, instrumented)) return SL_LIST_COMPLETE;
    // Stored only after the record went in. If the buffer was full, the block still names the
    // component before the one that did not fit, and the next request starts with that one.
    zel::put_le32(block, RQ_COMPONENT, c.id);
    // The "next" form asks to be called again on the same block, so several records can fill one
    // confirm buffer. When a later call finds nothing more, end_of_list turns that into success
    // because the count is above zero.
    return code == CMD_LIST_COMPONENT ? SL_LIST_COMPLETE : SL_LIST_AGAIN;
}

// ---------------------------------------------------------------------------
// Groups
// ---------------------------------------------------------------------------

sl_list_next list_groups(zel::bytes_mut block, zel::bytes_mut confirm, std::uint32_t code) {
    auto comp = field(block, RQ_COMPONENT);
    auto start = field(block, RQ_GROUP);
    if (!comp || !start) {
        set_status(block, SL_BAD_BUFFER);
        return SL_LIST_COMPLETE;
    }
    // The plain command wants exactly this group; the "next" command wants the one that follows
    // the given id.
    zel::bytes_view rec = code == CMD_LIST_GROUP ? group_rec(*comp, *start) : db_group_next_record(*comp, *start);
    if (rec.empty()) return end_of_list(block, SL_GROUP_NOT_FOUND);
    const std::uint32_t gid = zel::get_le32(rec, GRP_ID).value_or(0);
    // Both links are copied before either text is read, since each read may evict the page under
    // rec.
    const db_link name_link = db_link_get(rec, NH_NAME), class_link = db_link_get(rec, GRP_CLASS);
    auto name = read_text(name_link);
    auto cls = read_text(class_link);
    // Ids have to grow from call to call. A chain that leads back to an earlier id ends the
    // listing here instead of sending the caller round in circles.
    if (code != CMD_LIST_GROUP && gid <= *start) return end_of_list(block, SL_GROUP_NOT_FOUND);
    // A group without a usable name is not skipped: it ends the listing with "not found", even
    // when earlier groups were listed.
    if (!name || name->empty()) {
        set_status(block, SL_GROUP_NOT_FOUND);
        return SL_LIST_COMPLETE;
    }
    std::vector<std::uint32_t> key_ids;
    db_group_key_ids(*comp, gid, &key_ids);

    // One entry per key, in the order db_group_key_ids gives. keys_match_group compares a
    // request's keys with that same order, so a client can build its key list from this array.
    // Only the attribute id and type are filled in.
    std::vector<std::uint8_t> keys(key_ids.size() * KEY_ENTRY_SIZE, 0);
    for (std::size_t i = 0; i < key_ids.size(); ++i) {
        zel::bytes_view attr = attribute_rec(*comp, gid, key_ids[i]);
        zel::put_le32(keys, i * KEY_ENTRY_SIZE + KEY_ATTRIBUTE, key_ids[i]);
        zel::put_le32(keys, i * KEY_ENTRY_SIZE + KEY_TYPE, zel::get_le32(attr, ATTR_TYPE).value_or(0));
    }
    auto name_cs = counted(*name);
    std::vector<std::uint8_t> class_cs = cls ? counted(*cls) : std::vector<std::uint8_t>{};
    std::vector<sl_confirm_part> parts{{name_cs, GREC_NAME}};
    if (cls) parts.push_back({class_cs, GREC_CLASS});
    parts.push_back({keys, GREC_KEYS});
    auto out = append_confirm_record(block, confirm, parts);
    if (!out) return SL_LIST_COMPLETE;
    zel::put_le32(*out, GREC_ID, gid);
    zel::put_le32(*out, GREC_KEY_COUNT, static_cast<std::uint32_t>(key_ids.size()));
    zel::put_le32(block, RQ_GROUP, gid);
    return code == CMD_LIST_GROUP ? SL_LIST_COMPLETE : SL_LIST_AGAIN;
}

// ---------------------------------------------------------------------------
// Attributes
// ---------------------------------------------------------------------------

struct enum_element {
    std::uint32_t value;
    std::string name;
};

// The elements of an enumeration, in creation order; false when an element has
// no name (the status is then 259).
bool load_enumeration(db_link enumeration, std::vector<enum_element>* out) {
    // An enumeration link that leads to no such record counts as an enumeration without elements,
    // not as a failure.
    zel::bytes_view rec = db_named_at(enumeration, DB_ENUMERATION, DB_ENUM_SIZE);
    if (rec.empty()) return true;
    db_link item = db_link_get(rec, ENUM_ITEMS);
    for (int n = 0; item && n < MAX_WALK; ++n) {
        zel::bytes_view it = db_record_at(item, DB_ENUM_ITEM_SIZE);
        if (it.empty()) break;
        // All three links are taken out first, because reading the name or value may evict the
        // page that holds this item.
        db_link name_link = db_link_get(it, ITEM_NAME);
        db_link value_link = db_link_get(it, ITEM_VALUE);
        db_link next = db_link_get(it, ITEM_NEXT);
        auto name = read_text(name_link);
        if (!name) return false;
        // Zeroed so that the listed number is defined whatever the read delivers.
        std::uint8_t v[4] = {0, 0, 0, 0};
        db_value_read(value_link, 0, v);
        out->push_back({*zel::get_le32(v, 0), std::move(*name)});
        item = next;
    }
    return true;
}

sl_list_next list_attributes(zel::bytes_mut block, zel::bytes_mut confirm, std::uint32_t code) {
    auto comp = field(block, RQ_COMPONENT);
    auto grp = field(block, RQ_GROUP);
    auto start = field(block, RQ_ATTRIBUTE);
    if (!comp || !grp || !start) {
        set_status(block, SL_BAD_BUFFER);
        return SL_LIST_COMPLETE;
    }
    zel::bytes_view rec = code == CMD_LIST_ATTRIBUTE ? attribute_rec(*comp, *grp, *start)
                                                      : db_attribute_next_record(*comp, *grp, *start);
    if (rec.empty()) return end_of_list(block, SL_ATTRIBUTE_NOT_FOUND);
    const std::uint32_t aid = zel::get_le32(rec, ATTR_ID).value_or(0);
    // The storage flag shares this field with the access mode and is removed, so the client sees
    // the access mode alone.
    const std::uint32_t access = zel::get_le32(rec, ATTR_ACCESS).value_or(0) & ~DB_STORAGE_COMMON;
    const std::uint32_t type = zel::get_le32(rec, ATTR_TYPE).value_or(0);
    // These links are copied before the first text or value lookup, after which rec may no longer
    // be valid.
    const db_link enum_link = db_link_get(rec, ATTR_ENUM);
    const db_link name_link = db_link_get(rec, NH_NAME), value_link = db_link_get(rec, ATTR_VALUE);
    auto name = read_text(name_link);
    db_value_info value;
    const bool has_value = db_value_info_get(value_link, &value) == DB_OK;
    if (code != CMD_LIST_ATTRIBUTE && aid <= *start) return end_of_list(block, SL_ATTRIBUTE_NOT_FOUND);
    // The value is required although it is not returned: its capacity provides the size field of
    // the record.
    if (!name || name->empty() || !has_value) {
        set_status(block, SL_ATTRIBUTE_NOT_FOUND);
        return SL_LIST_COMPLETE;
    }
    std::vector<enum_element> elements;
    if (enum_link && !load_enumeration(enum_link, &elements)) {
        set_status(block, SL_ENUM_NO_NAME);
        return SL_LIST_COMPLETE;
    }

    std::vector<std::vector<std::uint8_t>> texts;
    texts.push_back(counted(*name));
    for (const auto& e : elements) texts.push_back(counted(e.name));
    std::vector<std::uint8_t> array(elements.size() * AREC_ENUM_ENTRY_SIZE, 0);
    std::vector<sl_confirm_part> parts{{texts[0], AREC_NAME}};
    for (std::size_t i = 1; i < texts.size(); ++i) parts.push_back({texts[i], SL_PART_NO_PLACE});
    parts.push_back({array, AREC_ENUMS});
    std::vector<std::uint32_t> offsets(parts.size());
    // Same two-step method as in append_component: the offsets are planned from the current free
    // space, put into the array, and only then is the record appended.
    sl_confirm_plan(sl_confirm_free(block, confirm).low, parts, offsets);
    for (std::size_t i = 0; i < elements.size(); ++i) {
        zel::put_le32(array, i * AREC_ENUM_ENTRY_SIZE + AREC_ENUM_VALUE, elements[i].value);
        // Part 0 is the attribute's name, so element i is part i + 1. No counter is needed here,
        // because load_enumeration fails unless every listed element has a name.
        zel::put_le32(array, i * AREC_ENUM_ENTRY_SIZE + AREC_ENUM_NAME, offsets[i + 1]);
    }
    auto out = append_confirm_record(block, confirm, parts);
    if (!out) return SL_LIST_COMPLETE;
    const bool is_string = type == DT_OCTETSTRING || type == DT_DISPLAYSTRING;
    zel::put_le32(*out, AREC_ID, aid);
    zel::put_le32(*out, AREC_ACCESS, access);
    zel::put_le32(*out, AREC_TYPE, type);
    // A string's capacity includes its 4-byte length prefix, and the client is told the room for
    // text: a capacity of 68 is listed as 64. Below 4 the result is 0, where a plain subtraction
    // would wrap to a huge number.
    zel::put_le32(*out, AREC_SIZE, is_string ? (value.capacity >= 4 ? value.capacity - 4 : 0) : value.capacity);
    zel::put_le32(*out, AREC_ENUM_COUNT, static_cast<std::uint32_t>(elements.size()));
    zel::put_le32(block, RQ_ATTRIBUTE, aid);
    return code == CMD_LIST_ATTRIBUTE ? SL_LIST_COMPLETE : SL_LIST_AGAIN;
}

// ---------------------------------------------------------------------------
// Descriptions and the pragma text, in pieces
// ---------------------------------------------------------------------------

sl_list_next list_text(zel::bytes_mut block, zel::bytes_mut confirm, std::uint32_t code) {
    const std::uint32_t pos_field = code == CMD_LIST_GROUP_PRAGMA ? RQ_PRAGMA_POSITION : RQ_DESC_POSITION;
    auto comp = field(block, RQ_COMPONENT);
    auto grp = field(block, RQ_GROUP);
    auto attr = field(block, RQ_ATTRIBUTE);
    auto position = field(block, pos_field);
    if (!comp || !grp || !position || (code != CMD_LIST_GROUP_PRAGMA && !attr)) {
        set_status(block, SL_BAD_BUFFER);
        return SL_LIST_COMPLETE;
    }
    db_link link;
    switch (code) {
    case CMD_LIST_COMPONENT_DESC:
        link = db_link_get(db_named_at(db_component_find(*comp), DB_COMPONENT, DB_COMPONENT_SIZE), COMP_DESC);
        break;
    case CMD_LIST_GROUP_DESC: link = db_link_get(group_rec(*comp, *grp), GRP_DESC); break;
    case CMD_LIST_ATTRIBUTE_DESC: link = db_link_get(attribute_rec(*comp, *grp, *attr), ATTR_DESC); break;
    default: link = db_link_get(group_rec(*comp, *grp), GRP_PRAGMA); break;
    }
    auto text = read_text(link);
    if (!text) {
        set_status(block, code == CMD_LIST_GROUP_PRAGMA ? SL_NO_PRAGMA : SL_NO_DESCRIPTION);
        return SL_LIST_COMPLETE;
    }
    // Position 0 starts the text; any other position is the index of the last
    // byte already returned, so the piece starts right after it.
    const std::uint64_t begin = *position == 0 ? 0 : std::uint64_t{*position} + 1;
    // begin has 64 bits, so position 0xFFFFFFFF becomes 4294967296 and ends here instead of
    // wrapping to 0 and starting the text over. A begin equal to the size passes on and gives an
    // empty last piece.
    if (begin > text->size()) {
        set_status(block, SL_OK);
        return SL_LIST_COMPLETE;
    }
    if (confirm.size() < 4) {
        set_status(block, SL_CONFIRM_TOO_SMALL);
        return SL_LIST_COMPLETE;
    }
    // Four bytes go to the length prefix of the piece, and the cap keeps the length within the 32
    // bits of that prefix.
    const std::size_t room = std::min<std::size_t>(confirm.size() - 4, 0xFFFFFFFFu);
    const std::size_t n = std::min<std::size_t>(room, text->size() - begin);
    cs_write(confirm, DESC_TEXT, std::string_view(*text).substr(begin, n));
    zel::put_le32(block, CB_CONFIRM_COUNT, 1);
    set_status(block, begin + n < text->size() ? SL_MORE_DATA : SL_OK);
    // Stores the index of the last byte returned. For a 10-byte text and an 8-byte confirm buffer,
    // room is 4: the first call returns bytes 0 to 3 and stores 3, the second returns 4 to 7 and
    // stores 7, the third returns 8 and 9, stores 9 and reports SL_OK. An empty piece leaves the
    // position alone.
    if (n > 0) zel::put_le32(block, pos_field, static_cast<std::uint32_t>(*position == 0 ? n - 1 : *position + n));
    return SL_LIST_COMPLETE;
}

}  // namespace

// ---------------------------------------------------------------------------
// Public entry and the key helpers
// ---------------------------------------------------------------------------

bool class_filter_matches(std::string_view cls, std::string_view filter) {
    // Compares the '|'-separated fields pairwise. An empty or missing filter field accepts
    // anything: for class "A|B|1" the filters "A|B|", "|B" and "A" match, while "A|C" does not.
    std::size_t ci = 0, fi = 0;
    bool filter_done = false;
    for (;;) {
        const std::size_t cend = std::min(cls.find('|', ci), cls.size());
        std::string_view cfield = ci <= cls.size() ? cls.substr(ci, cend - ci) : std::string_view{};
        // An empty class field ends the comparison with a match, whatever the filter still holds;
        // an empty class string therefore matches every filter.
        if (cfield.empty()) return true;
        std::string_view ffield;
        if (!filter_done) {
            const std::size_t fend = std::min(filter.find('|', fi), filter.size());
            ffield = filter.substr(fi, fend - fi);
            if (fend >= filter.size()) filter_done = true;
            fi = fend + 1;
        }
        if (!ffield.empty() && ffield != cfield) return false;
        // Filter fields beyond the last class field are not looked at: "A|B|1|X" still matches the
        // class "A|B|1".
        if (cend >= cls.size()) return true;  // the end of the class string is an empty field
        ci = cend + 1;
    }
}

std::uint32_t sl_read_keys(zel::bytes_view block, std::uint32_t count, std::uint32_t list_offset,
                           std::vector<sl_key>* out) {
    // After a failure the vector may still hold the keys read before the bad one, so callers must
    // go by the status.
    out->clear();
    // Refuses a count that could not fit even if the block held nothing but key entries, before
    // the loop spends time on it. Where the entries really lie is checked one by one below.
    if (count > block.size() / KEY_ENTRY_SIZE) return SL_BAD_BUFFER;
    for (std::uint32_t i = 0; i < count; ++i) {
        // Computed in 64 bits, so a large list offset cannot wrap round to a place inside the
        // block.
        const std::uint64_t at = std::uint64_t{list_offset} + std::uint64_t{i} * KEY_ENTRY_SIZE;
        auto id = zel::get_le32(block, at + KEY_ATTRIBUTE);
        auto type = zel::get_le32(block, at + KEY_TYPE);
        auto voff = zel::get_le32(block, at + KEY_VALUE);
        if (!id || !type || !voff) return SL_BAD_BUFFER;
        std::uint32_t size = db_type_size(*type);
        if (size == 0) {  // counted string: the whole string is the value
            auto len = zel::get_le32(block, *voff);
            // Leaves room for the 4 added below: 0xFFFFFFFB + 4 is exactly 0xFFFFFFFF, while one
            // more would wrap the size to 0 and pass as an empty value.
            if (!len || *len > 0xFFFFFFFBu) return SL_BAD_BUFFER;
            size = *len + 4;
        } else if (size == DB_NO_FIXED_SIZE) {
            return SL_BAD_BUFFER;
        }
        auto bytes = zel::slice(block, *voff, size);
        if (!bytes) return SL_BAD_BUFFER;
        // The copy of a counted string keeps its length prefix, so a text of 5 bytes becomes a
        // value of 9.
        out->push_back({*id, *type, std::vector<std::uint8_t>(bytes->begin(), bytes->end())});
    }
    return SL_OK;
}

std::uint32_t keys_match_group(std::uint32_t comp, std::uint32_t grp, zel::bytes_view block, std::uint32_t key_count,
                               std::uint32_t key_list_offset) {
    // No keys fit any group; whether the group exists is not asked here.
    if (key_count == 0) return SL_OK;
    std::vector<sl_key> keys;
    if (std::uint32_t st = sl_read_keys(block, key_count, key_list_offset, &keys); st != SL_OK) return st;
    std::vector<std::uint32_t> ids;
    if (!db_group_key_ids(comp, grp, &ids) || ids.size() != keys.size()) return SL_KEYS_NO_ROW;
    for (std::size_t i = 0; i < keys.size(); ++i) {
        // The keys must be complete, in the group's own order and of the declared types. Success
        // says nothing about whether a matching row exists; find_row_value settles that.
        if (keys[i].attribute_id != ids[i]) return SL_KEYS_NO_ROW;
        zel::bytes_view attr = attribute_rec(comp, grp, ids[i]);
        if (attr.empty() || zel::get_le32(attr, ATTR_TYPE).value_or(0) != keys[i].type) return SL_KEYS_NO_ROW;
    }
    return SL_OK;
}

db_link find_row_value(std::uint32_t comp, std::uint32_t grp, std::uint32_t attr, std::span<const sl_key> keys,
                       bool next_row, std::uint32_t* row_index) {
    // Stays 0 when no row was resolved, including when the value comes from instrumentation under
    // keys.
    if (row_index) *row_index = 0;
    const db_link fallback = db_attribute_value_link(comp, grp, attr);
    zel::bytes_view group = group_rec(comp, grp);
    if (group.empty()) return DB_NO_LINK;
    const db_link table = db_link_get(group, GRP_TABLE);

    std::uint32_t row = 0;
    if (keys.empty()) {
        // Without keys the first row is meant, and next_row has no effect.
        row = 1;
    } else {
        std::vector<db_key_value> kv;
        for (const sl_key& k : keys) kv.push_back({k.attribute_id, k.type, k.value});
        row = table ? db_row_match(comp, grp, kv) : 0;
        // A match on the last row has no successor; the 0 this gives is then handled like keys
        // that match no row.
        if (row != 0 && next_row) row = db_row_next_number(comp, grp, row);
        if (row == 0) {
            // No row: only instrumentation can still resolve the keys.
            db_value_info info;
            if (fallback && db_value_info_get(fallback, &info) == DB_OK && info.kind == DB_VALUE_OVERLAY) return fallback;
            return DB_NO_LINK;
        }
    }
    if (row_index) *row_index = row;
    // Only a call without keys gets here when the group has no table: with keys, row would have
    // been 0 and the function would have returned above.
    if (!table) return fallback;
    db_link v = db_row_value(comp, grp, attr, row);
    // A row that holds no value for this attribute falls back to the attribute's own value.
    return v ? v : fallback;
}

sl_list_next sl_list_command(zel::bytes_mut block, zel::bytes_mut confirm) {
    auto code = field(block, CB_COMMAND);
    if (!code) {
        set_status(block, SL_BAD_BUFFER);
        return SL_LIST_COMPLETE;
    }
    // When this reports a change, the command in the block is no longer the one read above, and
    // the handlers branch on the code they are given, so it is read again. The check before it
    // guarantees that the field is inside the block.
    if (cb_first_to_next(block)) code = cb_get(block, CB_COMMAND);
    switch (*code) {
    case CMD_LIST_COMPONENT:
    case CMD_LIST_NEXT_COMPONENT: return list_components(block, confirm, *code);
    case CMD_LIST_GROUP:
    case CMD_LIST_NEXT_GROUP: return list_groups(block, confirm, *code);
    case CMD_LIST_ATTRIBUTE:
    case CMD_LIST_NEXT_ATTRIBUTE: return list_attributes(block, confirm, *code);
    case CMD_LIST_COMPONENT_DESC:
    case CMD_LIST_GROUP_DESC:
    case CMD_LIST_ATTRIBUTE_DESC:
    case CMD_LIST_GROUP_PRAGMA: return list_text(block, confirm, *code);
    default: set_status(block, SL_UNKNOWN_COMMAND); return SL_LIST_COMPLETE;
    }
}
