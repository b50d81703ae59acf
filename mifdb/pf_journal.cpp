// The rollback journal beside a paged file, and the syncs that make a flush durable.
//
// The file format has no room for a log, so the journal is a file of its own next to
// the database (`sldb.dmi-journal`). Between two flushes (the commit points: every
// acknowledged set, install and delete ends with one) the page layer writes pages
// of the file whenever the cache evicts them. Before a page that existed at the last
// commit is overwritten for the first time, its committed content goes into the
// journal, and the journal reaches the disk before the page does. A flush writes
// every dirty page, syncs the file and then empties the journal (synced too): that
// empty journal is the commit. A crash at any moment before it leaves a journal
// that names the file's length at the last commit and holds the old content of
// every page changed since; opening rolls it back (pages put back, the file cut to
// that length), so what the file shows is exactly the last commit.
//
// Journal layout (little-endian):
//   header  0  "ZELJRNL1"   8  page size (512)   12  nonce   16  committed length (u64)
//           24 checksum of bytes 0..23            28  zero                (32 bytes)
//   record  0  page number   4  512 bytes of the page   516  checksum     (520 bytes)
// A record's checksum covers the nonce, the page number and the bytes, so a record
// torn by a power cut (or left from an older journal) ends the journal there; the
// pages it would have named were never overwritten in the file, because the file is
// written only after the journal is synced.
//
//     commit point ──(first write-back of an old page)──> journal non-empty
//          ^                                                     │
//          └──────────(flush: pages, sync file, empty journal)───┘
//     crash while non-empty: the next open rolls the journal back.
//
// Pages named exempt (the claim table: its words belong to no record, and every
// read-write open resets them) are never journaled and never make a commit need the
// journal: a set that also claims its component still commits with one write.
//
// A failed commit (a write of its pages, a sync, the emptying of the journal) breaks
// the journal: after a failed sync nobody can say what the file holds (the system
// may have dropped the pages it could not write, and reports that only once), and
// after a failed write the cache still holds changes the caller was told are lost.
// From then on no page of the file is written and every commit fails, until the
// file is closed (db_roll_back drops the cache first) and opened again, which rolls
// the journal back to the last commit that did succeed. A later commit can never
// write, or report success for, changes a failed one covered.
//
// A commit of one page writes it without a journal, but keeps the page's committed
// bytes in memory until the commit has ended: when it fails, closing the file puts
// them into the journal, so the next open restores that page too.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bitset>
#include <condition_variable>
#include <mutex>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "mifdb/mifdb_internal.h"

