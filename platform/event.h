// Events: eventfd with manual or automatic reset, and the named event.
//
// An event is a descriptor and travels to other processes attached to a
// message. The reset mode belongs to the waiter: a process that only sets an
// event it received (ev_set on the raw descriptor) need not know it.
#pragma once

#include <unistd.h>

#include <string>
#include <string_view>

#include "platform/unique_fd.h"

struct ev_event {
    unique_fd fd;
    bool manual_reset = false;
};

// Creates an event, set or not.
int ev_create(bool manual_reset, bool initially_set, ev_event& out);

// Wraps a descriptor received from another process.
ev_event ev_adopt(unique_fd fd, bool manual_reset);

// Sets the event (any eventfd). Setting a set event changes nothing.
int ev_set(int fd);
// Resets the event (any eventfd).
int ev_reset(int fd);

// Waits until the event is set: OS_OK, or OS_E_TIMEOUT after `timeout_ms`
// (-1 waits without limit). An automatic-reset event is reset by the wait
// that sees it set, so one set releases exactly one waiter.
int ev_wait(const ev_event& ev, int timeout_ms);

// ---- The named event ----
//
// A manual-reset event that other processes find by name (for example
// "ZEL-DMI-SL-DI"): the owner binds a datagram socket "<runtime dir>/e@<name>";
// setting it is sending it a datagram, waiting is polling it, resetting is
// draining it. The socket's name goes with the event.

struct ev_named {
    unique_fd sock;
    std::string name;
    std::string endpoint;   // the socket's path
    ev_named() = default;
    ev_named(ev_named&&) noexcept = default;
    ev_named& operator=(ev_named&&) noexcept = default;
    ~ev_named() {
        if (sock && !endpoint.empty()) ::unlink(endpoint.c_str());
    }
};

// Creates the named event, unset, in the runtime directory. OS_E_EXISTS when
// another owner holds the name.
int ev_named_create(std::string_view name, ev_named& out);
// Sets the event of that name (from any process). OS_E_NOT_FOUND when nobody owns it.
int ev_named_set(std::string_view name);
int ev_named_reset(ev_named& ev);
int ev_named_wait(const ev_named& ev, int timeout_ms);
