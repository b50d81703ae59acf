// The lock of a database file while a process has it open.
//
// A service holds the lock of DIR/sldb.dmi exclusively for as long as it has
// the database open; an offline writer takes it the same way and so refuses
// to write under a running service, and a reader shares it. The lock is an
// flock on DIR/sldb.dmi.lock, a file of its own: the database file may be
// created anew or replaced while the lock must stay, and a reader that may not
// write the directory can still open an existing lock file to share it. The
// kernel lets go of the lock when its holder ends, however it ends.
#pragma once

#include <string>

#include "platform/unique_fd.h"

enum db_lock_mode { DB_LOCK_SHARED, DB_LOCK_EXCLUSIVE };

enum db_lock_result {
    DB_LOCK_TAKEN = 0,     // held in the mode asked for
    DB_LOCK_NONE = 1,      // shared only: there is no lock file, so no process holds one
    DB_LOCK_BUSY = 2,      // another process holds it in a mode that excludes this one
    DB_LOCK_CANNOT = 3,    // the lock file cannot be opened or created (errno kept)
};

struct db_file_lock {
    unique_fd fd;
    bool held() const noexcept { return fd.valid(); }
};

// The lock file of the database in `directory` (as db_open names it).
std::string db_lock_path(const char* directory);

// Takes the lock without waiting.
db_lock_result db_lock_take(const char* directory, db_lock_mode mode, db_file_lock& out);
