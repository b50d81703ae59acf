// The MIF compiler's one entry: compile a MIF file and, when it is clean enough,
// write the component it describes into the open MIF database.
//
// The compiler's model, token list and message state are process-wide: every
// entry below takes the compiler's own lock for its whole run, so one compile
// runs at a time and a second caller waits. The database must be open (db_open);
// the caller flushes it afterwards (db_flush). Lock order: the compiler's lock
// first, then the caller's lock over the database (mif_db_lock), never the other
// way round.
#pragma once

#include <cstddef>
#include <cstdint>

// Result codes of mif_install.
inline constexpr int MIF_INSTALLED = 0;         // component written
inline constexpr int MIF_COMPILE_FAILED = 527;  // file unreadable, or an ERROR/FATAL message
inline constexpr int MIF_COMMIT_FAILED = 272;   // compile passed, the database refused it

// Event kind handed back on success: the caller announces a component-added notice.
inline constexpr int MIF_EVENT_COMPONENT_ADDED = 2;

// One compiler message as it is issued: its code (the thousands digit is the
// severity class), the position it is about, and the catalogue text with that
// position filled in.
struct mif_message {
    std::uint16_t code;
    int line;
    int column;
    const char* text;  // valid only during the call
};

// Where messages go: a function and its context. A null sink (or a null `fn`)
// drops the texts; the install still counts their severity.
struct mif_sink {
    void (*fn)(void* context, const mif_message& message) = nullptr;
    void* context = nullptr;
};

// The caller's lock over the database, for an install that reads and compiles
// without it and holds it only while it writes: `take` before the commit's
// first step, `give` after its last, and the two in turn between steps of about
// MIF_COMMIT_STEP_MS. While the lock is given up, others may read the database
// and write values in place, but must not allocate or free space or ids (the
// caller keeps such commands waiting until mif_install_stepped returns).
struct mif_db_lock {
    void (*take)(void* context) = nullptr;
    void (*give)(void* context) = nullptr;
    void* context = nullptr;
};
inline constexpr int MIF_COMMIT_STEP_MS = 5;

// Compiles the MIF file at `path` and commits it. Returns MIF_INSTALLED with the
// new component's ID in *component_id (and MIF_EVENT_COMPONENT_ADDED in
// *event_kind), MIF_COMPILE_FAILED, or MIF_COMMIT_FAILED. On any failure nothing
// is left in the database and *component_id is 0. Either out pointer may be null.
int mif_install(const char* path, const mif_sink* sink, std::uint32_t* component_id,
                int* event_kind = nullptr);

// The same, compiling without the caller's lock and committing in steps under
// it (see mif_db_lock); the caller does not hold `lock` when it calls. The sink
// is called with or without the lock held.
int mif_install_stepped(const char* path, const mif_sink* sink, const mif_db_lock* lock,
                        std::uint32_t* component_id, int* event_kind = nullptr);

// The same for MIF text already in memory (the bytes are read in place and must
// stay valid during the call).
int mif_install_memory(const void* data, std::size_t size, const mif_sink* sink,
                       std::uint32_t* component_id, int* event_kind = nullptr, const mif_db_lock* lock = nullptr);

// Compiles without writing anything (offline checking): MIF_INSTALLED when the
// file could be installed (nothing worse than a warning), MIF_COMPILE_FAILED
// otherwise. Needs no database.
int mif_compile(const char* path, const mif_sink* sink);
