/*
 * Builds a row answer in place, with attribute records growing up towards the values packed above
 * them. Nothing is remembered between calls: sl_row_free finds the gap again from the counts and
 * offsets stored in the buffer. A packed value therefore counts as used only once sl_row_put_key
 * or sl_row_put_attribute has stored its offset, so pack one value and store it before packing the
 * next.
 */
#include "kavel/answer/sl_row_answer.h"

#include <algorithm>

#include "protocol/types.h"

std::optional<std::uint32_t> sl_value_size_at(std::uint32_t type, zel::bytes_view bytes, std::uint32_t off) {
    return dmi_value_size_at(type, bytes, off);
}

sl_row_space sl_row_free(zel::bytes_view confirm) {
    sl_row_space s;
    const auto size = static_cast<std::uint32_t>(std::min<std::size_t>(confirm.size(), 0xFFFFFFFFu));
    const std::uint32_t attrs = cb_get(confirm, ROW_ATTR_COUNT);
    // Room for one attribute record is held back even when there are none, so 0 and 1 records give
    // the same end.
    const std::uint64_t end = ROW_ATTRS + std::uint64_t{ROW_ATTR_SIZE} * std::max<std::uint32_t>(attrs, 1);
    if (end > size) return s;
    s.records_end = static_cast<std::uint32_t>(end);
    std::uint32_t low = size;
    const std::uint32_t array = cb_get(confirm, ROW_KEY_ARRAY);
    const std::uint32_t filled = cb_get(confirm, ROW_KEYS_FILLED);
    if (array != 0) {
        // The 64-bit product keeps a huge count from wrapping, and testing array first keeps size
        // - array from going below zero.
        if (array > size || std::uint64_t{filled} * ROW_KEY_ENTRY_SIZE > size - array) return s;
        low = std::min(low, array);
        for (std::uint32_t i = 0; i < filled; ++i) {
            const std::uint32_t off = cb_get(confirm, std::uint64_t{array} + i * ROW_KEY_ENTRY_SIZE + KEY_VALUE);
            // Offset 0 means the entry has no value, so it must not pull the low mark down.
            if (off != 0 && off < low) low = off;
        }
    }
    for (std::uint32_t i = 0; i < attrs; ++i) {
        const std::uint32_t off = cb_get(confirm, ROW_ATTRS + std::uint64_t{i} * ROW_ATTR_SIZE + RAT_VALUE);
        if (off != 0 && off < low) low = off;
    }
    s.low = low;
    s.ok = low >= s.records_end;
    return s;
}

std::optional<std::uint32_t> sl_row_pack(zel::bytes_mut confirm, zel::bytes_view value) {
    sl_row_space s = sl_row_free(confirm);
    if (!s.ok || value.size() > s.free()) return std::nullopt;
    // With the low mark at 200, a 12-byte value goes to 188.
    const std::uint32_t at = s.low - static_cast<std::uint32_t>(value.size());
    zel::put_bytes(confirm, at, value);
    return at;
}

bool sl_row_put_key(zel::bytes_mut confirm, std::uint32_t slot, std::uint32_t attr, std::uint32_t type,
                    std::uint32_t value_offset) {
    const std::uint32_t array = cb_get(confirm, ROW_KEY_ARRAY);
    const std::uint64_t at = std::uint64_t{array} + std::uint64_t{slot} * ROW_KEY_ENTRY_SIZE;
    if (array == 0 || !zel::fits(confirm.size(), at, ROW_KEY_ENTRY_SIZE)) return false;
    zel::put_le32(confirm, at + KEY_ATTRIBUTE, attr);
    zel::put_le32(confirm, at + KEY_TYPE, type);
    zel::put_le32(confirm, at + KEY_VALUE, value_offset);
    // Only the next free slot raises the count: with 2 filled, writing slot 2 makes it 3, while
    // rewriting slot 0 leaves it at 2.
    if (cb_get(confirm, ROW_KEYS_FILLED) == slot) zel::put_le32(confirm, ROW_KEYS_FILLED, slot + 1);
    return true;
}

bool sl_row_put_attribute(zel::bytes_mut confirm, std::uint32_t group, std::uint32_t attr, std::uint32_t type,
                          std::uint32_t value_offset) {
    sl_row_space s = sl_row_free(confirm);
    const std::uint32_t n = cb_get(confirm, ROW_ATTR_COUNT);
    const std::uint64_t at = ROW_ATTRS + std::uint64_t{n} * ROW_ATTR_SIZE;
    // The new record must end at or below every variable part, including the
    // value just packed for it.
    std::uint32_t low = s.low;
    if (value_offset != 0) low = std::min(low, value_offset);
    // On failure the count stays as it was, so the value's bytes are free for the next pack.
    if (!s.ok || at + ROW_ATTR_SIZE > low) return false;
    zel::put_le32(confirm, at + RAT_GROUP, group);
    zel::put_le32(confirm, at + RAT_ATTRIBUTE, attr);
    zel::put_le32(confirm, at + RAT_TYPE, type);
    zel::put_le32(confirm, at + RAT_VALUE, value_offset);
    zel::put_le32(confirm, ROW_ATTR_COUNT, n + 1);
    return true;
}

