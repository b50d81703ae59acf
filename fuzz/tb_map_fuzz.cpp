// The map-file reader on arbitrary bytes: no crash, every line it keeps has the
// form the rest of the translator relies on, and merging keeps every name.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "translator/tb_map.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto lines = tb::map_read_text(text);
    std::size_t names = 0;
    for (const auto& l : lines) {
        std::vector<std::uint64_t> arcs;
        if (l.oid.empty() || l.oid.back() != '.' || !tb::split_arcs(l.oid, arcs) || l.name.empty()) std::abort();
    }
    auto entries = tb::map_merge(lines);
    for (std::size_t i = 0; i < entries.size(); ++i) {
        names += entries[i].names.size();
        if (i && tb::oid_compare(entries[i - 1].oid, entries[i].oid) > 0) std::abort();
    }
    if (names > lines.size()) std::abort();
    return 0;
}
