/*
 * Packs answer records into a confirm buffer from both ends: fixed-size records grow up from
 * offset 0 while their variable-length parts grow down from the end. No separate bookkeeping is
 * kept; the free space is worked out again from the command code and record count in the block and
 * the part offsets stored in the records. Appending and taking back both rely on that calculation,
 * so the layouts must list the fields that hold those offsets.
 */
#include "servicelayer/sl_confirm.h"

#include <algorithm>
#include <cstring>

#include "protocol/block.h"
#include "base/sl_date.h"

namespace {

// Each layout gives the record size, the number of fields that hold part offsets, and those
// fields. Zeros beyond that number are padding and are not read.
constexpr sl_confirm_layout kRegister{REG_RECORD_SIZE, 2, {REG_DMI_VERSION, REG_SL_VERSION, 0}};
constexpr sl_confirm_layout kComponent{CREC_RECORD_SIZE, 2, {CREC_NAME, CREC_GROUPS, 0}};
constexpr sl_confirm_layout kGroup{GREC_RECORD_SIZE, 3, {GREC_NAME, GREC_CLASS, GREC_KEYS}};
constexpr sl_confirm_layout kAttribute{AREC_RECORD_SIZE, 2, {AREC_NAME, AREC_ENUMS, 0}};
constexpr sl_confirm_layout kGet{GA_RECORD_SIZE, 1, {GA_VALUE, 0, 0}};
constexpr sl_confirm_layout kRow{ROW_RECORD_SIZE, 1, {ROW_KEY_ARRAY, 0, 0}};

std::uint32_t parts_size(std::span<const sl_confirm_part> parts, bool& overflow) {
    std::uint64_t total = 0;
    for (const auto& p : parts) total += p.bytes.size();
    overflow = total > 0xFFFFFFFFu;
    return static_cast<std::uint32_t>(total);
}

}  // namespace

const sl_confirm_layout* sl_confirm_layout_for(std::uint32_t command) {
    switch (command) {
    case CMD_REGISTER_MGMT:
    case CMD_REGISTER_CI: return &kRegister;
    case CMD_LIST_COMPONENT:
    case CMD_LIST_FIRST_COMPONENT:
    case CMD_LIST_NEXT_COMPONENT: return &kComponent;
    case CMD_LIST_GROUP:
    case CMD_LIST_FIRST_GROUP:
    case CMD_LIST_NEXT_GROUP: return &kGroup;
    case CMD_LIST_ATTRIBUTE:
    case CMD_LIST_FIRST_ATTRIBUTE:
    case CMD_LIST_NEXT_ATTRIBUTE: return &kAttribute;
    case CMD_GET_ATTRIBUTE: return &kGet;
    case CMD_GET_ROW:
    case CMD_GET_FIRST_ROW:
    case CMD_GET_NEXT_ROW: return &kRow;
    default: return nullptr;
    }
}

// The count is a parameter so that sl_confirm_take_back can ask for the mark without the last
// record. In a 200-byte buffer with stored offsets 150, 0 and 170 the result is 150; with no
// records it is 200.
std::uint32_t sl_confirm_low_mark(const sl_confirm_layout& layout, zel::bytes_view confirm, std::uint32_t count) {
    const auto size = static_cast<std::uint32_t>(std::min<std::size_t>(confirm.size(), 0xFFFFFFFFu));
    std::uint32_t low = size;
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::uint64_t base = std::uint64_t{i} * layout.record_size;
        for (std::uint32_t p = 0; p < layout.place_count; ++p) {
            auto off = zel::get_le32(confirm, base + layout.places[p]);
            if (!off) return low;  // the record itself lies outside: nothing more to read
            // 0 means "no part" (a record always occupies offset 0); an offset at or
            // past the end was not written here.
            if (*off != 0 && *off < low) low = *off;
        }
    }
    return low;
}

sl_confirm_space sl_confirm_free(zel::bytes_view block, zel::bytes_view confirm) {
    sl_confirm_space s{0, static_cast<std::uint32_t>(std::min<std::size_t>(confirm.size(), 0xFFFFFFFFu)), false};
    auto code = zel::get_le32(block, CB_COMMAND);
    auto count = zel::get_le32(block, CB_CONFIRM_COUNT);
    if (!code || !count) return s;
    const sl_confirm_layout* layout = sl_confirm_layout_for(*code);
    if (!layout) return s;
    const std::uint64_t end = std::uint64_t{*count} * layout->record_size;
    if (end > confirm.size()) return s;
    s.records_end = static_cast<std::uint32_t>(end);
    s.low = sl_confirm_low_mark(*layout, confirm, *count);
    // A part offset that points into the records makes the buffer unusable; low equal to
    // records_end is valid and just leaves no room.
    s.ok = s.low >= s.records_end;
    return s;
}

