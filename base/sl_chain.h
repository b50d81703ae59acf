// sl_chain: a singly linked list threaded through a pointer member of its
// records (intrusive: the list owns no memory and copies nothing). The
// service's lists of clients, sections, registrations, pending commands and
// instrumentation entries are chains; whoever guards the list guards the
// chain (the service lock for all of them).
//
// Invariants: the chain is null-terminated and holds each record once. A
// record taken out keeps its link pointer as it was, so a walk that saved the
// next record before taking the current one out goes on unharmed.
#pragma once

#include <cstddef>

template <class T, T* T::*Link = &T::next>
class sl_chain {
public:
    T* head() const { return head_; }
    bool empty() const { return head_ == nullptr; }

    void push_front(T* x) {
        x->*Link = head_;
        head_ = x;
    }
    void push_back(T* x) {
        T** pp = &head_;
        while (*pp) pp = &((*pp)->*Link);
        x->*Link = nullptr;
        *pp = x;
    }
    // Takes `x` out; false when it is not in the chain.
    bool unlink(T* x) {
        for (T** pp = &head_; *pp; pp = &((*pp)->*Link)) {
            if (*pp == x) {
                *pp = x->*Link;
                return true;
            }
        }
        return false;
    }
    // Takes the first record out and returns it; null when empty.
    T* pop_front() {
        T* x = head_;
        if (x) head_ = x->*Link;
        return x;
    }

    // The first record for which pred(record) holds, or null.
    template <class Pred>
    T* find(Pred pred) const {
        for (T* x = head_; x; x = x->*Link)
            if (pred(x)) return x;
        return nullptr;
    }
    bool contains(const T* x) const {
        return find([x](const T* y) { return y == x; }) != nullptr;
    }
    // Calls fn(record) for every record in order; fn may take the current
    // record out (and free it): the next one is known before the call.
    template <class Fn>
    void each(Fn fn) const {
        for (T* x = head_; x;) {
            T* next = x->*Link;
            fn(x);
            x = next;
        }
    }
    // Takes out every record for which pred holds and hands it to gone.
    template <class Pred, class Gone>
    void remove_if(Pred pred, Gone gone) {
        for (T** pp = &head_; *pp;) {
            T* x = *pp;
            if (pred(x)) {
                *pp = x->*Link;
                gone(x);
            } else {
                pp = &(x->*Link);
            }
        }
    }
    template <class Pred>
    std::size_t count_if(Pred pred) const {
        std::size_t n = 0;
        for (T* x = head_; x; x = x->*Link) n += pred(x) ? 1 : 0;
        return n;
    }
    std::size_t size() const {
        return count_if([](const T*) { return true; });
    }

private:
    T* head_ = nullptr;
};
