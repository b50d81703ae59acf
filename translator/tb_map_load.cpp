// Building the map from the map file and the service layer's listings, and
// keeping it current when components come and go.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "platform/registry.h"
#include "translator/tb_state.h"

namespace tb {

// Builds the global map by joining the component names in the map file with the ids and groups the
// service layer lists, and updates it as components come and go. map_load reads and merges the
// file, lists the components once, and asks for groups only where an entry names the component.
// Each listing sends a first command, then next commands carrying the last id received. Attribute
// ids are left out of the load; node_attributes fetches them on demand and keeps them in the node.
// No lock is taken here, so callers must already hold the one guarding the map.
std::string map_file_path() {
    std::string dmi;
    if (reg_get_string(PARAMETERS_KEY, "DMIPATH", dmi) != 0 || dmi.empty()) {
        const char* env = std::getenv("DMIPATH");
        if (!env || !*env) return "";
        dmi = env;
    }
    if (dmi.size() > 128) dmi.resize(128);
    if (::chdir(dmi.c_str()) != 0) { /* the file below is still tried */ }
    // The text cannot be empty here, as both sources were checked, so back() is valid.
    if (dmi.back() != '/') dmi.push_back('/');
    return dmi + "agent/torbin.map";
}

std::vector<tb_map_line> map_read_file(const std::string& path) {
    std::vector<tb_map_line> lines;
    if (path.empty()) return lines;
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return lines;
    std::string piece;
    piece.reserve(MAP_LINE_MAX);
    int ch = 0;
    // A full piece or a line end leaves ch at a real character, so reading goes on. After a final
    // line end one more pass meets the end of the file with an empty piece, which the test below
    // drops.
    while (ch != EOF) {
        piece.clear();
        while (piece.size() < MAP_LINE_MAX && (ch = std::getc(f)) != EOF) {
            piece.push_back(static_cast<char>(ch));
            if (ch == '\n') break;
        }
        tb_map_line l;
        if (!piece.empty() && map_read_piece(piece, l)) lines.push_back(std::move(l));
    }
    std::fclose(f);
    return lines;
}

namespace {

struct component_info {
    std::uint32_t id;
    std::string name;
};

// Every component, by CMD_LIST_NEXT_COMPONENT from 0 until 258.
int list_components(std::vector<component_info>& out) {
    std::uint32_t from = 0;
    for (std::uint32_t code = CMD_LIST_FIRST_COMPONENT;; code = CMD_LIST_NEXT_COMPONENT) {
        tb_answer a;
        if (int rc = family_request(make_list_command(code, from, 0, 0), F_LIST_COMPONENT, a)) return rc;
        // This status is the normal end of the listing, also when there is no component at all.
        if (a.status() == SL_COMPONENT_NOT_FOUND) return 0;
        if (a.status() != SL_OK && a.status() != SL_MORE_DATA) return 756;
        const std::uint32_t n = a.count();
        for (std::uint32_t i = 0; i < n; ++i) {
            std::size_t r = std::size_t{CREC_RECORD_SIZE} * i;
            // The count comes from the answer, so each record is checked against the confirm area
            // before it is read.
            if (!zel::fits(a.confirm().size(), r, CREC_RECORD_SIZE)) return 756;
            // An unreadable name becomes empty and then matches no entry, because map_parse_line
            // rejects empty names.
            auto name = cs_read(a.confirm(), cb_get(a.confirm(), r + CREC_NAME));
            out.push_back({cb_get(a.confirm(), r + CREC_ID), std::string(name.value_or(""))});
        }
        // SL_OK means nothing is left to fetch. An empty answer must end the loop too, since the
        // next request continues from the last component received.
        if (n == 0 || a.status() == SL_OK) return 0;
        from = out.back().id;
    }
}

// The group nodes of one component.
int list_groups(std::uint32_t comp, std::vector<tb_group_node>& out) {
    std::uint32_t from = 0;
    for (std::uint32_t code = CMD_LIST_FIRST_GROUP;; code = CMD_LIST_NEXT_GROUP) {
        tb_answer a;
        if (int rc = family_request(make_list_command(code, comp, from, 0), F_LIST_GROUP, a)) return rc;
        if (a.status() == SL_GROUP_NOT_FOUND) return 0;
        if (a.status() != SL_OK && a.status() != SL_MORE_DATA) return 776;
        const std::uint32_t n = a.count();
        auto c = a.confirm();
        for (std::uint32_t i = 0; i < n; ++i) {
            std::size_t r = std::size_t{GREC_RECORD_SIZE} * i;
            if (!zel::fits(c.size(), r, GREC_RECORD_SIZE)) return 776;
            tb_group_node node;
            node.group = cb_get(c, r + GREC_ID);
            node.comp = comp;
            std::uint32_t keys = cb_get(c, r + GREC_KEY_COUNT), arr = cb_get(c, r + GREC_KEYS);
            for (std::uint32_t k = 0; k < keys; ++k) {
                // Keys lie in an array elsewhere in the confirm area, at the offset given by the
                // record, so each key entry needs its own bounds check.
                std::size_t e = std::size_t{arr} + std::size_t{KEY_ENTRY_SIZE} * k;
                if (!zel::fits(c.size(), e, KEY_ENTRY_SIZE)) return 776;
                node.keys.push_back({cb_get(c, e + KEY_ATTRIBUTE), cb_get(c, e + KEY_TYPE)});
            }
            from = node.group;
            out.push_back(std::move(node));
        }
        if (n == 0 || a.status() == SL_OK) return 0;
    }
}

// Appends the groups of `comp` to every entry naming it, once per naming.
int add_groups(std::uint32_t comp, std::string_view name) {
    std::vector<tb_group_node> groups;
    // A flag rather than a test for an empty list, so that a component without groups is not asked
    // for again at each entry naming it.
    bool listed = false;
    for (auto& e : map) {
        for (const auto& n : e.names) {
            if (n != name) continue;
            if (!listed) {
                // Listing comes before the first insertion, so a failure leaves every entry as it
                // was.
                if (int rc = list_groups(comp, groups)) return rc;
                listed = true;
            }
            // Nodes are copied and put at the end, which breaks the group order; callers have to
            // run map_sort_groups afterwards.
            e.groups.insert(e.groups.end(), groups.begin(), groups.end());
        }
    }
    return 0;
}

}  // namespace

int map_load() {
    map = map_merge(map_read_file(map_file_path()));
    // Without entries there is nothing to attach groups to, so the service layer is not asked.
    if (map.empty()) return 0;
    std::vector<component_info> comps;
    if (int rc = list_components(comps)) {
        map.clear();
        return rc;
    }
    for (const auto& c : comps) {
        if (int rc = add_groups(c.id, c.name)) {
            // Earlier components may already have added nodes; clearing avoids keeping a
            // half-filled map after an error.
            map.clear();
            return rc;
        }
    }
    for (auto& e : map) map_sort_groups(e);
    return 0;
}

void map_release() { map.clear(); }

int map_add_component(std::uint32_t comp, std::string_view name) {
    map_delete_component(comp);  // a re-used id must not keep stale nodes
    // If this fails, the component's former nodes are already gone, while those of other
    // components remain.
    int rc = add_groups(comp, name);
    for (auto& e : map) map_sort_groups(e);
    return rc;
}

// Entries and their names stay, so map_add_component can fill them again when the component
// returns.
void map_delete_component(std::uint32_t comp) {
    for (auto& e : map)
        std::erase_if(e.groups, [&](const tb_group_node& n) { return n.comp == comp; });
}

// Entries are in identifier order, so the lowest identifier wins when several hold the component.
std::string map_component_oid(std::uint32_t comp) {
    for (const auto& e : map)
        for (const auto& n : e.groups)
            if (n.comp == comp) return e.oid;
    return "";
}

// The result points into the node itself. It must not be used after the node is moved or erased,
// as map_sort_groups and map_delete_component may do.
int node_attributes(tb_group_node& n, const std::vector<std::uint32_t>*& out) {
    if (!n.attrs_known) {
        // Ids are gathered apart from the node, so an error leaves it marked as not listed and the
        // next call tries again.
        std::vector<std::uint32_t> ids;
        std::uint32_t from = 0;
        for (std::uint32_t code = CMD_LIST_FIRST_ATTRIBUTE;; code = CMD_LIST_NEXT_ATTRIBUTE) {
            tb_answer a;
            if (int rc = family_request(make_list_command(code, n.comp, n.group, from), F_LIST_ATTRIBUTE, a)) return rc;
            if (a.status() == SL_ATTRIBUTE_NOT_FOUND) break;
            if (a.status() != SL_OK && a.status() != SL_MORE_DATA) return 385;
            const std::uint32_t cnt = a.count();
            for (std::uint32_t i = 0; i < cnt; ++i) {
                std::size_t r = std::size_t{AREC_RECORD_SIZE} * i;
                if (!zel::fits(a.confirm().size(), r, AREC_RECORD_SIZE)) break;
                ids.push_back(cb_get(a.confirm(), r + AREC_ID));
            }
            if (cnt == 0 || a.status() == SL_OK) break;
            from = ids.back();
        }
        std::sort(ids.begin(), ids.end());
        n.attrs = std::move(ids);
        // An empty list is kept as well, so a group without attributes is asked for only once.
        n.attrs_known = true;
    }
    out = &n.attrs;
    return 0;
}

}  // namespace tb