// Works out offsets as append_confirm_record does, but writes nothing to the buffer: low 100 with
// parts of 30 and 20 bytes gives 70 and 50. Once a part does not fit, it and the later ones get 0.
void sl_confirm_plan(std::uint32_t low, std::span<const sl_confirm_part> parts, std::span<std::uint32_t> offsets) {
    std::uint64_t at = low;
    for (std::size_t i = 0; i < parts.size() && i < offsets.size(); ++i) {
        if (parts[i].bytes.size() > at) {
            offsets[i] = 0;
            at = 0;
            continue;
        }
        at -= parts[i].bytes.size();
        offsets[i] = static_cast<std::uint32_t>(at);
    }
}

std::optional<zel::bytes_mut> append_confirm_record(zel::bytes_mut block, zel::bytes_mut confirm,
                                                    std::span<const sl_confirm_part> parts,
                                                    std::span<std::uint32_t> offsets) {
    auto code = zel::get_le32(block, CB_COMMAND);
    auto count = zel::get_le32(block, CB_CONFIRM_COUNT);
    if (!code || !count || !zel::fits(block.size(), CB_STATUS, 4)) return std::nullopt;
    const sl_confirm_layout* layout = sl_confirm_layout_for(*code);
    if (!layout) return std::nullopt;

    auto refuse = [&]() -> std::optional<zel::bytes_mut> {
        // With records already stored the caller has a partial answer, so the status says more
        // data instead of too small.
        zel::put_le32(block, CB_STATUS, *count == 0 ? SL_CONFIRM_TOO_SMALL : SL_MORE_DATA);
        return std::nullopt;
    };
    sl_confirm_space space = sl_confirm_free(block, confirm);
    bool overflow = false;
    const std::uint64_t need = std::uint64_t{layout->record_size} + parts_size(parts, overflow);
    // Sizes are checked before the first write, so a refused append leaves the confirm buffer
    // unchanged.
    if (!space.ok || overflow || need > space.free()) return refuse();
    for (const auto& p : parts)
        if (p.place != SL_PART_NO_PLACE && !zel::fits(layout->record_size, p.place, 4)) return std::nullopt;

    zel::bytes_mut record = confirm.subspan(space.records_end, layout->record_size);
    // Fields without a part must read 0, which sl_confirm_low_mark skips.
    std::fill(record.begin(), record.end(), std::uint8_t{0});
    // The size check keeps this from running down into the records. With low at 150, parts of 30
    // and 20 bytes land at 120 and 100.
    std::uint32_t at = space.low;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        at -= static_cast<std::uint32_t>(parts[i].bytes.size());
        zel::put_bytes(confirm, at, parts[i].bytes);
        if (parts[i].place != SL_PART_NO_PLACE) zel::put_le32(record, parts[i].place, at);
        if (i < offsets.size()) offsets[i] = at;
    }
    zel::put_le32(block, CB_CONFIRM_COUNT, *count + 1);
    return record;
}

bool sl_confirm_take_back(zel::bytes_mut block, zel::bytes_mut confirm) {
    auto code = zel::get_le32(block, CB_COMMAND);
    auto count = zel::get_le32(block, CB_CONFIRM_COUNT);
    if (!code || !count || *count == 0) return false;
    const sl_confirm_layout* layout = sl_confirm_layout_for(*code);
    if (!layout) return false;
    sl_confirm_space space = sl_confirm_free(block, confirm);
    if (!space.ok) return false;
    // The last record's parts lie between the two marks: with marks 150 and 100, bytes 100 to 149
    // are cleared. Both marks are taken before the wipe, which erases the offsets they depend on.
    const std::uint32_t before = sl_confirm_low_mark(*layout, confirm, *count - 1);
    const std::uint32_t last = space.records_end - layout->record_size;
    std::fill(confirm.begin() + last, confirm.begin() + space.records_end, std::uint8_t{0});
    if (before > space.low) std::fill(confirm.begin() + space.low, confirm.begin() + before, std::uint8_t{0});
    zel::put_le32(block, CB_CONFIRM_COUNT, *count - 1);
    return true;
}

// A destination that is too short is left untouched.
bool sl_time_stamp(zel::bytes_mut dest) {
    if (dest.size() < DMI_DATE_SIZE) return false;
    const dmi_date d = dmi_date_now();
    std::memcpy(dest.data(), d.data(), DMI_DATE_SIZE);
    return true;
}
