// Objects of the service live in sl_alloc blocks too: sl_new constructs one in
// a zero-filled block, sl_delete destroys it and releases the block.
#pragma once

#include <new>
#include <utility>

#include "base/sl_alloc.h"

template <class T, class... A>
T* sl_new(A&&... args) {
    void* mem = sl_alloc(sizeof(T));
    if (!mem) return nullptr;
    return new (mem) T(std::forward<A>(args)...);
}

template <class T>
void sl_delete(T* p) {
    if (!p) return;
    p->~T();
    sl_free(p);
}
