// The runtime directory: where a service keeps its endpoints (window, named
// event, the receiving endpoints of its clients' threads), its instance lock
// and its status file.
//
//   $ZEL_RUNTIME_DIR, else the first entry of $RUNTIME_DIRECTORY, else /run/zel
//
//   DIR/                 mode 0750 when the service creates it (group: the
//                        admin group); an administrator may open it wider
//     kavel.lock         the instance lock (flock), with the holder's pid
//     w@<class>@<title>  a window (socket, 0666: the directory decides who reaches it)
//     e@<name>           a named event (socket, 0666)
//     q/                 mode 3733 (setgid: sockets take the service's group;
//                        sticky: nobody removes another's socket; not listable)
//       <pid>.<tid>      a thread's queue (socket, 0620: its owner, the service
//                        and root)
//
// Only the service that holds the lock clears sockets, and only sockets that
// nobody listens on.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "platform/unique_fd.h"

std::string os_runtime_dir();
// DIR/q: where the threads' queues are bound while a service has made it.
std::string os_runtime_queue_dir();

// A service's hold on its runtime directory: the instance lock.
struct os_runtime_claim {
    unique_fd lock;
    std::string dir;
    bool held() const noexcept { return lock.valid(); }
};

// Claims `dir` for the service `name` (lock file DIR/<name>.lock):
//   - creates it when missing (mode 0750, group `group` when it is not -1),
//   - refuses a directory that is a link, belongs to another user or that
//     group or others may write (OS_E_ACCESS),
//   - takes the instance lock without waiting (OS_E_EXISTS, with the
//     holder's pid in *holder when known),
//   - then removes the windows and events that a dead holder left, the queue
//     sockets nobody listens on, and makes DIR/q.
int os_runtime_claim_dir(const std::string& dir, std::string_view name, gid_t group, os_runtime_claim& out,
                         pid_t* holder = nullptr);
inline constexpr gid_t OS_NO_GROUP = static_cast<gid_t>(-1);
