// The MIF compiler's one entry: compile a MIF file and, when it is clean enough,
// write the component it describes into the open MIF database.
//
// Callers hold the service lock: the compiler's model, token list and message
// state are process-wide, so one install runs at a time. The database must be
// open (db_open); the caller flushes it afterwards (db_flush).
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

// Compiles the MIF file at `path` and commits it. Returns MIF_INSTALLED with the
// new component's ID in *component_id (and MIF_EVENT_COMPONENT_ADDED in
// *event_kind), MIF_COMPILE_FAILED, or MIF_COMMIT_FAILED. On any failure nothing
// is left in the database and *component_id is 0. Either out pointer may be null.
int mif_install(const char* path, const mif_sink* sink, std::uint32_t* component_id,
                int* event_kind = nullptr);

// The same for MIF text already in memory (the bytes are read in place and must
// stay valid during the call).
int mif_install_memory(const void* data, std::size_t size, const mif_sink* sink,
                       std::uint32_t* component_id, int* event_kind = nullptr);

// Compiles without writing anything (offline checking): MIF_INSTALLED when the
// file could be installed (nothing worse than a warning), MIF_COMPILE_FAILED
// otherwise. Needs no database.
int mif_compile(const char* path, const mif_sink* sink);
