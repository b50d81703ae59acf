#include "kavel/commands/sl_values.h"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "mifdb/mifdb.h"
#include "protocol/block.h"
#include "protocol/types.h"
#include "kavel/answer/sl_confirm.h"
#include "kavel/answer/sl_row_answer.h"
#include "kavel/instr/sl_instr.h"
#include "kavel/commands/sl_list.h"

// Record spans from the database point into the page cache and may be evicted
// by the next lookup: fields are copied out at once, and values are read and
// written through their links (a value may span pages).

// The database stores the types and access codes that cross the channel.
static_assert(+DT_COUNTER == +DMI_COUNTER && +DT_COUNTER64 == +DMI_COUNTER64 && +DT_GAUGE == +DMI_GAUGE &&
              +DT_INTEGER == +DMI_INTEGER && +DT_INTEGER64 == +DMI_INTEGER64 && +DT_OCTETSTRING == +DMI_OCTETSTRING &&
              +DT_DISPLAYSTRING == +DMI_DISPLAYSTRING && +DT_DATE == +DMI_DATE);
static_assert(+ACCESS_READ_ONLY == +DMI_ACCESS_READ_ONLY && +ACCESS_READ_WRITE == +DMI_ACCESS_READ_WRITE &&
              +ACCESS_WRITE_ONLY == +DMI_ACCESS_WRITE_ONLY && +ACCESS_UNSUPPORTED == +DMI_ACCESS_UNSUPPORTED &&
              +ACCESS_UNKNOWN == +DMI_ACCESS_UNKNOWN);

namespace {




struct attr_info {
    std::uint32_t access = 0;
    std::uint32_t type = 0;
};
std::optional<attr_info> read_attribute(std::uint32_t comp, std::uint32_t grp, std::uint32_t attr) {
    zel::bytes_view rec = db_named_at(db_attribute_find(comp, grp, attr), DB_ATTRIBUTE, DB_ATTRIBUTE_SIZE);
    if (rec.empty()) return std::nullopt;
    return attr_info{cb_get(rec, ATTR_ACCESS) & ~DB_STORAGE_COMMON, cb_get(rec, ATTR_TYPE)};
}

// The overlay name an instrumented value record holds (a counted string in
// its data block); empty when it has none.
std::string overlay_name(db_link value) {
    std::uint8_t len_bytes[4];
    if (db_value_read(value, 0, len_bytes) != DB_OK) return {};
    const std::uint32_t len = cb_get(len_bytes, 0);
    if (len == 0 || len > 0xFFFF) return {};
    std::string name(len, '\0');
    zel::bytes_mut out{reinterpret_cast<std::uint8_t*>(name.data()), name.size()};
    if (db_value_read(value, 4, out) != DB_OK) return {};
    return name;
}

// The stored value of a get: the type's size, or for strings the current
// length (the whole counted string). A record without a data block reads as
// zeros (an empty string for the string types).
bool stored_value(db_link value, const db_value_info& info, std::uint32_t type, std::vector<std::uint8_t>* out) {
    std::uint32_t size = db_type_size(type);
    if (size == DB_NO_FIXED_SIZE) return false;
    const bool string = size == 0;
    if (string) size = std::max<std::uint32_t>(info.length, 4);
    out->assign(size, 0);
    if (!info.data || info.block_size == 0) return true;
    const std::uint32_t readable = std::min(size, info.block_size);
    if (db_value_read(value, 0, zel::bytes_mut{out->data(), readable}) != DB_OK) return false;
    if (string) {
        // The answer carries the counted string itself: never more than it says.
        const std::uint64_t cs = std::uint64_t{cb_get(*out, 0)} + 4;
        if (cs < out->size()) out->resize(cs);
        else if (cs > out->size()) zel::put_le32(*out, 0, static_cast<std::uint32_t>(out->size() - 4));
    }
    return true;
}

// After an entry was served: whether another one waits. The last one goes to
// the completion at once rather than through one more turn of step 0.
bool more_entries(zel::bytes_view block) { return cb_get(block, CB_CONFIRM_COUNT) < cb_get(block, CB_REQUEST_COUNT); }


}  // namespace

// ---------------------------------------------------------------------------
// Get, set, reserve, release
// ---------------------------------------------------------------------------

