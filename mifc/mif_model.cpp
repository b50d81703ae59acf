#include "mifc/mif_model.h"

#include <algorithm>
#include <cstring>

#if defined(__has_feature)
#if __has_feature(address_sanitizer) && !defined(__SANITIZE_ADDRESS__)
#define __SANITIZE_ADDRESS__ 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

namespace {

// Under AddressSanitizer a shared block is poisoned but for the blocks handed out,
// with a gap after each and a block handed back poisoned again: overflows and uses
// after release are reported as they would be for blocks of their own.
#if defined(__SANITIZE_ADDRESS__)
constexpr std::size_t kGap = 16;
void poison(void* p, std::size_t n) { ASAN_POISON_MEMORY_REGION(p, n); }
void unpoison(void* p, std::size_t n) { ASAN_UNPOISON_MEMORY_REGION(p, n); }
#else
constexpr std::size_t kGap = 0;
void poison(void*, std::size_t) {}
void unpoison(void*, std::size_t) {}
#endif

// Shared blocks, each with the link to the one taken before it in its first 16 bytes.
constexpr std::size_t kChunk = 64 * 1024;
constexpr std::size_t kChunkHeader = 16;
struct chunk_state {
    void* last = nullptr;  // newest block, the head of the list
    std::uint8_t* next = nullptr;
    std::size_t left = 0;
};
chunk_state g_chunks;

}  // namespace

void* mif_model_alloc(std::size_t bytes) {
    if (bytes > MIF_MODEL_LARGE) return sl_alloc(bytes);
    const std::size_t size = bytes == 0 ? 16 : (bytes + 15) & ~static_cast<std::size_t>(15);
    const std::size_t take = size + kGap;
    if (take > g_chunks.left) {
        void* c = sl_alloc(kChunk);  // zero-filled
        if (!c) return nullptr;
        std::memcpy(c, &g_chunks.last, sizeof g_chunks.last);
        poison(c, kChunk);
        g_chunks.last = c;
        g_chunks.next = static_cast<std::uint8_t*>(c) + kChunkHeader;
        g_chunks.left = kChunk - kChunkHeader;
    }
    void* p = g_chunks.next;
    g_chunks.next += take;
    g_chunks.left -= take;
    unpoison(p, bytes);
    return p;
}

void mif_model_free(void* block, std::size_t bytes) {
    if (bytes > MIF_MODEL_LARGE) {
        sl_free(block);
        return;
    }
    // A small block goes back with its shared block, at the next reset.
    if (block) poison(block, bytes);
}

void mif_model_release() {
    for (void* c = g_chunks.last; c;) {
        unpoison(c, kChunk);
        void* before = nullptr;
        std::memcpy(&before, c, sizeof before);
        sl_free(c);  // zero-filled again on release
        c = before;
    }
    g_chunks = chunk_state{};
}

mif_model& mif_the_model() {
    static mif_model* model = new mif_model();  // never destroyed: outlives every install
    return *model;
}

void mif_model_reset() {
    {
        mif_model fresh;
        std::swap(mif_the_model(), fresh);  // the old contents go with `fresh`
    }
    mif_model_release();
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
