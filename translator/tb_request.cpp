// GET, GETNEXT, SET, COMMIT and UNDO.
#include "translator/tb_request.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <set>
#include <thread>

#include "dpi/snmp_dpi.h"
#include "translator/tb_map.h"
#include "translator/tb_state.h"

namespace tb {

namespace {

using steady = std::chrono::steady_clock;

// ---- Answers ----

int send_response(const dpi_packet* req, int error, int index, dpi_varbind* vb, int fail_code) {
    unsigned char* pkt = mkDPIresponse_packet(req, error, index, vb);
    // fail_code is what the caller's caller gets when no response could be built or sent: 207 on
    // the GET path, 307 for GETNEXT, 507 for SET, COMMIT and UNDO.
    if (!pkt) return fail_code;
    if (sendDPI_packet(dpi_handle, pkt, DPI_PACKET_LEN(pkt)) != DPI_OK) return fail_code;
    return 0;
}

int answer_value(const dpi_packet* req, const char* group, const std::string& instance, std::uint8_t type,
                 const std::vector<std::uint8_t>& bytes, int fail_code) {
    // An empty instance or an empty value goes to the library as a null pointer, the value with
    // length 0, so nothing points at the storage of an empty container.
    dpi_varbind* vb = mkDPIset_packet(nullptr, group, instance.empty() ? nullptr : instance.c_str(), type,
                                      static_cast<long>(bytes.size()), bytes.empty() ? nullptr : bytes.data());
    // When the varbind cannot be built the manager still gets an answer: genErr at index 1, with
    // no varbind attached.
    if (!vb) return send_response(req, ERR_GEN_ERR, 1, nullptr, fail_code);
    return send_response(req, ERR_NO_ERROR, 0, vb, fail_code);
}

// noSuchObject, noSuchInstance and endOfMibView: the request's own name, no value.
int answer_exception(const dpi_packet* req, const char* group, const char* instance, std::uint8_t type, int fail_code) {
    dpi_varbind* vb = mkDPIset_packet(nullptr, group, instance, type, 0, nullptr);
    if (!vb) return send_response(req, ERR_GEN_ERR, 1, nullptr, fail_code);
    return send_response(req, ERR_NO_ERROR, 0, vb, fail_code);
}

int answer_error(const dpi_packet* req, int error, int fail_code) {
    // The error index counts varbinds from 1, so an error points at the first one and noError
    // carries 0.
    return send_response(req, error, error == ERR_NO_ERROR ? 0 : 1, nullptr, fail_code);
}

// A value read from the service layer, converted and answered: genErr for a
// type without a conversion, tooBig for a string the packet cannot carry.
int answer_converted(const dpi_packet* req, const char* group, const std::string& instance, const tb_value& value,
                     bool own, int fail_code) {
    // `own` only changes the byte order of 64-bit integers in dmi_to_dpi. An empty result means
    // the DMI type has no DPI counterpart.
    auto v = dmi_to_dpi(value, own);
    if (!v) return answer_error(req, ERR_GEN_ERR, fail_code);
    if (v->bytes.size() > 4096) return answer_error(req, ERR_TOO_BIG, fail_code);
    return answer_value(req, group, instance, v->type, v->bytes, fail_code);
}

// Builds a dotted instance: join({1, 5, 1, 2, 1}, "7") gives "1.5.1.2.1.7". An empty tail adds no
// trailing dot, which is what keyless objects need.
std::string join(std::initializer_list<std::uint64_t> arcs, const std::string& tail = "") {
    std::string s;
    for (auto a : arcs) {
        if (!s.empty()) s.push_back('.');
        s += std::to_string(a);
    }
    if (!tail.empty()) s += "." + tail;
    return s;
}

// ---- Service-layer reads ----

struct attr_info {
    // The service layer's own verdict, kept apart from the exchange code that list_attribute
    // returns. The other fields stay 0 unless a record came with the answer.
    std::uint32_t status = 0;
    std::uint32_t access = 0, type = 0, capacity = 0;
};

// CMD_LIST_ATTRIBUTE for one attribute: 0 with `info`, or an exchange code.
int list_attribute(std::uint32_t comp, std::uint32_t group, std::uint32_t attr, attr_info& info) {
    tb_answer a;
    // A non-zero code means the exchange itself failed and `a` holds nothing to read. A refusal by
    // the service layer is not a failure here: it returns 0 and shows in `status`.
    if (int rc = family_request(make_list_command(CMD_LIST_ATTRIBUTE, comp, group, attr), F_LIST_ATTRIBUTE, a)) return rc;
    info.status = a.status();
    // SL_MORE_DATA counts as success because the one record asked for is already in the confirm
    // buffer; more attributes merely follow it.
    if ((info.status == SL_OK || info.status == SL_MORE_DATA) && a.count() > 0) {
        info.access = cb_get(a.confirm(), AREC_ACCESS);
        info.type = cb_get(a.confirm(), AREC_TYPE);
        info.capacity = cb_get(a.confirm(), AREC_SIZE);
    }
    return 0;
}

// Whether `status` of CMD_LIST_ATTRIBUTE found the attribute.
bool listed(const attr_info& i) { return i.status == SL_OK || i.status == SL_MORE_DATA; }

// `value` is meaningful only while `status` is SL_OK; callers test the status first.
struct get_result {
    std::uint32_t status = 0;
    tb_value value;
};

int get_attribute(std::uint32_t comp, std::uint32_t group, std::uint32_t attr, const std::vector<tb_key_def>& defs,
                  const std::vector<tb_value>& keys, get_result& out) {
    // The command pairs key attribute ids with key values by position, so `defs` and `keys` must
    // be in the same order. Both are empty for a group without keys.
    std::vector<std::uint32_t> key_attrs;
    for (const auto& d : defs) key_attrs.push_back(d.attr);
    tb_answer a;
    if (int rc = family_request(make_attribute_command(CMD_GET_ATTRIBUTE, comp, group, attr, key_attrs, keys, nullptr),
                                F_GET_ATTRIBUTE, a))
        return rc;
    out.status = a.status();
    if (out.status == SL_OK) {
        // The count is checked before the value is read, since an OK status alone does not prove
        // that a record came back.
        auto v = a.count() > 0 ? read_value(a.confirm(), cb_get(a.confirm(), GA_VALUE), cb_get(a.confirm(), GA_TYPE))
                               : std::nullopt;
        if (!v) {
            // A type the translator cannot read, or an answer that does not hold its value.
            out.value = tb_value{cb_get(a.confirm(), GA_TYPE), {}};
            // A stand-alone status that no caller lists as a known case, so an unreadable value
            // ends as genErr on every path. In getnext_mapped it also lies above 0x40000 and
            // yields code 386.
            out.status = 0x7FFFFFFFu;
        } else {
            out.value = std::move(*v);
        }
    }
    return 0;
}

// ---- The own subtree ----

// Status classes of the own subtree's columns.
bool in(std::uint32_t s, std::initializer_list<std::uint32_t> set) {
    return std::find(set.begin(), set.end(), s) != set.end();
}

// Reads one column of one component: 0 with (status, value).
int read_column(std::uint32_t col, std::uint32_t comp, get_result& out) {
    // Columns 1 to 6 are attributes with the same ids in the component's keyless group 1. Columns
    // 7 and 8 come from the component's list record, and column 9 is its description text.
    if (col <= 6) return get_attribute(comp, 1, col, {}, {}, out);
    tb_answer a;
    if (col <= 8) {
        if (int rc = family_request(make_list_command(CMD_LIST_COMPONENT, comp, 0, 0), F_LIST_COMPONENT, a)) return rc;
        out.status = a.status();
        if (out.status == SL_MORE_DATA) out.status = SL_OK;  // the record is there
        if (out.status != SL_OK) return 0;
        // Without a record there is no id or name to take from the confirm buffer, so an OK answer
        // with a zero count becomes component-not-found.
        if (a.count() == 0) {
            out.status = SL_COMPONENT_NOT_FOUND;
            return 0;
        }
        if (col == 7) {
            std::uint32_t id = cb_get(a.confirm(), CREC_ID);
            out.value = tb_value{DMI_INTEGER, {}};
            // The id is stored low byte first, the order in which dmi_to_dpi reads it back: 258
            // becomes 02 01 00 00 and is answered as 258.
            for (int k = 0; k < 4; ++k) out.value.bytes.push_back(static_cast<std::uint8_t>(id >> (8 * k)));
        } else {
            auto name = cs_read(a.confirm(), cb_get(a.confirm(), CREC_NAME)).value_or("");
            out.value = tb_value{DMI_DISPLAYSTRING, {name.begin(), name.end()}};
        }
        return 0;
    }
    tb_command c = make_list_command(CMD_LIST_COMPONENT_DESC, comp, 0, 0);
    if (int rc = family_request(c, F_DESCRIPTION, a)) return rc;
    // A description longer than one answer still counts as read; its first part is used.
    out.status = a.status() == SL_MORE_DATA ? SL_OK : a.status();
    if (out.status != SL_OK) return 0;
    auto text = cs_read(a.confirm(), 0).value_or("");
    // The description is cut to its first 256 bytes, which also keeps it far below the 4096-byte
    // limit of the answer functions.
    if (text.size() > 256) text = text.substr(0, 256);
    out.value = tb_value{DMI_DISPLAYSTRING, {text.begin(), text.end()}};
    return 0;
}

int get_own(const dpi_packet* p, const dpi_name* n) {
    std::vector<std::uint64_t> arcs;
    const char* inst = n->instance_id;
    // The length test must stand before the uses of arcs[2], since a short instance has no such
    // element.
    if (!split_arcs(inst ? inst : "", arcs) || arcs.size() < 4 || arcs[2] < 1 || arcs[2] > 9)
        return answer_exception(p, n->group_id, inst, DPI_TYPE_NO_SUCH_OBJECT, 207);
    // The component arc must fit in 32 bits, or the cast below would fold 4294967297 onto
    // component 1 and answer for the wrong one.
    if (arcs.size() > 4 || arcs[0] != 1 || arcs[1] != 1 || arcs[3] > UINT32_MAX)
        return answer_exception(p, n->group_id, inst, DPI_TYPE_NO_SUCH_INSTANCE, 207);
    const auto col = static_cast<std::uint32_t>(arcs[2]), comp = static_cast<std::uint32_t>(arcs[3]);
    get_result r;
    if (int rc = read_column(col, comp, r)) {
        // The manager is answered with genErr and the exchange code is still returned, so the
        // caller learns of the failure too.
        answer_error(p, ERR_GEN_ERR, 207);
        return rc;
    }
    // Which statuses mean "not there" depends on where read_column got the column: an attribute
    // read, the component list or the description list. Any other failure is genErr.
    bool missing = col <= 6 ? in(r.status, {256, 258, 269, 271, 65539})
                 : col <= 8 ? in(r.status, {258, 65539})
                            : in(r.status, {258, 265, 65539});
    if (missing) return answer_exception(p, n->group_id, inst, DPI_TYPE_NO_SUCH_INSTANCE, 207);
    if (r.status != SL_OK) return answer_error(p, ERR_GEN_ERR, 207);
    return answer_converted(p, n->group_id, inst ? inst : "", r.value, true, 207);
}

int getnext_own(const dpi_packet* p, const dpi_name* n) {
    std::vector<std::uint64_t> arcs;
    const char* inst = n->instance_id;
    if (!split_arcs(inst ? inst : "", arcs)) return answer_error(p, ERR_GEN_ERR, 307);
    std::uint64_t a[4] = {0, 0, 0, 0};
    // Missing arcs count as 0, which sorts before every real arc, so a short or empty instance
    // starts at the beginning. Arcs beyond the fourth are ignored, as they lie below an object
    // already passed.
    for (std::size_t i = 0; i < 4 && i < arcs.size(); ++i) a[i] = arcs[i];
    if (a[0] > 1 || a[1] > 1 || a[2] > 9)
        return answer_exception(p, n->group_id, inst, DPI_TYPE_END_OF_MIB_VIEW, 307);
    for (int i = 0; i < 3; ++i) {
        if (a[i] == 0) {
            a[i] = 1;
            for (int j = i + 1; j < 4; ++j) a[j] = 0;
        }
    }
    std::uint32_t col = static_cast<std::uint32_t>(a[2]);
    // Clamped rather than cast: a cast would turn 4294967301 into 5 and send the walk backwards.
    std::uint32_t after = a[3] > UINT32_MAX ? UINT32_MAX : static_cast<std::uint32_t>(a[3]);
    std::uint32_t comp = 0;
    while (true) {
        tb_answer ans;
        if (int rc = family_request(make_list_command(CMD_LIST_NEXT_COMPONENT, after, 0, 0), F_LIST_COMPONENT, ans)) {
            answer_error(p, ERR_GEN_ERR, 307);
            return rc;
        }
        if ((ans.status() == SL_OK || ans.status() == SL_MORE_DATA) && ans.count() > 0) {
            comp = cb_get(ans.confirm(), CREC_ID);
            break;
        }
        // Component-not-found, or OK without a record, only means that this column has no further
        // component. Other statuses are real failures and end the request.
        if (ans.status() != SL_COMPONENT_NOT_FOUND && ans.status() != SL_OK)
            return answer_error(p, ERR_GEN_ERR, 307);
        // The next column starts again at the lowest component. The end-of-view answer carries the
        // instance as the request gave it, not the position reached.
        if (++col > 9) return answer_exception(p, n->group_id, inst, DPI_TYPE_END_OF_MIB_VIEW, 307);
        after = 0;
    }
    get_result r;
    if (int rc = read_column(col, comp, r)) {
        answer_error(p, ERR_GEN_ERR, 307);
        return rc;
    }
    // The answer must carry the name of the object found, as the manager continues its walk from
    // there.
    const std::string name = join({1, 1, col, comp});
    std::optional<tb_dpi_value> v;
    if (r.status == SL_OK) {
        v = dmi_to_dpi(r.value, true);
    } else if (in(r.status, {256, 267, 269, 271, 4097, 65539}) || (col == 9 && r.status == 265)) {
        v = tb_dpi_value{DPI_TYPE_DISPLAY_STRING, {}};
    }
    // Empty in two cases: a status that none of the tests above accepts, and a value whose type
    // has no conversion.
    if (!v) return answer_error(p, ERR_GEN_ERR, 307);
    if (v->bytes.size() > 4096) return answer_error(p, ERR_TOO_BIG, 307);
    return answer_value(p, n->group_id, name, v->type, v->bytes, 307);
}

// ---- Mapped subtrees ----

tb_map_entry* find_entry(const char* group_id) {
    // The pointer leads into `map`, and so do the node pointers later taken through it, so they
    // hold only while the map is left unchanged.
    for (auto& e : map)
        if (e.oid == group_id) return &e;
    return nullptr;
}

// An instance 1.G.1.A.C[.keys] read against the map.
enum class lookup { ok, no_object, no_instance };
// `node` stays null until a node matches both the group and the component; find_target uses that
// to tell its results apart.
struct mapped_target {
    tb_group_node* node = nullptr;
    std::uint32_t group = 0, attr = 0, comp = 0;
    std::vector<tb_value> keys;
};

lookup find_target(const dpi_name* n, const char* instance, mapped_target& t) {
    std::vector<std::uint64_t> arcs;
    // 1.5.1.2.1.7 reads as group 5, attribute 2, component 1 and key arc 7. The ids must fit in 32
    // bits before the casts below. Whether the attribute exists is not looked up here; the service
    // layer decides that later.
    if (!split_arcs(instance ? instance : "", arcs) || arcs.size() < 5 || arcs[0] != 1 || arcs[2] != 1 ||
        arcs[1] > UINT32_MAX || arcs[3] > UINT32_MAX || arcs[4] > UINT32_MAX)
        return lookup::no_object;
    tb_map_entry* e = find_entry(n->group_id);
    if (!e) return lookup::no_object;
    t.group = static_cast<std::uint32_t>(arcs[1]);
    t.attr = static_cast<std::uint32_t>(arcs[3]);
    t.comp = static_cast<std::uint32_t>(arcs[4]);
    // Separates two failures: a group no node has is noSuchObject, and a group present only for
    // other components is noSuchInstance.
    bool group_seen = false;
    for (auto& g : e->groups) {
        if (g.group != t.group) continue;
        group_seen = true;
        if (g.comp == t.comp) {
            t.node = &g;
            break;
        }
    }
    if (!group_seen) return lookup::no_object;
    if (!t.node) return lookup::no_instance;
    // The shape must fit the group: a keyless object takes exactly five arcs, while a keyed one
    // needs key arcs that parse in full against its key definitions.
    const bool has_key_arcs = arcs.size() > 5;
    if (t.node->keys.empty()) return has_key_arcs ? lookup::no_instance : lookup::ok;
    if (!has_key_arcs) return lookup::no_instance;
    if (parse_key_arcs(arcs, 5, t.node->keys, t.keys) != key_parse::ok) return lookup::no_instance;
    return lookup::ok;
}

int get_mapped(const dpi_packet* p, const dpi_name* n) {
    mapped_target t;
    const char* inst = n->instance_id;
    switch (find_target(n, inst, t)) {
        case lookup::no_object: return answer_exception(p, n->group_id, inst, DPI_TYPE_NO_SUCH_OBJECT, 207);
        case lookup::no_instance: return answer_exception(p, n->group_id, inst, DPI_TYPE_NO_SUCH_INSTANCE, 207);
        case lookup::ok: break;
    }
    get_result r;
    if (int rc = get_attribute(t.comp, t.group, t.attr, t.node->keys, t.keys, r)) {
        // Every failed exchange on the GET path is answered with genErr before its code goes back
        // to the caller.
        answer_error(p, ERR_GEN_ERR, 207);
        return rc;
    }
    const std::uint32_t s = r.status;
    if (s == SL_OK) return answer_converted(p, n->group_id, inst ? inst : "", r.value, false, 207);
    // Unlike in the list commands, more data here means that the value itself did not fit, so it
    // cannot be answered in part.
    if (s == SL_MORE_DATA) return answer_error(p, ERR_TOO_BIG, 207);
    // These statuses mean that the component, attribute or row named by the instance has nothing
    // to give, which GET reports as an exception and not as an error.
    if (in(s, {256, 258, 261, 263, 266, 4097, 65539, 65541}))
        return answer_exception(p, n->group_id, inst, DPI_TYPE_NO_SUCH_INSTANCE, 207);
    if (s == SL_GROUP_NOT_FOUND) return answer_exception(p, n->group_id, inst, DPI_TYPE_NO_SUCH_OBJECT, 207);
    bool null_value = s == SL_UNSUPPORTED || s == SL_ACCESS_UNKNOWN;
    // A write-only status is checked against the attribute's listing. Null is answered if the
    // listing confirms it or cannot find the attribute; a listing with any other access makes it
    // genErr.
    if (s == SL_WRITE_ONLY) {
        attr_info info;
        if (int rc = list_attribute(t.comp, t.group, t.attr, info)) {
            answer_error(p, ERR_GEN_ERR, 207);
            return rc;
        }
        null_value = !listed(info) || info.access == DMI_ACCESS_WRITE_ONLY;
    }
    if (null_value) return answer_value(p, n->group_id, inst, DPI_TYPE_NULL, {}, 207);
    return answer_error(p, ERR_GEN_ERR, 207);
}

// ---- Row cache and row order ----

struct row_cache_t {
    // Holds the rows of one table, named by component and group, so that consecutive GETNEXT
    // requests on a sorted entry need not read the whole table each time. Reading another table
    // replaces it.
    bool filled = false;
    std::uint32_t comp = 0, group = 0;
    steady::time_point when;
    std::vector<std::vector<tb_value>> rows;   // sorted, distinct
} row_cache;

// CMD_GET_FIRST_ROW / CMD_GET_NEXT_ROW: 0 with `found` telling whether a row came.
int row_step(const tb_group_node& node, const std::vector<tb_value>* after, std::vector<tb_value>& keys, bool& found) {
    std::vector<std::uint32_t> key_attrs;
    for (const auto& d : node.keys) key_attrs.push_back(d.attr);
    // A shared empty key list for the first-row command; with it both branches of the choice below
    // are references, and `*after` is not copied.
    static const std::vector<tb_value> none;
    tb_command c = make_row_command(after ? CMD_GET_NEXT_ROW : CMD_GET_FIRST_ROW, node.comp, node.group, key_attrs,
                                    after ? *after : none);
    tb_answer a;
    if (int rc = family_request(c, F_ROWS, a)) return rc;
    found = false;
    // A status other than these two, or keys that cannot be read, counts as the end of the table
    // and not as a failure. Only a failed exchange returns non-zero.
    if (a.status() != SL_OK && a.status() != SL_MORE_DATA) return 0;
    auto k = read_row_keys(a.confirm(), static_cast<std::uint32_t>(node.keys.size()));
    if (!k) return 0;
    keys = std::move(*k);
    found = true;
    return 0;
}

int fill_row_cache(const tb_group_node& node) {
    // Reused only for the same table and for scaled_ms(120) after the fill ended. Use does not
    // extend that time, so a long walk still picks up new rows.
    if (row_cache.filled && row_cache.comp == node.comp && row_cache.group == node.group &&
        steady::now() - row_cache.when < std::chrono::milliseconds(scaled_ms(120)))
        return 0;
    // Emptied before reading, so an exchange that fails midway leaves no cache rather than half a
    // table or the rows of another one.
    row_cache = {};
    auto less = [](const std::vector<tb_value>& a, const std::vector<tb_value>& b) { return keys_compare(a, b) < 0; };
    // The keys seen so far, ordered: a lookup per step keeps the fill linear in
    // the rows (a scan of all rows so far per step made it quadratic).
    std::set<std::vector<tb_value>, decltype(less)> seen(less);
    std::vector<tb_value> keys;
    bool found = false;
    if (int rc = row_step(node, nullptr, keys, found)) return rc;
    while (found) {
        // A table whose rows repeat a key would lead the next-row walk in a circle.
        auto [at, fresh] = seen.insert(std::move(keys));
        if (!fresh) break;
        std::vector<tb_value> next;
        // Steps on from the key held in the set, as `keys` has been moved from. Set elements keep
        // their address when others are inserted, so the pointer stays valid.
        if (int rc = row_step(node, &*at, next, found)) return rc;
        keys = std::move(next);
    }
    // Taking nodes out from the front yields the keys in ascending order, which the binary
    // searches in next_row depend on. Extraction lets them be moved, where elements inside a set
    // are const and would be copied.
    std::vector<std::vector<tb_value>> rows;
    rows.reserve(seen.size());
    while (!seen.empty()) rows.push_back(std::move(seen.extract(seen.begin()).value()));
    // Set only once the whole table has been read.
    row_cache.filled = true;
    row_cache.comp = node.comp;
    row_cache.group = node.group;
    row_cache.when = steady::now();
    row_cache.rows = std::move(rows);
    return 0;
}

// The row of `node` after `after` (the first row when null) in the entry's row order.
int next_row(const tb_map_entry& e, const tb_group_node& node, const std::vector<tb_value>* after, bool inclusive,
             std::vector<tb_value>& out, bool& found) {
    found = false;
    if (e.sorted) {
        if (int rc = fill_row_cache(node)) return rc;
        const auto& rows = row_cache.rows;
        auto less = [](const std::vector<tb_value>& a, const std::vector<tb_value>& b) { return keys_compare(a, b) < 0; };
        // With rows 2, 5 and 9, the row after 5 is 9, or 5 itself when `inclusive`; after 6 both
        // give 9. Inclusive serves key arcs that do not parse, where the row found may not have
        // been answered yet.
        auto it = !after ? rows.begin()
                : inclusive ? std::lower_bound(rows.begin(), rows.end(), *after, less)
                            : std::upper_bound(rows.begin(), rows.end(), *after, less);
        if (it == rows.end()) return 0;
        out = *it;
        found = true;
        return 0;
    }
    // Without a sort order there is no place to look up a key that did not parse, so such a
    // request starts again at the first row.
    if (!after || inclusive) return row_step(node, nullptr, out, found);
    if (int rc = row_step(node, after, out, found)) return rc;
    if (found && keys_compare(out, *after) == 0) found = false;  // a repeated key ends the walk
    return 0;
}

// The next object of a mapped entry after the instance given as arcs.
struct next_object {
    tb_group_node* node = nullptr;
    std::uint32_t attr = 0;
    std::vector<tb_value> keys;
};

int find_next(tb_map_entry& e, const std::vector<std::uint64_t>& arcs, next_object& out, bool& found) {
    found = false;
    // Arcs the request left out read as 0, so the lines below can ask for any position without a
    // length test.
    auto arc = [&](std::size_t i) -> std::uint64_t { return i < arcs.size() ? arcs[i] : 0; };
    std::size_t depth = arcs.size();
    // Names in a mapped entry start with 1, so nothing follows a first arc above 1, and a first
    // arc of 0 stands before everything.
    if (depth >= 1 && arc(0) > 1) return 0;
    if (depth >= 1 && arc(0) == 0) depth = 0;     // start at the first group
    std::uint64_t g0 = depth >= 2 ? arc(1) : 0;
    // 1.5.2 lies beyond all of group 5, so the search starts at group 6 or the next one above it.
    // g0 has 64 bits, so adding one to the largest 32-bit id cannot wrap to 0.
    if (depth >= 3 && arc(2) > 1) {               // past this group's attributes
        ++g0;
        depth = 2;
    } else if (depth >= 3 && arc(2) == 0) {       // the first attribute of this group
        depth = 3;
        if (arcs.size() > 3) depth = 3;
    }
    // Each flag requires the one before it, so a component counts only with an attribute, and keys
    // only with a component.
    const bool attr_given = depth >= 4 && arc(2) == 1;
    const std::uint64_t a0 = attr_given ? arc(3) : 0;
    const bool comp_given = attr_given && depth >= 5;
    const std::uint64_t c0 = comp_given ? arc(4) : 0;
    const bool keys_given = comp_given && depth >= 6;

    // Distinct group ids, ascending (nodes are sorted by group id).
    for (std::size_t gi = 0; gi < e.groups.size();) {
        const std::uint32_t g = e.groups[gi].group;
        std::size_t gend = gi;
        while (gend < e.groups.size() && e.groups[gend].group == g) ++gend;
        if (g < g0) {
            gi = gend;
            continue;
        }
        // The attribute, component and key arcs bind only inside the group they were given for; a
        // later group is searched from its start.
        const bool same_g = depth >= 2 && g == g0;
        // Attribute ids any component of this group has.
        std::vector<std::uint32_t> attrs;
        // Components may offer different attributes of the same group, so the ids of all its nodes
        // are merged, sorted and made distinct before the search by attribute.
        for (std::size_t k = gi; k < gend; ++k) {
            const std::vector<std::uint32_t>* ids = nullptr;
            if (int rc = node_attributes(e.groups[k], ids)) return rc;
            attrs.insert(attrs.end(), ids->begin(), ids->end());
        }
        std::sort(attrs.begin(), attrs.end());
        attrs.erase(std::unique(attrs.begin(), attrs.end()), attrs.end());
        // The attribute is the outer loop and the component the inner one because the attribute
        // arc comes first in the name 1.G.1.A.C. Swapping them would answer names out of order and
        // upset a walk.
        for (std::uint32_t a : attrs) {
            if (same_g && attr_given && a < a0) continue;
            const bool same_a = same_g && attr_given && a == a0;
            for (std::size_t k = gi; k < gend; ++k) {
                tb_group_node& node = e.groups[k];
                // The merged list may hold an attribute this component lacks. The test reads
                // node.attrs after node_attributes ran for the whole group, and needs the ids in
                // ascending order.
                if (!std::binary_search(node.attrs.begin(), node.attrs.end(), a)) continue;
                // Lower components of the requested attribute are already behind; for later
                // attributes all components count again.
                if (same_a && comp_given && node.comp < c0) continue;
                const bool same_c = same_a && comp_given && node.comp == c0;
                if (node.keys.empty()) {
                    if (same_c) continue;   // the object itself, or a name below it
                    out = {&node, a, {}};
                    found = true;
                    return 0;
                }
                std::vector<tb_value> after;
                bool inclusive = false;
                if (same_c && keys_given) {
                    // Key arcs that do not form a full key still mark a position, so the row at
                    // that position is allowed too.
                    if (parse_key_arcs(arcs, 5, node.keys, after) != key_parse::ok) inclusive = true;
                }
                std::vector<tb_value> row;
                bool have = false;
                // Only the requested component with key arcs continues after a row; everything
                // else starts at the first row. An empty table yields none, and the search moves
                // to the next component, then to the next attribute.
                if (int rc = next_row(e, node, same_c && keys_given ? &after : nullptr, inclusive, row, have)) return rc;
                if (have) {
                    out = {&node, a, std::move(row)};
                    found = true;
                    return 0;
                }
            }
        }
        gi = gend;
    }
    return 0;
}

int getnext_mapped(const dpi_packet* p, const dpi_name* n) {
    const char* inst = n->instance_id;
    std::vector<std::uint64_t> arcs;
    tb_map_entry* e = find_entry(n->group_id);
    if (!split_arcs(inst ? inst : "", arcs) || !e) return answer_error(p, ERR_GEN_ERR, 307);
    next_object obj;
    bool found = false;
    if (int rc = find_next(*e, arcs, obj, found)) {
        // On the mapped GETNEXT path only exchange codes of class 6 are answered with genErr;
        // others go back to the caller with no answer sent here.
        if (code_class(rc) == 6) answer_error(p, ERR_GEN_ERR, 307);
        return rc;
    }
    if (!found) return answer_exception(p, n->group_id, inst, DPI_TYPE_END_OF_MIB_VIEW, 307);
    // Named after the object found, with the key values turned back into arcs, so that the next
    // request resumes exactly after this row.
    std::string name = join({1, obj.node->group, 1, obj.attr, obj.node->comp}, keys_arcs(obj.keys));
    get_result r;
    if (int rc = get_attribute(obj.node->comp, obj.node->group, obj.attr, obj.node->keys, obj.keys, r)) {
        if (code_class(rc) == 6) answer_error(p, ERR_GEN_ERR, 307);
        return rc;
    }
    const std::uint32_t s = r.status;
    if (s == SL_OK) return answer_converted(p, n->group_id, name, r.value, false, 307);
    if (s == SL_MORE_DATA) return answer_error(p, ERR_TOO_BIG, 307);
    // The row was there when the keys were read but is gone now. The cache is dropped so that the
    // next step reads the table afresh, and null under this name keeps the walk moving.
    if (s == SL_KEYS_NO_ROW || s == 65541) {
        drop_row_cache();
        return answer_value(p, n->group_id, name, DPI_TYPE_NULL, {}, 307);
    }
    if (s == SL_WRITE_ONLY) {
        attr_info info;
        if (int rc = list_attribute(obj.node->comp, obj.node->group, obj.attr, info)) {
            if (code_class(rc) == 6) answer_error(p, ERR_GEN_ERR, 307);
            return rc;
        }
        if (!listed(info) || info.access == DMI_ACCESS_WRITE_ONLY)
            return answer_value(p, n->group_id, name, DPI_TYPE_NULL, {}, 307);
        return 385;
    }
    // Besides the listed statuses, any up to 0x40000 with bit 0x1000 or 0x10000 set, such as
    // 0x1002, is answered as null, so one unreadable object does not end the walk.
    if (in(s, {263, 267, 268, 269, 271, 512, 4097, 65539}) || (s <= 0x40000 && (s & 0x11000)))
        return answer_value(p, n->group_id, name, DPI_TYPE_NULL, {}, 307);
    // Statuses above 0x40000 are both answered with genErr and reported to the caller as 386.
    if (s > 0x40000) {
        answer_error(p, ERR_GEN_ERR, 307);
        return 386;
    }
    return 385;
}

// ---- SET, COMMIT, UNDO ----

struct reservation {
    // One accepted SET that awaits its COMMIT or UNDO, found again by the object id of the
    // request. `block` is the reserve command as it was sent, so a release can name the same
    // attribute, keys and value.
    std::string oid;
    std::uint32_t type = 0;
    steady::time_point when;
    tb_command block{CMD_RESERVE_ATTRIBUTE, 0};
};
// Shared with the expiry thread, which takes agent_lock around its use. The other functions here
// take no lock for it, so their caller has to hold agent_lock.
std::vector<reservation> reservations;

// Guards expiry_stop and the start of the thread, not the reservations.
std::mutex expiry_mu;
std::condition_variable expiry_cv;
bool expiry_stop = false;
std::thread expiry_thread;

void release_one(reservation& r) {
    // The block is reused with a new command code; the status and count left from the reserve
    // exchange are cleared first. The outcome is ignored, since the callers remove the entry
    // either way.
    r.block.put(CB_COMMAND, CMD_RELEASE_ATTRIBUTE);
    r.block.put(CB_STATUS, 0);
    r.block.put(CB_CONFIRM_COUNT, 0);
    tb_answer a;
    family_request(r.block, F_SET, a);
}

void expiry_loop() {
    std::unique_lock lk(expiry_mu);
    while (!expiry_stop) {
        // May wake on the timeout, on the stop notice or for no reason, so the flag is tested
        // again before any work.
        expiry_cv.wait_for(lk, std::chrono::milliseconds(scaled_ms(70)));
        if (expiry_stop) break;
        // expiry_mu must be free before agent_lock is taken. A SET that holds agent_lock takes
        // expiry_mu in start_expiry_thread, so holding both here in the opposite order could
        // deadlock.
        lk.unlock();
        {
            std::lock_guard agent(agent_lock);
            const auto limit = std::chrono::milliseconds(scaled_ms(180));
            const auto now = steady::now();
            for (auto it = reservations.begin(); it != reservations.end();) {
                // A reservation neither committed nor undone is released at the first pass that
                // finds it older than scaled_ms(180), with passes about scaled_ms(70) apart.
                if (now - it->when > limit) {
                    release_one(*it);
                    it = reservations.erase(it);
                } else {
                    ++it;
                }
            }
        }
        lk.lock();
    }
}

void start_expiry_thread() {
    std::lock_guard lk(expiry_mu);
    // The thread starts with the first reservation and runs on, so later calls do nothing. After
    // stop_expiry_thread it is not started again.
    if (expiry_thread.joinable() || expiry_stop) return;
    expiry_thread = std::thread(expiry_loop);
}

// A value in DMI form, with integers stored low byte first.
struct set_value {
    std::uint32_t type = 0;
    std::vector<std::uint8_t> bytes;
};

// DPI value to DMI value; `err` a RESPONSE error when it fails, or -1 with
// `code` set when the service exchange failed.
int convert_set_value(const dpi_varbind* vb, const mapped_target& t, set_value& out, attr_info& info, bool& asked,
                      int& code) {
    // Returns 0 on success. `asked` tells check_attribute that `info` is already filled, which
    // saves a second listing of the same attribute.
    asked = false;
    auto ask = [&]() -> int {
        if (int rc = list_attribute(t.comp, t.group, t.attr, info)) {
            code = rc;
            return -1;
        }
        asked = true;
        return info.status == SL_ATTRIBUTE_NOT_FOUND ? ERR_NO_ACCESS : 0;
    };
    const std::uint8_t* v = vb->value;
    const std::size_t len = vb->value_length;
    switch (vb->value_type) {
        case DPI_TYPE_OCTET_STRING: {
            // An octet string can stand for several DMI types, so the attribute's listed type
            // decides. Types that map one to one skip the question and leave the comparison to
            // check_attribute.
            if (int e = ask()) return e;
            out.type = DMI_OCTETSTRING;
            out.bytes.assign(v, v + len);
            if (info.type == DMI_INTEGER64) {
                // A 64-bit integer travels as exactly eight bytes, high byte first, and is turned
                // round for the service layer: 00 00 00 00 00 00 01 02 becomes 02 01 00 00 00 00
                // 00 00. dmi_to_dpi does the reverse for mapped values.
                if (len != 8) return ERR_WRONG_LENGTH;
                std::reverse(out.bytes.begin(), out.bytes.end());
                out.type = DMI_INTEGER64;
            } else if (info.type == DMI_DATE) {
                // Only the first DATE_CHARS bytes of a date are exchanged with the manager; the
                // rest of the DMI field is filled with zeros.
                if (len != DATE_CHARS) return ERR_WRONG_LENGTH;
                out.bytes.resize(DMI_DATE_BYTES, 0);
                out.type = DMI_DATE;
            } else if (info.type == DMI_DISPLAYSTRING) {
                out.type = DMI_DISPLAYSTRING;
            } else if (info.type != DMI_COUNTER64 && info.type != DMI_OCTETSTRING) {
                return ERR_WRONG_TYPE;
            }
            return 0;
        }
        case DPI_TYPE_DISPLAY_STRING:
            out.type = DMI_DISPLAYSTRING;
            out.bytes.assign(v, v + len);
            return 0;
        case DPI_TYPE_COUNTER64: {
            std::uint64_t x = dpi_value_counter64(vb);
            out.type = DMI_COUNTER64;
            for (int k = 0; k < 8; ++k) out.bytes.push_back(static_cast<std::uint8_t>(x >> (8 * k)));
            return 0;
        }
        case DPI_TYPE_INTEGER32: case DPI_TYPE_COUNTER32: case DPI_TYPE_GAUGE32: {
            std::uint32_t x = dpi_value_u32(vb);
            for (int k = 0; k < 4; ++k) out.bytes.push_back(static_cast<std::uint8_t>(x >> (8 * k)));
            out.type = vb->value_type == DPI_TYPE_INTEGER32 ? DMI_INTEGER
                     : vb->value_type == DPI_TYPE_GAUGE32   ? DMI_GAUGE
                                                            : DMI_COUNTER;
            // A Counter32 may be meant for a 32-bit or a 64-bit counter, so the listing has to
            // tell which.
            if (vb->value_type == DPI_TYPE_COUNTER32) {
                if (int e = ask()) return e;
                if (info.type == DMI_COUNTER64) {
                    // With the low byte first, zeros at the end widen the value without changing
                    // it: 05 00 00 00 becomes 05 followed by seven zeros.
                    out.bytes.resize(8, 0);
                    out.type = DMI_COUNTER64;
                } else if (info.type != DMI_COUNTER) {
                    return ERR_WRONG_TYPE;
                }
            }
            return 0;
        }
        default:
            return ERR_GEN_ERR;
    }
}

// The check of a value against the attribute: 0 or a RESPONSE error; -1 with
// `code` when the exchange failed (576 for a failed listing).
int check_attribute(const mapped_target& t, const set_value& v, attr_info& info, bool asked, int& code) {
    if (!asked) {
        if (int rc = list_attribute(t.comp, t.group, t.attr, info)) {
            code = rc;
            return -1;
        }
    }
    // Also reached when convert_set_value did the listing and got a status other than not-found,
    // so the fields compared below are used only for a listed attribute.
    if (!listed(info)) {
        code = 576;
        return -1;
    }
    // Access is tested before type and type before length, so a read-only attribute answers
    // notWritable whatever value was sent.
    if (info.access == DMI_ACCESS_READ_ONLY) return ERR_NOT_WRITABLE;
    if (info.type != v.type) return ERR_WRONG_TYPE;
    // The capacity is an upper limit: five bytes fail against a capacity of 4, while shorter
    // values pass.
    if (info.capacity < v.bytes.size()) return ERR_WRONG_LENGTH;
    return 0;
}

void drop_reservation(const std::string& oid) {
    // Removes every entry for the object, as repeated SETs each add one. It only forgets them; no
    // release goes to the service layer from here.
    std::erase_if(reservations, [&](const reservation& r) { return r.oid == oid; });
}

}  // namespace

std::optional<tb_dpi_value> dmi_to_dpi(const tb_value& v, bool own) {
    // Reads at most four bytes, low byte first; missing ones count as 0, so a short value cannot
    // be read past its end.
    auto le32 = [&]() {
        std::uint32_t x = 0;
        for (std::size_t k = 0; k < 4 && k < v.bytes.size(); ++k) x |= std::uint32_t{v.bytes[k]} << (8 * k);
        return x;
    };
    // 32-bit numbers are handed to the DPI library in the byte order of the machine.
    auto host32 = [](std::uint32_t x) {
        std::vector<std::uint8_t> b(4);
        std::memcpy(b.data(), &x, 4);
        return b;
    };
    switch (v.type) {
        // A 64-bit counter is answered by its low 32 bits, so 4294967301 reads as 5, and the type
        // reported is Counter32.
        case DMI_COUNTER: case DMI_COUNTER64:
            return tb_dpi_value{DPI_TYPE_COUNTER32, host32(le32())};
        case DMI_GAUGE:
            return tb_dpi_value{DPI_TYPE_GAUGE32, host32(le32())};
        case DMI_INTEGER:
            return tb_dpi_value{DPI_TYPE_INTEGER32, host32(le32())};
        case DMI_INTEGER64: {
            std::vector<std::uint8_t> b(v.bytes.begin(), v.bytes.end());
            // Brought to exactly eight bytes before the reversal; padding afterwards would put the
            // zeros at the wrong end. Own values keep the stored order, mapped ones go out high
            // byte first.
            b.resize(8, 0);
            if (!own) std::reverse(b.begin(), b.end());
            return tb_dpi_value{DPI_TYPE_OCTET_STRING, b};
        }
        case DMI_OCTETSTRING:
            return tb_dpi_value{DPI_TYPE_OCTET_STRING, v.bytes};
        case DMI_DISPLAYSTRING:
            return tb_dpi_value{DPI_TYPE_DISPLAY_STRING, v.bytes};
        case DMI_DATE: {
            // The cut keeps the DATE_CHARS bytes that a SET accepts back; the minimum guards a
            // value shorter than that.
            std::vector<std::uint8_t> b(v.bytes.begin(), v.bytes.begin() + std::min<std::size_t>(DATE_CHARS, v.bytes.size()));
            return tb_dpi_value{DPI_TYPE_DISPLAY_STRING, b};
        }
        default:
            return std::nullopt;
    }
}

int handle_get(const dpi_packet* p) {
    const dpi_name* n = p->data.names;
    // Without a group there is no subtree to choose, so the request fails before the comparison
    // below would read a null pointer.
    if (!n || !n->group_id) return answer_error(p, ERR_GEN_ERR, 207);
    if (std::strcmp(n->group_id, OWN_SUBTREE) == 0) return get_own(p, n);
    return get_mapped(p, n);
}

int handle_getnext(const dpi_packet* p) {
    const dpi_name* n = p->data.names;
    if (!n || !n->group_id) return answer_error(p, ERR_GEN_ERR, 307);
    if (std::strcmp(n->group_id, OWN_SUBTREE) == 0) return getnext_own(p, n);
    return getnext_mapped(p, n);
}

// The three packet types share parsing, conversion and checks and differ in the command sent and
// in how its status is answered. COMMIT and UNDO build their command from their own packet, not
// from the stored reservation.
int handle_set_family(const dpi_packet* p) {
    const dpi_varbind* vb = p->data.varbinds;
    const std::uint8_t kind = p->packet_type;
    if (!vb || !vb->group_id) return answer_error(p, ERR_GEN_ERR, 507);
    if (std::strcmp(vb->group_id, OWN_SUBTREE) == 0) return answer_error(p, ERR_NOT_WRITABLE, 507);
    // Recasts the varbind as a name so that find_target serves SET as well as GET. It borrows the
    // packet's strings.
    dpi_name name{vb->object_id, vb->group_id, vb->instance_id, nullptr};
    mapped_target t;
    if (find_target(&name, vb->instance_id, t) != lookup::ok) return answer_error(p, ERR_NO_ACCESS, 507);

    set_value v;
    attr_info info;
    bool asked = false;
    int code = 0;
    int err = convert_set_value(vb, t, v, info, asked, code);
    if (err < 0) return code;
    // A SET with such a value is refused before anything is reserved, so an UNDO has nothing to
    // take back and succeeds.
    if (err) return answer_error(p, kind == DPI_UNDO ? ERR_NO_ERROR : err, 507);
    err = check_attribute(t, v, info, asked, code);
    if (err < 0) return code;
    const std::string oid = vb->object_id ? vb->object_id : "";
    if (err) {
        if (kind == DPI_UNDO) {
            // The entry is forgotten here because this path returns before the common removal at
            // the end.
            drop_reservation(oid);
            return answer_error(p, ERR_NO_ERROR, 507);
        }
        return answer_error(p, err, 507);
    }

    const std::uint32_t code_cmd = kind == DPI_SET ? CMD_RESERVE_ATTRIBUTE
                                 : kind == DPI_COMMIT ? CMD_SET_ATTRIBUTE
                                                      : CMD_RELEASE_ATTRIBUTE;
    std::vector<std::uint32_t> key_attrs;
    for (const auto& d : t.node->keys) key_attrs.push_back(d.attr);
    tb_value val{v.type, v.bytes};
    tb_command cmd = make_attribute_command(code_cmd, t.comp, t.group, t.attr, key_attrs, t.keys, &val);
    tb_answer a;
    // The first two codes of the F_SET family are merged into 556; other exchange codes are
    // returned as they are.
    if (int rc = family_request(cmd, F_SET, a)) return rc == F_SET[0] || rc == F_SET[1] ? 556 : rc;
    const std::uint32_t s = a.status();

    int answer = ERR_NO_ERROR;
    if (kind == DPI_COMMIT) {
        answer = s == 0 ? ERR_NO_ERROR : ERR_COMMIT_FAILED;
    } else if (kind == DPI_UNDO) {
        answer = s == 0 ? ERR_NO_ERROR : ERR_UNDO_FAILED;
    } else if (s == 0) {
        // Recorded only once the service layer has accepted the reservation. `cmd` is moved into
        // the entry and must not be used after this.
        reservations.push_back({oid, v.type, steady::now(), std::move(cmd)});
        start_expiry_thread();
    } else if (s == 1 || s == 257) {
        answer = ERR_WRONG_LENGTH;
    } else if (in(s, {256, 258, 260, 261, 266, 269, 271, 523, 65539})) {
        answer = ERR_NO_ACCESS;
    } else if (s == 259) {
        answer = ERR_WRONG_VALUE;
    } else if (s == 267 || s == 524) {
        answer = ERR_RESOURCE_UNAVAILABLE;
    } else if (s == 262 || s == 65545) {
        attr_info again;
        err = check_attribute(t, v, again, false, code);
        if (err < 0) return code;
        answer = err ? err : s == 262 ? ERR_WRONG_VALUE : ERR_GEN_ERR;
    } else {
        answer = ERR_GEN_ERR;
    }
    // COMMIT and UNDO end the reservation whatever the status was, so the expiry thread does not
    // release it a second time later.
    if (kind != DPI_SET) drop_reservation(oid);
    return send_response(p, answer, 0, nullptr, 507);
}

bool row_cache_filled() { return row_cache.filled; }
// Also frees the rows and forgets the table, so the next step on a sorted entry reads it from the
// service layer again.
void drop_row_cache() { row_cache = {}; }

std::size_t reservations_pending() { return reservations.size(); }

void release_all_reservations() {
    // Sends one release per entry before the list is cleared. Like the other users of the list it
    // takes no lock itself.
    for (auto& r : reservations) release_one(r);
    reservations.clear();
}

void stop_expiry_thread() {
    {
        // Setting the flag under the mutex keeps the thread from missing it between its test and
        // its wait.
        std::lock_guard lk(expiry_mu);
        expiry_stop = true;
    }
    expiry_cv.notify_all();
    // Joined with expiry_mu free, since the loop needs it to leave. The caller must not hold
    // agent_lock either: the thread may be waiting for it, and the join would never return.
    if (expiry_thread.joinable()) expiry_thread.join();
}

}  // namespace tb
