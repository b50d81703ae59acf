#include "mifc/mif_model.h"

#include <algorithm>

mif_model& mif_the_model() {
    static mif_model* model = new mif_model();  // never destroyed: outlives every install
    return *model;
}

void mif_model_reset() {
    mif_model fresh;
    std::swap(mif_the_model(), fresh);  // the old contents go with `fresh`
}

const mif_group* mif_group_by_id(const mif_model& m, std::uint32_t id) {
    if (id == 0) return nullptr;
    for (const auto& g : m.groups)
        if (g.id == id) return &g;
    return nullptr;
}

const mif_attribute* mif_attribute_by_id(const mif_group& g, std::uint32_t id) {
    for (const auto& a : g.attributes)
        if (a.id == id) return &a;
    return nullptr;
}

mif_vec<const mif_attribute*> mif_sorted_attributes(const mif_model& m, const mif_group& g) {
    mif_vec<const mif_attribute*> out;
    const mif_group* t = (g.tmpl >= 0 && static_cast<std::size_t>(g.tmpl) < m.groups.size())
                             ? &m.groups[static_cast<std::size_t>(g.tmpl)]
                             : &g;
    out.reserve(t->attributes.size());
    for (const auto& a : t->attributes) out.push_back(&a);
    auto by_id = [](const mif_attribute* a, const mif_attribute* b) { return a->id < b->id; };
    // Most groups declare their attributes in ID order already: no sort, and none of
    // the buffer a stable sort would take.
    if (!std::is_sorted(out.begin(), out.end(), by_id)) std::stable_sort(out.begin(), out.end(), by_id);
    return out;
}

std::uint32_t mif_fixed_size(std::uint32_t type) {
    switch (type) {
    case MIF_DT_COUNTER64:
    case MIF_DT_INTEGER64: return 8;
    case MIF_DT_DATE: return 28;
    default: return 4;
    }
}