namespace {

// Serves the next entry of a value command.
int value_entry(sl_pending& p) {
    zel::bytes_mut block = p.cmd.block;
    const std::uint32_t code = cb_get(block, CB_COMMAND);
    const std::uint32_t index = cb_get(block, CB_CONFIRM_COUNT);
    const std::uint32_t entry_size = code == CMD_GET_ATTRIBUTE ? GET_ENTRY_SIZE : SET_ENTRY_SIZE;
    const std::uint64_t at = RQ_ENTRIES + std::uint64_t{index} * entry_size;
    if (!zel::fits(block.size(), at, entry_size)) return sl_end_with(p, SL_BAD_BUFFER);

    const std::uint32_t comp = cb_get(block, RQ_VALUE_COMPONENT);
    const std::uint32_t grp = cb_get(block, at);
    const std::uint32_t key_count = cb_get(block, at + VE_KEY_COUNT) & VE_KEY_COUNT_MASK;
    const std::uint32_t key_list = cb_get(block, at + VE_KEY_LIST);
    const std::uint32_t attr = cb_get(block, at + VE_ATTRIBUTE);

    if (std::uint32_t st = keys_match_group(comp, grp, block, key_count, key_list); st != SL_OK)
        return sl_end_with(p, st);
    std::optional<attr_info> a = read_attribute(comp, grp, attr);
    if (!a) return sl_end_with(p, SL_ATTRIBUTE_NOT_FOUND);
    if (a->access == ACCESS_UNSUPPORTED) return sl_end_with(p, SL_UNSUPPORTED);
    if (a->access == ACCESS_UNKNOWN) return sl_end_with(p, SL_ACCESS_UNKNOWN);
    if (sl_is_set_type(code) && a->access == ACCESS_READ_ONLY) return sl_end_with(p, SL_READ_ONLY);
    if (code == CMD_GET_ATTRIBUTE && a->access == ACCESS_WRITE_ONLY) return sl_end_with(p, SL_WRITE_ONLY);

    std::vector<sl_key> keys;
    if (std::uint32_t st = sl_read_keys(block, key_count, key_list, &keys); st != SL_OK) return sl_end_with(p, st);

    const std::uintptr_t reg = sl_ci_covering(comp, grp, attr);
    db_link value;
    db_value_info info;
    if (!reg) {
        value = find_row_value(comp, grp, attr, keys, false);
        if (!value || db_value_info_get(value, &info) != DB_OK) return sl_end_with(p, SL_KEYS_NO_ROW);
    }

    zel::bytes_view new_value;
    if (code == CMD_SET_ATTRIBUTE) {
        const std::uint32_t voff = cb_get(block, at + VE_VALUE);
        std::optional<std::uint32_t> size = sl_value_size_at(a->type, block, voff);
        if (!size) return sl_end_with(p, SL_BAD_BUFFER);
        if (!reg && *size > info.capacity) return sl_end_with(p, SL_VALUE_TOO_LONG);
        new_value = zel::bytes_view{block.data() + voff, *size};
    }

    if (reg || info.kind == DB_VALUE_OVERLAY) {
        const std::string name = reg ? std::string() : overlay_name(value);
        return sl_route_value(p, sl_ci_target{grp, attr, a->type, 0, SL_CI_ATTRIBUTE_SLOT, name, reg});
    }

    switch (code) {
    case CMD_GET_ATTRIBUTE: {
        std::vector<std::uint8_t> bytes;
        if (!stored_value(value, info, a->type, &bytes)) return sl_end_with(p, SL_FAULT);
        const sl_confirm_part part{bytes, GA_VALUE};
        auto rec = append_confirm_record(block, p.cmd.confirm, {&part, 1});
        if (!rec) return SL_STEP_COMPLETE;  // the writer has set 512 or 1
        zel::put_le32(*rec, GA_GROUP, grp);
        zel::put_le32(*rec, GA_ATTRIBUTE, attr);
        zel::put_le32(*rec, GA_TYPE, a->type);
        return more_entries(block) ? SL_STEP_AGAIN : SL_STEP_COMPLETE;
    }
    case CMD_SET_ATTRIBUTE:
        // The client hears of the set only once a commit holds it (the engine's
        // commit group: one flush for every set that came together).
        sl_answer_after_commit(p);
        if (db_value_store(value, new_value) != DB_OK) return sl_end_with(p, SL_VALUE_TOO_LONG);
        break;
    default: break;  // reserve and release only count the entry
    }
    cb_put(block, CB_CONFIRM_COUNT, index + 1);
    return more_entries(block) ? SL_STEP_AGAIN : SL_STEP_COMPLETE;
}

}  // namespace

int sl_value_step(sl_pending& p) {
    // The stored entries of a set (and of a reserve or release) are served in one
    // turn, so that they reach the file in one commit: a crash keeps all of them or
    // none, and the answer counts them only once that commit succeeded. Gets share
    // the worker one entry a turn; an instrumented entry waits for its library
    // (entries stored before it are committed with whichever group comes next).
    for (;;) {
        const std::uint32_t served = cb_get(p.cmd.block, CB_CONFIRM_COUNT);
        const int r = value_entry(p);
        if (r != SL_STEP_AGAIN || cb_get(p.cmd.block, CB_COMMAND) == CMD_GET_ATTRIBUTE ||
            cb_get(p.cmd.block, CB_CONFIRM_COUNT) == served)
            return r;
    }
}

