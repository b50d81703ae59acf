/*
 * Locks a file beside the database with flock, without waiting, and moves its descriptor to the
 * caller to hold.
 */
#include "mifdb/db_lock.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>

#include "mifdb/mifdb.h"

std::string db_lock_path(const char* directory) {
    std::string p = directory && *directory ? directory : "";
    // Null or empty gives a relative path; "db" and "db/" give the same one.
    if (!p.empty() && p.back() != '/') p += '/';
    return p + DB_FILE_NAME + ".lock";
}

db_lock_result db_lock_take(const char* directory, db_lock_mode mode, db_file_lock& out) {
    const std::string path = db_lock_path(directory);
    const bool exclusive = mode == DB_LOCK_EXCLUSIVE;
    // O_NOFOLLOW: a link planted in the directory cannot make a writer create
    // or lock another file.
    unique_fd fd(exclusive ? ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644)
                           : ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    // With O_CREAT, ENOENT means a missing directory, so a writer gets DB_LOCK_CANNOT.
    if (!fd) return !exclusive && errno == ENOENT ? DB_LOCK_NONE : DB_LOCK_CANNOT;
    int rc;
    do {
        rc = ::flock(fd.get(), (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) return errno == EWOULDBLOCK ? DB_LOCK_BUSY : DB_LOCK_CANNOT;
    // Reached only on success; a failure leaves out unchanged.
    out.fd = std::move(fd);
    return DB_LOCK_TAKEN;
}
