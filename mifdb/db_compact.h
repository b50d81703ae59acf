// Compaction: the database rewritten with the live records only.
//
// The format keeps no free list, so what deleted components held in the middle of
// the file stays unused. A compaction copies every record the slot table reaches,
// in the order they lie in the file, to the places the allocator would have given
// them with nothing deleted in between, and rewrites every link to the new places.
// Component ids, the slot and claim tables, the header (but the cursor) and every
// byte of every live record stay as they were: a client sees the same database.
//
// The new file is written beside the old one (sldb.dmi-compact, created
// exclusively, never through a link), synced, checked, and renamed over sldb.dmi;
// the directory is synced. The rename is the commit: a crash before it leaves the
// old file whole (the next open removes the left-over), after it the new one.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "mifdb/mifdb.h"

struct db_compact_stats {
    std::uint64_t bytes_before = 0;  // file length before
    std::uint64_t bytes_after = 0;   // file length after (= before when not rewritten)
    db_link cursor_before, cursor_after;
    std::uint64_t records = 0;       // records, strings and blocks kept
    std::uint32_t components = 0;
    bool rewritten = false;          // false: nothing to gain, the file is untouched
    std::string path;                // the database file (db_compact only)
};

// The compacted image of a whole database file `file` (every byte of it). DB_OK with
// the new file's bytes in *out; DB_DAMAGED with *problem naming the first thing that
// cannot be moved safely (a link outside the file, records that overlap, a record
// of the wrong kind, a reserved link that is set, records before the tables). Pure:
// touches no file and no state.
int db_compact_image(zel::bytes_view file, std::vector<std::uint8_t>* out, db_compact_stats* stats,
                     std::string* problem);

// Compacts the open read-write database (opened with db_open / db_open_checked from a
// directory) as described above; the caller holds the database (service lock, or
// the file lock offline). The database is committed first; afterwards it is open
// again on the new file, with the page cache and every lookup memo dropped and the
// claims as they were. When the image would not be smaller the file is left alone
// (stats->rewritten false). DB_OK; DB_NO_FILE without a writable database; DB_DAMAGED
// (*problem) when the records cannot be moved safely, or the new file fails its
// check (the old file stays); DB_FAULT when a write, sync or rename fails (the old
// file stays, and stays open) or the new file cannot be opened again.
int db_compact(db_compact_stats* stats, std::string* problem);

// How many compactions rewrote a file in this process (a caller that did not ask for
// one learns that one happened, e.g. to log it).
std::uint64_t db_compactions();
// The stats of the last compaction that rewrote a file.
db_compact_stats db_last_compaction();

// The name of the new file a compaction writes beside `db_path` (sldb.dmi-compact).
std::string db_compact_temp_path(const std::string& db_path);
