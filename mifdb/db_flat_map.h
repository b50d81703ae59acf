// A hash map in one array (open addressing, linear probing) for the library's
// in-memory lookup index. The index is consulted on every creating and finding
// operation; a node-based map costs an allocation per entry and a pointer chase
// per lookup, this one neither.
//
// Invariants: the capacity is a power of two (or 0) and at most half of it is in
// use; every key sits in its home slot or after it with no free slot between
// (removal moves later entries back, so no lookup ever stops short).
// Pointers to values stay valid until the next insertion, removal or clear.
//
// Lookups come in runs on the same few keys (the attributes of one group, the
// cells of one row and of one key column), so the slots of the last two keys found
// are tried first: they are in the processor's cache, a probe of the big array
// mostly is not. A remembered slot is only a guess, checked against the key.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

template <class K, class V, class Hash>
class db_flat_map {
public:
    V* find(const K& key) {
        if (size_ == 0) return nullptr;
        for (std::size_t r : recent_)
            if (r < slots_.size() && slots_[r].used && slots_[r].key == key) return &slots_[r].value;
        for (std::size_t i = home(key);; i = next(i)) {
            Slot& s = slots_[i];
            if (!s.used) return nullptr;
            if (s.key == key) {
                recent_[1] = recent_[0];
                recent_[0] = i;
                return &s.value;
            }
        }
    }

    // The value of `key`, inserted value-initialised when missing.
    V& operator[](const K& key) {
        if ((size_ + 1) * 2 > slots_.size()) grow();
        std::size_t i = home(key);
        for (; slots_[i].used; i = next(i))
            if (slots_[i].key == key) return slots_[i].value;
        Slot& s = slots_[i];
        s.used = true;
        s.key = key;
        s.value = V{};
        ++size_;
        return s.value;
    }

    void erase(const K& key) {
        if (size_ == 0) return;
        std::size_t i = home(key);
        for (;; i = next(i)) {
            if (!slots_[i].used) return;
            if (slots_[i].key == key) break;
        }
        // Backward shift: an entry after the hole moves into it when its home slot
        // does not lie between the hole and itself.
        std::size_t hole = i;
        for (std::size_t j = next(i); slots_[j].used; j = next(j)) {
            const std::size_t h = home(slots_[j].key);
            if (((j - h) & mask()) >= ((j - hole) & mask())) {
                slots_[hole] = std::move(slots_[j]);
                hole = j;
            }
        }
        slots_[hole].used = false;
        --size_;
    }

    void clear() {
        slots_.clear();
        size_ = 0;
    }

    // Empties the map and gives its array back to the allocator.
    void release() {
        storage().swap(slots_);
        size_ = 0;
    }

    // Asks the processor to load the slot where `key` would start its probe, for a
    // lookup or an insertion that will follow shortly.
    void prefetch(const K& key) const {
        if (!slots_.empty()) __builtin_prefetch(&slots_[home(key)]);
    }

    std::size_t size() const { return size_; }

    struct Slot;
    using storage = std::vector<Slot>;

    // Empty slots for `n` entries, made apart from any map (zeroing a large array
    // takes its time: a caller can do it before it takes its lock).
    static storage make_storage(std::size_t n) { return storage(capacity_for(n, 64)); }

    // Room for `n` entries without a rehash on the way (a rehash moves every entry
    // at once: a creator that knows it will add many pays for it up front). `spare`
    // is taken as the new array when it is large enough.
    void reserve(std::size_t n, storage* spare = nullptr) {
        const std::size_t want = capacity_for(n, slots_.empty() ? 64 : slots_.size());
        if (want <= slots_.size()) return;
        if (spare && spare->size() >= want) {
            adopt(std::move(*spare));
            return;
        }
        rehash(want);
    }

    struct Slot {
        K key{};
        V value{};
        bool used = false;
    };

private:
    static std::size_t capacity_for(std::size_t n, std::size_t from) {
        std::size_t c = from;
        while (n * 2 > c) c *= 2;
        return c;
    }

    std::size_t mask() const { return slots_.size() - 1; }
    std::size_t home(const K& key) const { return Hash{}(key) & mask(); }
    std::size_t next(std::size_t i) const { return (i + 1) & mask(); }

    void grow() { rehash(slots_.empty() ? 64 : slots_.size() * 2); }

    void rehash(std::size_t capacity) { adopt(storage(capacity)); }

    // `fresh`: empty slots, a power of two of them, more than twice the entries.
    void adopt(storage&& fresh) {
        std::vector<Slot> old = std::move(slots_);
        slots_ = std::move(fresh);
        size_ = 0;
        for (Slot& s : old)
            if (s.used) (*this)[s.key] = std::move(s.value);
    }

    std::vector<Slot> slots_;
    std::size_t size_ = 0;
    std::size_t recent_[2] = {0, 0};
};

// Spreads 64-bit keys whose low bits carry little (page and offset packed).
struct db_flat_hash64 {
    std::size_t operator()(std::uint64_t k) const noexcept {
        k ^= k >> 33;
        k *= 0xff51afd7ed558ccdull;
        k ^= k >> 33;
        return static_cast<std::size_t>(k);
    }
};