namespace {

// The value record of `attr` in row `row` of the group: its cell, else the
// attribute's default value record (also for a group without table).
db_link row_value(std::uint32_t comp, std::uint32_t grp, std::uint32_t attr, std::uint32_t row) {
    db_link v = row ? db_row_value(comp, grp, attr, row) : DB_NO_LINK;
    return v ? v : db_attribute_value_link(comp, grp, attr);
}

bool group_has_table(std::uint32_t comp, std::uint32_t grp) {
    zel::bytes_view g = db_named_at(db_group_find(comp, grp), DB_GROUP, DB_GROUP_SIZE);
    return !g.empty() && !db_link_get(g, GRP_TABLE).null();
}

// Creates the row record: room for every key entry of the group at the end of
// the buffer and, for CMD_GET_ROW, the request's keys copied in. Chooses the row
// and returns it through `row` (0 when only instrumentation can resolve the
// keys); a status when the row cannot be started.
std::uint32_t start_row(sl_pending& p, std::uint32_t code, std::span<const std::uint32_t> key_ids, std::uint32_t* row) {
    zel::bytes_mut block = p.cmd.block;
    zel::bytes_mut confirm = p.cmd.confirm;
    const std::uint32_t comp = cb_get(block, RQ_ROW_COMPONENT);
    const std::uint32_t grp = cb_get(block, RQ_ROW_GROUP);
    const std::uint32_t key_count = cb_get(block, RQ_ROW_KEY_COUNT);
    const std::uint32_t key_list = cb_get(block, RQ_ROW_KEY_LIST);

    std::vector<sl_key> keys;
    const bool from_request = code != CMD_GET_FIRST_ROW && key_count != 0;
    if (code == CMD_GET_NEXT_ROW && key_count == 0) return SL_KEYS_NO_ROW;
    if (from_request) {
        if (keys_match_group(comp, grp, block, key_count, key_list) != SL_OK) return SL_KEYS_NO_ROW;
        if (sl_read_keys(block, key_count, key_list, &keys) != SL_OK) return SL_KEYS_NO_ROW;
    }

    // The row.
    *row = 0;
    const bool table = group_has_table(comp, grp);
    if (!from_request) {
        *row = table ? db_row_next_number(comp, grp, 0) : 1;
        if (*row == 0) return SL_NO_MORE;
    } else if (table) {
        const std::uint32_t probe = key_ids.empty() ? 0 : key_ids[0];
        find_row_value(comp, grp, probe, keys, code == CMD_GET_NEXT_ROW, row);
        if (*row == 0 && code == CMD_GET_NEXT_ROW) return SL_NO_MORE;
    } else if (code == CMD_GET_NEXT_ROW) {
        return SL_NO_MORE;  // a keyed group without a table has its one row only
    } else {
        *row = 1;
    }

    // The record, with the key array at the buffer's end.
    const std::uint64_t array_size = std::uint64_t{ROW_KEY_ENTRY_SIZE} * key_ids.size();
    if (confirm.size() < 32 || array_size > confirm.size() - 32) return SL_CONFIRM_TOO_SMALL;
    std::fill(confirm.begin(), confirm.begin() + 32, std::uint8_t{0});
    const auto array = static_cast<std::uint32_t>(confirm.size() - array_size);
    std::fill(confirm.begin() + array, confirm.end(), std::uint8_t{0});
    zel::put_le32(confirm, ROW_GROUP, grp);
    zel::put_le32(confirm, ROW_KEY_ARRAY, key_ids.empty() ? 0 : array);
    cb_put(block, CB_CONFIRM_COUNT, 1);

    if (code == CMD_GET_ROW && from_request) {
        for (std::uint32_t i = 0; i < keys.size(); ++i) {
            std::optional<std::uint32_t> off = sl_row_pack(confirm, keys[i].value);
            if (!off) return SL_MORE_DATA;
            sl_row_put_key(confirm, i, keys[i].attribute_id, keys[i].type, *off);
        }
    }
    return SL_OK;
}

// Packs a stored value and writes its key entry or attribute record; false
// when it does not fit.
bool put_row_value(zel::bytes_mut confirm, std::uint32_t grp, std::uint32_t attr, std::uint32_t type,
                   std::uint32_t key_slot, zel::bytes_view bytes) {
    if (key_slot == SL_CI_ATTRIBUTE_SLOT) {
        // Room for the record first, so a value never goes in without it.
        sl_row_space s = sl_row_free(confirm);
        const std::uint64_t need = bytes.size() + (cb_get(confirm, ROW_ATTR_COUNT) == 0 ? 0 : ROW_ATTR_SIZE);
        if (!s.ok || need > s.free()) return false;
    }
    std::optional<std::uint32_t> off = sl_row_pack(confirm, bytes);
    if (!off) return false;
    if (key_slot != SL_CI_ATTRIBUTE_SLOT) return sl_row_put_key(confirm, key_slot, attr, type, *off);
    return sl_row_put_attribute(confirm, grp, attr, type, *off);
}

}  // namespace