namespace {

constexpr char kMagic[8] = {'Z', 'E', 'L', 'J', 'R', 'N', 'L', '1'};
constexpr std::uint32_t kHeaderSize = 32;
constexpr std::uint32_t kRecordSize = 4 + PF_PAGE_SIZE + 4;

struct Journal {
    pf_handle h = 0;              // the file it guards (0: none)
    int fd = -1;                  // the journal, opened on first use
    std::string path;
    std::uint64_t committed = 0;  // the file's length at the last commit
    std::uint64_t live_pages = 0; // pages up to the committed cursor: all that holds records
    std::uint64_t size = 0;       // bytes in the journal (0: nothing to roll back)
    std::uint32_t nonce = 0;
    bool single_write = false;    // this flush writes one page whole: no journal needed
    bool broken = false;          // a commit failed: no page is written, every later commit fails
    std::string failure;          // what failed first (for the service's log)
    // The committed bytes of the page a single-page commit overwrites (see above).
    bool single_saved = false;
    std::uint32_t single_page = 0;
    std::uint8_t single_old[PF_PAGE_SIZE] = {};
    std::bitset<PF_MAX_PAGES> saved;   // pages whose committed content is in the journal
    std::bitset<PF_MAX_PAGES> exempt;  // pages never journaled (pf_journal_exempt)
};
Journal g_journal;

bool g_sync = true;
std::atomic<int> g_sync_fault_after{-1};  // pf_inject_sync_fault
// Counted also by a commit's second half, which runs beside other threads.
struct SyncCounters {
    std::atomic<std::uint64_t> syncs{0}, journal_writes{0}, rollbacks{0};
};
SyncCounters g_sync_stats;

// A commit between its two halves (pf_commit_write .. pf_commit_sync): writes of
// pages wait for its end.
std::mutex g_commit_mu;
std::condition_variable g_commit_cv;
bool g_committing = false;

std::uint32_t checksum(std::uint32_t seed, const std::uint8_t* p, std::size_t n) {
    std::uint32_t h = 2166136261u ^ seed;
    for (std::size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 16777619u;
    return h;
}

std::uint64_t file_length(int fd) {
    struct stat st;
    return ::fstat(fd, &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
}

// Pages at or beyond the cursor's page hold nothing the committed state reaches:
// overwriting them needs no journal (a rollback puts the cursor back before them,
// and the allocator zeroes what it hands out).
std::uint64_t live_pages_at(db_link cur, std::uint64_t length) {
    const std::uint64_t pages = (length + PF_PAGE_SIZE - 1) / PF_PAGE_SIZE;
    if (cur.offset > PF_PAGE_SIZE) return pages;
    const std::uint64_t end = std::uint64_t{cur.page} * PF_PAGE_SIZE + cur.offset;
    return std::min(pages, (end + PF_PAGE_SIZE - 1) / PF_PAGE_SIZE);
}
std::uint64_t live_pages_of(pf_handle h, std::uint64_t length) {
    db_link cur;
    if (pf_get_cursor(h, &cur) != DB_OK) return (length + PF_PAGE_SIZE - 1) / PF_PAGE_SIZE;
    return live_pages_at(cur, length);
}

std::string parent_of(const std::string& path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

void put64(std::uint8_t* p, std::uint64_t v) {
    zel::put_le32(zel::bytes_mut(p, 8), 0, static_cast<std::uint32_t>(v));
    zel::put_le32(zel::bytes_mut(p, 8), 4, static_cast<std::uint32_t>(v >> 32));
}

bool journal_open() {
    if (g_journal.fd >= 0) return true;
    // Never through a link: the journal is written before the database is.
    g_journal.fd = ::open(g_journal.path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, S_IRUSR | S_IWUSR);
    if (g_journal.fd < 0) return false;
    if (!pf_sync_directory(g_journal.path.c_str())) return false;
    return true;
}

}  // namespace

void pf_set_sync(bool on) { g_sync = on; }
bool pf_sync_enabled() { return g_sync; }
pf_sync_stats pf_sync_counters() {
    pf_sync_stats s;
    s.syncs = g_sync_stats.syncs.load();
    s.journal_writes = g_sync_stats.journal_writes.load();
    s.rollbacks = g_sync_stats.rollbacks.load();
    return s;
}

void pf_commit_started(bool on) {
    {
        std::lock_guard<std::mutex> lk(g_commit_mu);
        g_committing = on;
    }
    if (!on) g_commit_cv.notify_all();
}

void pf_commit_wait() {
    std::unique_lock<std::mutex> lk(g_commit_mu);
    g_commit_cv.wait(lk, [] { return !g_committing; });
}

void pf_inject_sync_fault(int syncs) { g_sync_fault_after = syncs; }

bool pf_sync_file(int fd) {
    if (!g_sync) return true;
    ++g_sync_stats.syncs;
    if (g_sync_fault_after >= 0 && g_sync_fault_after-- == 0) {
        errno = EIO;
        return false;
    }
    int r;
    do r = ::fdatasync(fd);
    while (r != 0 && errno == EINTR);
    return r == 0;
}

namespace {
void break_journal(const char* what) {
    const int err = errno;
    g_journal.broken = true;
    if (g_journal.failure.empty()) g_journal.failure = std::string(what) + ": " + std::strerror(err);
}

// A sync of the guarded file or its journal; a failure breaks the journal.
bool sync_guarded(int fd, const char* what) {
    if (pf_sync_file(fd)) return true;
    break_journal(what);
    return false;
}

// Appends a journal record for `page` to `out` (the header first when the journal
// is empty and `out` too); the page's bytes go to the returned place, and
// record_seal adds the checksum once they are there.
std::uint8_t* record_open(std::vector<std::uint8_t>& out, std::uint32_t page, std::size_t* at) {
    if (out.empty() && g_journal.size == 0) {
        out.resize(kHeaderSize);
        std::memcpy(out.data(), kMagic, 8);
        zel::put_le32(out, 8, PF_PAGE_SIZE);
        zel::put_le32(out, 12, g_journal.nonce);
        put64(out.data() + 16, g_journal.committed);
        zel::put_le32(out, 24, checksum(0, out.data(), 24));
    }
    *at = out.size();
    out.resize(*at + kRecordSize);
    zel::put_le32(out, *at, page);
    return out.data() + *at + 4;
}
void record_seal(std::vector<std::uint8_t>& out, std::size_t at) {
    std::uint8_t seed[4];
    zel::put_le32(zel::bytes_mut(seed, 4), 0, g_journal.nonce);
    zel::put_le32(out, at + 4 + PF_PAGE_SIZE, checksum(checksum(0, seed, 4), out.data() + at, 4 + PF_PAGE_SIZE));
}

// Writes the records in `out` at the end of the journal and syncs it.
bool journal_append(const std::vector<std::uint8_t>& out) {
    if (!journal_open()) return false;
    if (!pf_write_full(g_journal.fd, out.data(), out.size(), static_cast<off_t>(g_journal.size))) return false;
    // The old content must be on the disk before the page is overwritten.
    if (!sync_guarded(g_journal.fd, "a sync of the journal failed")) return false;
    g_journal.size += out.size();
    ++g_sync_stats.journal_writes;
    return true;
}

// A failed single-page commit: the page's committed bytes go into the journal, so
// that the next open puts them back (the file may hold the new bytes, or half of them).
void keep_single_page() {
    if (!g_journal.single_saved) return;
    std::vector<std::uint8_t> out;
    std::size_t at = 0;
    std::memcpy(record_open(out, g_journal.single_page, &at), g_journal.single_old, PF_PAGE_SIZE);
    record_seal(out, at);
    if (journal_append(out)) g_journal.single_saved = false;
}
}  // namespace

void pf_journal_break(pf_handle h, const char* what) {
    if (h && g_journal.h == h) break_journal(what);
}

bool pf_journal_broken(pf_handle h, std::string* what) {
    if (!h || g_journal.h != h || !g_journal.broken) return false;
    if (what) *what = g_journal.failure;
    return true;
}

bool pf_sync_directory(const char* path) {
    if (!g_sync) return true;
    int d = ::open(parent_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (d < 0) return false;
    ++g_sync_stats.syncs;
    const bool ok = ::fsync(d) == 0;
    ::close(d);
    return ok;
}

int pf_journal_attach(pf_handle h, const char* journal_path) {
    pf_journal_detach(g_journal.h);
    if (!h || !journal_path) return DB_NO_FILE;
    g_journal.h = h;
    g_journal.path = journal_path;
    g_journal.committed = file_length(h);
    g_journal.live_pages = live_pages_of(h, g_journal.committed);
    g_journal.nonce = static_cast<std::uint32_t>(std::time(nullptr)) ^ static_cast<std::uint32_t>(::getpid() << 16);
    return DB_OK;
}

void pf_journal_detach(pf_handle h) {
    if (!h || g_journal.h != h) return;
    if (g_journal.broken) keep_single_page();
    if (g_journal.fd >= 0) ::close(g_journal.fd);
    // An empty journal says nothing: it goes. One with records stays for the next open.
    if (g_journal.size == 0) ::unlink(g_journal.path.c_str());
    g_journal = Journal{};
}

bool pf_journal_active(pf_handle h) { return h && g_journal.h == h && g_journal.size > 0; }

void pf_journal_exempt(pf_handle h, std::uint32_t first, std::uint32_t count) {
    if (!h || g_journal.h != h) return;
    for (std::uint64_t p = first; p < std::uint64_t{first} + count && p < PF_MAX_PAGES; ++p) g_journal.exempt[p] = true;
}

bool pf_journal_guards(pf_handle h, std::uint32_t page) {
    return !(h && g_journal.h == h && page < PF_MAX_PAGES && g_journal.exempt[page]);
}

void pf_journal_single_write(pf_handle h, bool on) {
    if (h && g_journal.h == h) g_journal.single_write = on && g_journal.size == 0;
}

int pf_journal_before_write(pf_handle h, std::uint32_t first, std::uint32_t count,
                            std::span<const std::uint32_t> also) {
    if (!h || g_journal.h != h) return DB_OK;
    if (g_journal.broken) return DB_FAULT;
    const std::uint64_t committed_pages = g_journal.live_pages;
    auto needs = [&](std::uint32_t p) { return p < committed_pages && !g_journal.saved[p] && !g_journal.exempt[p]; };
    if (g_journal.single_write) {
        // No journal for the one page, but its committed bytes stay at hand until
        // the commit has ended (a failed one puts them into the journal).
        for (std::uint32_t p = first; p < first + count; ++p) {
            if (!needs(p) || g_journal.single_saved) continue;
            std::size_t got = 0;
            if (!pf_read_full(h, g_journal.single_old, PF_PAGE_SIZE, static_cast<off_t>(p) * PF_PAGE_SIZE, &got))
                return DB_FAULT;
            std::memset(g_journal.single_old + got, 0, PF_PAGE_SIZE - got);
            g_journal.single_page = p;
            g_journal.single_saved = true;
        }
        return DB_OK;
    }
    std::vector<std::uint32_t> wanted;
    for (std::uint32_t p = first; p < first + count; ++p)
        if (needs(p)) wanted.push_back(p);
    if (wanted.empty()) return DB_OK;
    // Pages that will be written later in this commit go in now too: one sync
    // instead of one per eviction.
    for (std::uint32_t p : also)
        if (needs(p) && (p < first || p >= first + count)) wanted.push_back(p);
    std::vector<std::uint8_t> out;
    for (std::uint32_t p : wanted) {
        std::size_t at = 0;
        std::uint8_t* bytes = record_open(out, p, &at);
        // Not yet saved since the last commit: the file still holds the committed bytes.
        std::size_t got = 0;
        if (!pf_read_full(h, bytes, PF_PAGE_SIZE, static_cast<off_t>(p) * PF_PAGE_SIZE, &got)) return DB_FAULT;
        record_seal(out, at);
    }
    if (!journal_append(out)) return DB_FAULT;
    for (std::uint32_t p : wanted) g_journal.saved[p] = true;
    return DB_OK;
}

int pf_journal_commit(const pf_commit& c) {
    const pf_handle h = c.h;
    const bool file_written = c.file_written;
    if (!h) return DB_NO_FILE;
    const bool guarded = g_journal.h == h;
    if (!guarded) return file_written && !pf_sync_file(h) ? DB_FAULT : DB_OK;
    g_journal.single_write = false;
    if (g_journal.broken) return DB_FAULT;
    if (file_written && !sync_guarded(h, "a sync of the file failed")) return DB_FAULT;
    if (g_journal.size > 0) {
        if (::ftruncate(g_journal.fd, 0) != 0) {
            break_journal("the journal could not be emptied");
            return DB_FAULT;
        }
        if (!sync_guarded(g_journal.fd, "a sync of the emptied journal failed")) return DB_FAULT;
        g_journal.size = 0;
        g_journal.saved.reset();
        ++g_journal.nonce;  // records of this journal never pass for the next one's
    }
    g_journal.single_saved = false;
    g_journal.committed = file_length(h);
    g_journal.live_pages = live_pages_at(c.cursor, g_journal.committed);
    return DB_OK;
}

int pf_journal_recover(const char* db_path, const char* journal_path, std::uint32_t* restored) {
    if (restored) *restored = 0;
    int j = ::open(journal_path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (j < 0) return errno == ENOENT ? DB_OK : DB_FAULT;
    struct stat st;
    if (::fstat(j, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(j);
        return DB_FAULT;
    }
    // No journal is longer than one record per page.
    const std::uint64_t most = kHeaderSize + std::uint64_t{PF_MAX_PAGES} * kRecordSize;
    std::vector<std::uint8_t> all(static_cast<std::size_t>(std::min<std::uint64_t>(static_cast<std::uint64_t>(st.st_size), most)));
    std::size_t got = 0;
    const bool read_ok = pf_read_full(j, all.data(), all.size(), 0, &got);
    ::close(j);
    if (!read_ok) return DB_FAULT;
    all.resize(got);
    const bool header_ok = all.size() >= kHeaderSize && std::memcmp(all.data(), kMagic, 8) == 0 &&
                           zel::get_le32(all, 8).value_or(0) == PF_PAGE_SIZE &&
                           zel::get_le32(all, 24).value_or(0) == checksum(0, all.data(), 24);
    if (header_ok) {
        // The journal is whole up to its first bad record; every page the file had
        // overwritten is in that part.
        const std::uint32_t nonce = *zel::get_le32(all, 12);
        const std::uint64_t committed = *zel::get_le32(all, 16) | (std::uint64_t{*zel::get_le32(all, 20)} << 32);
        std::uint8_t seed[4];
        zel::put_le32(zel::bytes_mut(seed, 4), 0, nonce);
        const std::uint32_t s = checksum(0, seed, 4);
        int db = ::open(db_path, O_RDWR | O_NOFOLLOW | O_CLOEXEC);
        if (db < 0 && errno != ENOENT) return DB_FAULT;
        std::uint32_t n = 0;
        bool ok = true;
        // Without the file (removed by hand) there is nothing to roll back into.
        for (std::size_t at = db < 0 ? all.size() : kHeaderSize; ok && at + kRecordSize <= all.size(); at += kRecordSize) {
            const std::uint32_t page = *zel::get_le32(all, at);
            if (page >= PF_MAX_PAGES || *zel::get_le32(all, at + 4 + PF_PAGE_SIZE) != checksum(s, all.data() + at, 4 + PF_PAGE_SIZE))
                break;
            ok = pf_write_full(db, all.data() + at + 4, PF_PAGE_SIZE, static_cast<off_t>(page) * PF_PAGE_SIZE);
            ++n;
        }
        if (db >= 0) {
            if (ok && committed <= file_length(db)) ok = ::ftruncate(db, static_cast<off_t>(committed)) == 0;
            if (ok) ok = pf_sync_file(db);
            ::close(db);
        }
        if (!ok) return DB_FAULT;
        if (restored) *restored = n;
        ++g_sync_stats.rollbacks;
    }
    // Rolled back (or never started to matter): the journal goes.
    if (::unlink(journal_path) != 0 && errno != ENOENT) return DB_FAULT;
    return pf_sync_directory(journal_path) ? DB_OK : DB_FAULT;
}
