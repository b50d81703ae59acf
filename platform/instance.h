// Single-instance lock: a named abstract socket that only one process can bind.
// The kernel releases it when the holder ends, however it ends.
#pragma once

#include <string_view>

#include "platform/unique_fd.h"

struct os_instance_lock {
    unique_fd sock;
    bool held() const noexcept { return sock.valid(); }
};

// Takes the lock "zel/i/<name>". OS_E_EXISTS when another holder has it.
int os_instance_acquire(std::string_view name, os_instance_lock& out);
void os_instance_release(os_instance_lock& lock);