int sl_row_step(sl_pending& p) {
    zel::bytes_mut block = p.cmd.block;
    zel::bytes_mut confirm = p.cmd.confirm;
    const std::uint32_t code = cb_get(block, CB_COMMAND);
    const std::uint32_t comp = cb_get(block, RQ_ROW_COMPONENT);
    const std::uint32_t grp = cb_get(block, RQ_ROW_GROUP);
    if (!zel::fits(block.size(), RQ_ROW_AFTER, 4)) return sl_end_with(p, SL_BAD_BUFFER);

    std::vector<std::uint32_t> key_ids;
    if (!db_group_key_ids(comp, grp, &key_ids)) return sl_end_with(p, SL_FAULT);

    if (cb_get(block, CB_CONFIRM_COUNT) == 0) {
        std::uint32_t row = 0;
        const std::uint32_t st = start_row(p, code, key_ids, &row);
        p.arg = sl_step_arg{.row = row};
        return st == SL_OK ? SL_STEP_AGAIN : sl_end_with(p, st);
    }
    const std::uint32_t row = p.arg.row;

    // Key entries of first and next rows, one a step.
    const std::uint32_t filled = cb_get(confirm, ROW_KEYS_FILLED);
    if (filled < key_ids.size()) {
        const std::uint32_t kattr = key_ids[filled];
        std::optional<attr_info> a = read_attribute(comp, grp, kattr);
        db_link v = row_value(comp, grp, kattr, row);
        db_value_info info;
        if (!a || !v || db_value_info_get(v, &info) != DB_OK) return sl_end_with(p, SL_NO_MORE);
        if (info.kind == DB_VALUE_OVERLAY)
            return sl_route_value(p, sl_ci_target{grp, kattr, a->type, row, filled, overlay_name(v),
                                                  sl_ci_covering(comp, grp, kattr)});
        std::vector<std::uint8_t> bytes;
        if (!stored_value(v, info, a->type, &bytes)) return sl_end_with(p, SL_FAULT);
        if (!put_row_value(confirm, grp, kattr, a->type, filled, bytes)) return sl_end_with(p, SL_MORE_DATA);
        return SL_STEP_AGAIN;
    }

    // Attributes in id order after the one at offset 80, one a step.
    const std::uint32_t handled = cb_get(confirm, ROW_ATTR_COUNT);
    zel::bytes_view next = db_attribute_next_record(comp, grp, cb_get(block, RQ_ROW_AFTER));
    if (next.empty()) return sl_end_with(p, handled > 0 ? SL_OK : SL_NO_MORE);
    const std::uint32_t attr = cb_get(next, ATTR_ID);
    const std::uint32_t access = cb_get(next, ATTR_ACCESS) & ~DB_STORAGE_COMMON;
    const std::uint32_t type = cb_get(next, ATTR_TYPE);

    if (access == ACCESS_UNSUPPORTED) {
        cb_put(block, RQ_ROW_AFTER, attr);
        return SL_STEP_AGAIN;
    }
    if (access == ACCESS_WRITE_ONLY) {
        if (!sl_row_put_attribute(confirm, grp, attr, type, 0)) return sl_end_with(p, SL_MORE_DATA);
        cb_put(block, RQ_ROW_AFTER, attr);
        return SL_STEP_AGAIN;
    }

    const std::uintptr_t reg = sl_ci_covering(comp, grp, attr);
    db_link v;
    db_value_info info;
    if (!reg) {
        if (row != 0) {
            v = row_value(comp, grp, attr, row);
        } else {
            std::vector<sl_key> keys;
            sl_read_keys(block, cb_get(block, RQ_ROW_KEY_COUNT), cb_get(block, RQ_ROW_KEY_LIST), &keys);
            v = find_row_value(comp, grp, attr, keys, false);
        }
        if (!v || db_value_info_get(v, &info) != DB_OK) return sl_end_with(p, SL_NO_MORE);
    }
    if (reg || info.kind == DB_VALUE_OVERLAY)
        return sl_route_value(p, sl_ci_target{grp, attr, type, row, SL_CI_ATTRIBUTE_SLOT,
                                              reg ? std::string() : overlay_name(v), reg});

    std::vector<std::uint8_t> bytes;
    if (!stored_value(v, info, type, &bytes)) return sl_end_with(p, SL_FAULT);
    if (!put_row_value(confirm, grp, attr, type, SL_CI_ATTRIBUTE_SLOT, bytes)) return sl_end_with(p, SL_MORE_DATA);
    cb_put(block, RQ_ROW_AFTER, attr);
    return SL_STEP_AGAIN;
}
