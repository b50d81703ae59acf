// Paged file: block I/O, the 32-buffer LRU page cache, header accessors, the bump
// allocator and byte runs that cross pages.
//
// Invariants of the cache:
//   - The buffers in use form one list, most recent first (g_head .. g_tail, g_used
//     of them); a buffer is in the list at most once. Buffers g_used .. 31 are unused.
//   - A buffer with file 0 holds nothing and never matches a lookup; g_nothing
//     counts the buffers in the list that hold nothing.
//   - Every buffer that holds a page is in the lookup table under (file, page), and
//     nothing else is: a lookup is one probe in the common case instead of a walk of
//     the list, and the list only decides which buffer leaves.
//   - A dirty buffer always holds a page of an open file.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "mifdb/mifdb_internal.h"

namespace {

constexpr int kNone = -1;

// What the cache knows of a buffer, apart from its bytes (kept together, so that a
// lookup touches one small array and not 32 pages of data).
struct Buffer {
    pf_handle file = 0;
    std::uint32_t page = 0;
    bool dirty = false;
    std::int8_t prev = kNone, next = kNone;  // neighbours in the recency list
};

Buffer g_buf[PF_CACHE_BUFFERS];
alignas(64) std::uint8_t g_data[PF_CACHE_BUFFERS][PF_PAGE_SIZE];
int g_head = kNone, g_tail = kNone;
std::uint32_t g_used = 0;
std::uint32_t g_nothing = 0;
pf_cache_stats g_stats;

// Write generation (see mifdb_internal.h). A writable span given out outside a
// quiet section sets `g_write_pending`: its holder may change the bytes until its
// next call, so the next reading of the generation advances it.
std::uint64_t g_write_gen = 1;
int g_quiet_writes = 0;
bool g_write_pending = false;
std::uint64_t g_write_backs = 0;
// Allocations refused because the space would reach past the last page.
std::uint64_t g_alloc_refusals = 0;

// The cursor is read on every link check, so its value is kept here for the last
// file that used it. The copy is trusted only while no page was written behind the
// allocator's back (the write generation is unchanged).
struct CursorCopy {
    pf_handle h = 0;
    db_link cur;
    std::uint64_t gen = 0;
};
CursorCopy g_cursor;

// The allocator moves the cursor with every request. Instead of a write to page 0
// each time (a cache access that also keeps page 0 at the front of the list), the
// newest cursor of one file waits here and goes into page 0 whenever page 0 is
// accessed, written back or flushed: nobody can see page 0 without it, and
// nothing reaches the file without it.
struct PendingCursor {
    pf_handle h = 0;  // 0: page 0 shows the cursor of every file
    db_link cur;
};
PendingCursor g_pending;

void put_cursor(std::uint8_t* page0, db_link cur) {
    zel::bytes_mut p(page0, PF_PAGE_SIZE);
    zel::put_le32(p, PFH_CURSOR_PAGE, cur.page);
    zel::put_le32(p, PFH_CURSOR_OFFSET, cur.offset);
}

// Lookup table: open addressing with linear probing; a slot holds a buffer index
// plus one, 0 when free (so the zero-initialised table is empty).
constexpr std::uint32_t kSlotBits = 7;
constexpr std::uint32_t kSlots = 1u << kSlotBits;  // four times the buffers
static_assert(kSlots >= 2 * PF_CACHE_BUFFERS && PF_CACHE_BUFFERS < 255);
std::uint8_t g_slot[kSlots];

std::uint32_t slot_of(pf_handle h, std::uint32_t page) {
    // Fibonacci hashing: the top bits of the product spread neighbouring pages apart.
    return ((page + static_cast<std::uint32_t>(h) * 0x10001u) * 0x9E3779B1u) >> (32 - kSlotBits);
}

int index_of(const Buffer* b) { return static_cast<int>(b - g_buf); }
std::uint8_t* data_of(const Buffer* b) { return g_data[index_of(b)]; }

Buffer* cached(pf_handle h, std::uint32_t page) {
    for (std::uint32_t s = slot_of(h, page);; s = (s + 1) & (kSlots - 1)) {
        const int i = g_slot[s] - 1;
        if (i < 0) return nullptr;
        if (g_buf[i].page == page && g_buf[i].file == h) return &g_buf[i];
    }
}

// Enters a buffer that now holds (file, page) into the lookup table.
void slot_add(Buffer* b) {
    std::uint32_t s = slot_of(b->file, b->page);
    while (g_slot[s] != 0) s = (s + 1) & (kSlots - 1);
    g_slot[s] = static_cast<std::uint8_t>(index_of(b) + 1);
}

// Takes a buffer out of the lookup table (it is about to hold another page or
// nothing). Later entries of its probe run move up, so no lookup ever stops short.
void slot_remove(const Buffer* b) {
    std::uint32_t s = slot_of(b->file, b->page);
    while (g_slot[s] != index_of(b) + 1) s = (s + 1) & (kSlots - 1);
    for (std::uint32_t hole = s, t = (s + 1) & (kSlots - 1);; t = (t + 1) & (kSlots - 1)) {
        const int i = g_slot[t] - 1;
        if (i < 0) {
            g_slot[hole] = 0;
            return;
        }
        // An entry may fill the hole when its home slot does not lie in (hole, t].
        const std::uint32_t home = slot_of(g_buf[i].file, g_buf[i].page);
        if (((t - home) & (kSlots - 1)) >= ((t - hole) & (kSlots - 1))) {
            g_slot[hole] = static_cast<std::uint8_t>(i + 1);
            hole = t;
        }
    }
}

// The buffer now holds nothing.
void empty_buffer(Buffer* b) {
    if (b->file == 0) return;
    slot_remove(b);
    b->file = 0;
    b->dirty = false;
    ++g_nothing;
}

void list_unlink(Buffer* b) {
    if (b->prev != kNone) g_buf[b->prev].next = b->next;
    else g_head = b->next;
    if (b->next != kNone) g_buf[b->next].prev = b->prev;
    else g_tail = b->prev;
}

void list_push_front(Buffer* b) {
    b->prev = kNone;
    b->next = static_cast<std::int8_t>(g_head);
    if (g_head != kNone) g_buf[g_head].prev = static_cast<std::int8_t>(index_of(b));
    g_head = index_of(b);
    if (g_tail == kNone) g_tail = g_head;
}

void move_to_front(Buffer* b) {
    if (index_of(b) == g_head) return;
    list_unlink(b);
    list_push_front(b);
}

bool settle_cursor();
int write_pages(pf_handle h, std::uint32_t first, const std::uint8_t* data, std::uint32_t count);
int write_page_run(pf_handle h, std::uint32_t first, Buffer* const* members, std::uint32_t count);

// Writes `b` together with the dirty buffers of the pages next to it, in one
// write: the allocator fills pages one after another, so the buffers leaving the
// cache are mostly a run of neighbours. The buffers stay cached, now clean. On a
// failed write all of them stay dirty.
int write_back(Buffer* b) {
    Buffer* members[PF_CACHE_BUFFERS];
    std::uint32_t first = b->page;
    for (Buffer* p; first > 0 && (p = cached(b->file, first - 1)) && p->dirty;) --first;
    std::uint32_t n = 0;
    for (Buffer* p; n < PF_CACHE_BUFFERS && (p = cached(b->file, first + n)) && p->dirty; ++n) members[n] = p;
    if (int rc = write_page_run(b->file, first, members, n)) return rc;
    for (std::uint32_t i = 0; i < n; ++i) members[i]->dirty = false;
    g_stats.write_backs += n;
    ++g_write_backs;
    return DB_OK;
}

// A buffer for a new page: an unused one, else one holding nothing, else the least
// recently used. It is taken out of the list; nullptr when the write-back of a dirty
// victim fails (the victim stays dirty and in place).
Buffer* choose_victim() {
    Buffer* b = nullptr;
    if (g_used < PF_CACHE_BUFFERS) {
        b = &g_buf[g_used++];
        ++g_nothing;
        list_push_front(b);
        return b;
    }
    if (g_nothing > 0) {
        for (int i = g_tail; i != kNone; i = g_buf[i].prev)
            if (g_buf[i].file == 0) return &g_buf[i];
    }
    b = &g_buf[g_tail];
    if (b->dirty && write_back(b) != DB_OK) return nullptr;
    return b;
}

}  // namespace

bool pf_read_full(int fd, std::uint8_t* p, std::size_t n, off_t at, std::size_t* got) {
    *got = 0;
    while (*got < n) {
        ssize_t r = ::pread(fd, p + *got, n - *got, at + static_cast<off_t>(*got));
        if (r < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (r == 0) break;  // end of file: a short read is no error
        *got += static_cast<std::size_t>(r);
    }
    return true;
}

bool pf_write_full(int fd, const std::uint8_t* p, std::size_t n, off_t at) {
    std::size_t done = 0;
    if (int err = pf_fault_check(&n)) {
        // The injected fault: part of the bytes land, then the error.
        if (n > 0 && ::pwrite(fd, p, n, at) < 0) return false;
        errno = err;
        return false;
    }
    while (done < n) {
        ssize_t r = ::pwrite(fd, p + done, n - done, at + static_cast<off_t>(done));
        if (r < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (r == 0) return false;
        done += static_cast<std::size_t>(r);
    }
    return true;
}

namespace {

// How far each writable file reaches: its length at open, raised by every block
// written since. A page that starts at or past it holds only zeros, so the cache
// fills it without a read (the allocator hands out fresh pages one after another).
// This process is the file's only writer, so nothing else can make it longer.
// A handle with no entry (table full, or read-only) always reads.
struct Extent {
    pf_handle h = 0;
    std::uint64_t bytes = 0;
};
Extent g_extent[8];

// Files written since their last sync (a flush syncs only what it must).
pf_handle g_unsynced[8];
void mark_unsynced(pf_handle h) {
    for (pf_handle& u : g_unsynced)
        if (u == h) return;
    for (pf_handle& u : g_unsynced)
        if (u == 0) {
            u = h;
            return;
        }
    g_unsynced[0] = h;  // more files than places: the oldest is synced at its flush anyway
}
bool take_unsynced(pf_handle h) {
    for (pf_handle& u : g_unsynced)
        if (u == h) {
            u = 0;
            return true;
        }
    return false;
}

// The journal saves the committed bytes of pages first .. first + count - 1 before
// they are written, together with every other dirty page of the file in the cache.
int journal_before(pf_handle h, std::uint32_t first, std::uint32_t count) {
    // Every write of pages passes here: none lands while another thread's commit syncs.
    pf_commit_wait();
    std::uint32_t dirty[PF_CACHE_BUFFERS];
    std::size_t n = 0;
    for (std::uint32_t i = 0; i < g_used; ++i)
        if (g_buf[i].file == h && g_buf[i].dirty) dirty[n++] = g_buf[i].page;
    return pf_journal_before_write(h, first, count, std::span<const std::uint32_t>(dirty, n));
}

// Write fault injection (tests): writes before the fault, and its error.
int g_fault_after = -1;
int g_fault_error = 0;
int g_fault_failing = -1;  // writes left to fail once fired (-1: all)

Extent* extent_of(pf_handle h) {
    for (Extent& e : g_extent)
        if (e.h == h) return &e;
    return nullptr;
}

void extent_track(pf_handle h) {
    struct stat st;
    if (::fstat(h, &st) != 0) return;
    if (Extent* e = extent_of(0)) *e = Extent{h, static_cast<std::uint64_t>(st.st_size)};
}

// Handle 0 means "no handle", so a descriptor 0 (stdin closed) is moved up.
int open_handle(const char* path, int flags, mode_t mode) {
    int fd = ::open(path, flags | O_CLOEXEC, mode);
    if (fd == 0) {
        int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 1);
        ::close(fd);
        fd = moved;
    }
    if (fd <= 0) return 0;
    if (Extent* stale = extent_of(fd)) *stale = Extent{};
    if ((flags & O_ACCMODE) == O_RDWR) extent_track(fd);
    return fd;
}

// Header fields.
int get_u16(pf_handle h, std::uint32_t off, std::uint16_t* out) {
    if (!h) return DB_NO_FILE;
    auto p = pf_page(h, 0, 0, PF_READ);
    auto v = zel::get_le16(p, off);
    if (!v) return DB_FAULT;
    *out = *v;
    return DB_OK;
}
int get_u32(pf_handle h, std::uint32_t off, std::uint32_t* out) {
    if (!h) return DB_NO_FILE;
    auto p = pf_page(h, 0, 0, PF_READ);
    auto v = zel::get_le32(p, off);
    if (!v) return DB_FAULT;
    *out = *v;
    return DB_OK;
}
int put_u16(pf_handle h, std::uint32_t off, std::uint16_t v) {
    if (!h) return DB_NO_FILE;
    return zel::put_le16(pf_page(h, 0, 0, PF_WRITE), off, v) ? DB_OK : DB_FAULT;
}
int put_u32(pf_handle h, std::uint32_t off, std::uint32_t v) {
    if (!h) return DB_NO_FILE;
    return zel::put_le32(pf_page(h, 0, 0, PF_WRITE), off, v) ? DB_OK : DB_FAULT;
}

}  // namespace

std::uint64_t pf_write_gen() {
    if (g_write_pending) {
        g_write_pending = false;
        ++g_write_gen;
    }
    return g_write_gen;
}
void pf_quiet_begin() { ++g_quiet_writes; }
void pf_quiet_end() { --g_quiet_writes; }
std::uint64_t pf_write_backs() { return g_write_backs; }

// ---------------------------------------------------------------------------
// File routines
// ---------------------------------------------------------------------------

pf_handle pf_create(const char* path, std::uint16_t magic, const char* text) {
    if (!path) return 0;
    // Owner read and write: the database holds the machine's inventory and claims.
    // Never through a symbolic link: the file it names would be written over.
    pf_handle h = open_handle(path, O_RDWR | O_CREAT | O_NOFOLLOW, S_IRUSR | S_IWUSR);
    if (!h || magic == 0) return h;
    // The whole header page is rewritten: an old file reused in place must not
    // leave stale bytes in the reserved fields or the table positions.
    auto p = pf_page(h, 0, 0, PF_WRITE);
    bool ok = p.size() == PF_PAGE_SIZE;
    if (ok) {
        std::memset(p.data(), 0, p.size());
        zel::put_le16(p, PFH_MAGIC, magic);
        ok = pf_set_text(h, text ? text : "") == DB_OK &&
             put_u32(h, PFH_CREATED, static_cast<std::uint32_t>(std::time(nullptr))) == DB_OK &&
             pf_set_cursor(h, db_link{1, 0}) == DB_OK;
    }
    if (!ok) {
        // The caller gets no handle, so nobody else could close this descriptor.
        pf_close(h);
        return 0;
    }
    return h;
}

pf_handle pf_open(const char* path, int mode, std::uint16_t magic) {
    if (!path) return 0;
    pf_handle h = open_handle(path, mode == 1 ? O_RDONLY : O_RDWR | O_NOFOLLOW, 0);
    if (!h || magic == 0) return h;
    std::uint16_t m = 0;
    if (pf_get_magic(h, &m) != DB_OK || m != magic) {
        pf_close(h);
        return 0;
    }
    return h;
}

int pf_close(pf_handle h) {
    if (!h) return DB_NO_FILE;
    int rc = pf_flush(h, true);
    // The file is closed all the same: drop what could not be written (and what
    // the commit read back, the header) so that no buffer keeps naming a
    // descriptor that may be reused.
    for (int i = g_head; i != kNone; i = g_buf[i].next)
        if (g_buf[i].file == h) empty_buffer(&g_buf[i]);
    if (g_pending.h == h) g_pending.h = 0;  // lost with the failed flush
    if (Extent* e = extent_of(h)) *e = Extent{};
    take_unsynced(h);
    pf_journal_detach(h);
    if (::close(h) != 0) rc = DB_FAULT;
    ++g_write_gen;
    return rc;
}

int pf_discard(pf_handle h) {
    if (!h) return DB_NO_FILE;
    for (int i = g_head; i != kNone; i = g_buf[i].next)
        if (g_buf[i].file == h) empty_buffer(&g_buf[i]);
    if (g_pending.h == h) g_pending.h = 0;
    if (g_cursor.h == h) g_cursor.h = 0;
    if (Extent* e = extent_of(h)) *e = Extent{};
    take_unsynced(h);
    pf_journal_detach(h);
    const int rc = ::close(h) == 0 ? DB_OK : DB_FAULT;
    ++g_write_gen;
    return rc;
}

long long pf_length(pf_handle h) {
    if (!h) return -1;
    struct stat st;
    if (::fstat(h, &st) != 0) return -1;
    return static_cast<long long>(st.st_size);
}

int pf_read_block(pf_handle h, std::uint32_t block, zel::bytes_mut buffer) {
    if (!h) return DB_NO_FILE;
    std::size_t got = 0;
    off_t at = static_cast<off_t>(block) * static_cast<off_t>(buffer.size());
    return pf_read_full(h, buffer.data(), buffer.size(), at, &got) ? DB_OK : DB_FAULT;
}

namespace {
// Writes `count` whole pages from `first` on, keeping the file's known reach.
int write_pages(pf_handle h, std::uint32_t first, const std::uint8_t* data, std::uint32_t count) {
    if (!h) return DB_NO_FILE;
    if (count == 0 || first >= PF_MAX_PAGES || count > PF_MAX_PAGES - first) return DB_FAULT;
    if (journal_before(h, first, count) != DB_OK) return DB_FAULT;
    mark_unsynced(h);
    if (!pf_write_full(h, data, static_cast<std::size_t>(count) * PF_PAGE_SIZE, static_cast<off_t>(first) * PF_PAGE_SIZE)) {
        // A partial write may have made the file longer: forget its reach.
        if (Extent* e = extent_of(h)) *e = Extent{};
        return DB_FAULT;
    }
    if (Extent* e = extent_of(h)) e->bytes = std::max<std::uint64_t>(e->bytes, (static_cast<std::uint64_t>(first) + count) * PF_PAGE_SIZE);
    return DB_OK;
}

// Writes the pages of `count` buffers holding pages first, first + 1, ... of `h`
// straight from the buffers, in one system call when the system takes it whole.
int write_page_run(pf_handle h, std::uint32_t first, Buffer* const* members, std::uint32_t count) {
    if (!h) return DB_NO_FILE;
    if (count == 0 || first >= PF_MAX_PAGES || count > PF_MAX_PAGES - first) return DB_FAULT;
    if (first == 0 && g_pending.h == h) {
        put_cursor(data_of(members[0]), g_pending.cur);
        g_pending.h = 0;
    }
    if (journal_before(h, first, count) != DB_OK) return DB_FAULT;
    mark_unsynced(h);
    iovec iov[PF_CACHE_BUFFERS];
    for (std::uint32_t i = 0; i < count; ++i) iov[i] = iovec{data_of(members[i]), PF_PAGE_SIZE};
    const std::size_t total = static_cast<std::size_t>(count) * PF_PAGE_SIZE;
    ssize_t r = -1;
    // With a fault armed the plain path below takes it.
    while (g_fault_after < 0) {
        r = ::pwritev(h, iov, static_cast<int>(count), static_cast<off_t>(first) * PF_PAGE_SIZE);
        if (r >= 0 || errno != EINTR) break;
    }
    if (r == static_cast<ssize_t>(total)) {
        if (Extent* e = extent_of(h)) e->bytes = std::max<std::uint64_t>(e->bytes, (static_cast<std::uint64_t>(first) + count) * PF_PAGE_SIZE);
        return DB_OK;
    }
    // A short or failed write: the whole run again, the plain way (rare).
    static std::uint8_t run[PF_CACHE_BUFFERS * PF_PAGE_SIZE];
    for (std::uint32_t i = 0; i < count; ++i) std::memcpy(run + i * PF_PAGE_SIZE, data_of(members[i]), PF_PAGE_SIZE);
    return write_pages(h, first, run, count);
}
}  // namespace

int pf_write_block(pf_handle h, std::uint32_t block, zel::bytes_view page) {
    if (!h) return DB_NO_FILE;
    if (page.size() != PF_PAGE_SIZE) return DB_FAULT;
    return write_pages(h, block, page.data(), 1);
}

zel::bytes_mut pf_page(pf_handle h, std::uint32_t page, std::uint32_t offset, int mode) {
    if (!h || page >= PF_MAX_PAGES || offset >= PF_PAGE_SIZE) return {};
    // Most accesses are to the page used last.
    Buffer* b = g_head != kNone && g_buf[g_head].page == page && g_buf[g_head].file == h ? &g_buf[g_head]
                                                                                        : cached(h, page);
    if (b) {
        ++g_stats.hits;
        move_to_front(b);
    } else {
        b = choose_victim();
        if (!b) return {};
        move_to_front(b);
        if (b->file) slot_remove(b);
        else --g_nothing;
        b->file = h;
        b->page = page;
        b->dirty = false;
        slot_add(b);
        // Zero first: past the end of the file a short read leaves the rest as it was,
        // and a fresh page must read as zeros, not as the evicted page's bytes.
        std::uint8_t* d = data_of(b);
        std::memset(d, 0, PF_PAGE_SIZE);
        const Extent* e = extent_of(h);
        if (e && static_cast<std::uint64_t>(page) * PF_PAGE_SIZE >= e->bytes) {
            ++g_stats.fresh;
        } else if (++g_stats.misses, pf_read_block(h, page, zel::bytes_mut(d, PF_PAGE_SIZE)) != DB_OK) {
            empty_buffer(b);
            return {};
        }
    }
    if (page == 0 && g_pending.h == h) {
        put_cursor(data_of(b), g_pending.cur);
        b->dirty = true;
        g_pending.h = 0;
    }
    if (mode & PF_WRITE) {
        b->dirty = true;
        if (g_quiet_writes == 0) {
            ++g_write_gen;
            g_write_pending = true;
        }
    }
    return zel::bytes_mut(data_of(b) + offset, PF_PAGE_SIZE - offset);
}

namespace {
// Puts the waiting cursor into page 0 of its file (the access does it).
bool settle_cursor() {
    if (g_pending.h == 0) return true;
    pf_quiet_writes quiet;
    return !pf_page(g_pending.h, 0, 0, PF_READ).empty() && g_pending.h == 0;
}
}  // namespace

int pf_commit_write(pf_handle h, pf_commit* c) {
    *c = pf_commit{};
    if (!h) return DB_NO_FILE;
    pf_commit_wait();
    if (g_pending.h == h && !settle_cursor()) {
        pf_journal_break(h, "a write of the file failed");
        return DB_FAULT;
    }
    // A commit that changes one page only (a set; the claim table's pages do not
    // count) writes it whole in one write: it needs no journal, and syncs once.
    std::uint32_t dirty = 0;
    for (int i = g_head; i != kNone; i = g_buf[i].next)
        dirty += g_buf[i].file == h && g_buf[i].dirty && pf_journal_guards(h, g_buf[i].page);
    pf_journal_single_write(h, dirty <= 1);
    for (int i = g_head; i != kNone; i = g_buf[i].next) {
        Buffer* b = &g_buf[i];
        if (b->file == h && b->dirty && write_back(b) != DB_OK) {
            pf_journal_single_write(h, false);
            // What was written of this commit is in the file: no later commit may
            // write the rest (the caller was told all of it failed).
            pf_journal_break(h, "a write of the file failed");
            return DB_FAULT;
        }
    }
    // The cursor the commit leaves is read now: the second half must not touch the cache.
    db_link cur;
    if (pf_get_cursor(h, &cur) != DB_OK) cur = db_link{PF_MAX_PAGES, 0};  // unknown: guard every page
    *c = pf_commit{h, take_unsynced(h), cur, true};
    pf_commit_started(true);
    return DB_OK;
}

int pf_commit_sync(pf_commit& c) {
    if (!c.started) return DB_FAULT;
    c.started = false;
    const int rc = pf_journal_commit(c);
    pf_commit_started(false);
    return rc;
}

int pf_flush(pf_handle h, bool drop) {
    pf_commit c;
    int rc = pf_commit_write(h, &c);
    if (rc == DB_OK) rc = pf_commit_sync(c);
    if (rc == DB_OK && drop)
        for (int i = g_head; i != kNone; i = g_buf[i].next)
            if (g_buf[i].file == h) empty_buffer(&g_buf[i]);
    return rc;
}

int pf_read_pages(pf_handle h, std::uint32_t first, zel::bytes_mut out) {
    if (!h) return DB_NO_FILE;
    if (out.size() % PF_PAGE_SIZE != 0) return DB_FAULT;
    const auto count = static_cast<std::uint32_t>(out.size() / PF_PAGE_SIZE);
    if (first >= PF_MAX_PAGES || count > PF_MAX_PAGES - first) return DB_FAULT;
    // Zero first: past the end of the file a short read leaves the rest untouched.
    std::memset(out.data(), 0, out.size());
    std::size_t got = 0;
    if (!pf_read_full(h, out.data(), out.size(), static_cast<off_t>(first) * PF_PAGE_SIZE, &got)) return DB_FAULT;
    // A page the cache holds may be newer than the file (dirty) or carry the
    // waiting cursor: the cache's copy wins.
    for (std::uint32_t i = 0; i < g_used; ++i) {
        const Buffer& b = g_buf[i];
        if (b.file != h || b.page < first || b.page - first >= count) continue;
        std::memcpy(out.data() + static_cast<std::size_t>(b.page - first) * PF_PAGE_SIZE, g_data[i], PF_PAGE_SIZE);
    }
    if (first == 0 && g_pending.h == h) put_cursor(out.data(), g_pending.cur);
    return DB_OK;
}

pf_cache_stats pf_cache_counters() { return g_stats; }

bool pf_has_dirty(pf_handle h) {
    if (!h) return false;
    if (g_pending.h == h) return true;
    for (std::uint32_t i = 0; i < g_used; ++i)
        if (g_buf[i].file == h && g_buf[i].dirty) return true;
    return false;
}

void pf_inject_write_fault(int writes, int error, int failing) {
    g_fault_after = writes;
    g_fault_error = error;
    g_fault_failing = failing;
}

int pf_fault_check(std::size_t* n) {
    if (g_fault_after < 0) return 0;
    if (g_fault_after > 0) {
        --g_fault_after;
        return 0;
    }
    // Fired: half of this write lands; every write after it fails whole (a full
    // disk), up to the number of failing writes asked for.
    *n /= 2;
    const int err = g_fault_error;
    g_fault_after = g_fault_failing > 0 && --g_fault_failing == 0 ? -1 : 0;
    return err;
}

bool pf_cache_holds(pf_handle h, std::uint32_t page) {
    if (!h) return false;
    return cached(h, page) != nullptr;
}

// ---------------------------------------------------------------------------
// Byte runs
// ---------------------------------------------------------------------------

namespace {
// Linear byte address of a link, or false when its offset is not inside a page.
bool linear(db_link at, std::uint64_t* out) {
    if (at.offset > PF_PAGE_SIZE || at.page >= PF_MAX_PAGES) return false;
    *out = static_cast<std::uint64_t>(at.page) * PF_PAGE_SIZE + at.offset;
    return true;
}

// Checks that [at, at + n) lies below the cursor.
int run_start(pf_handle h, db_link at, std::size_t n, std::uint64_t* start) {
    if (!h) return DB_NO_FILE;
    db_link cur;
    if (pf_get_cursor(h, &cur) != DB_OK) return DB_FAULT;
    std::uint64_t s = 0, end = 0;
    if (!linear(at, start) || !linear(cur, &end)) return DB_BAD_LINK;
    s = *start;
    if (s > end || n > end - s) return DB_BAD_LINK;
    return DB_OK;
}

template <class Fn>
int for_each_piece(pf_handle h, std::uint64_t start, std::size_t n, int mode, Fn fn) {
    std::size_t done = 0;
    while (done < n) {
        std::uint64_t a = start + done;
        auto page = static_cast<std::uint32_t>(a / PF_PAGE_SIZE);
        auto off = static_cast<std::uint32_t>(a % PF_PAGE_SIZE);
        auto p = pf_page(h, page, off, mode);
        if (p.empty()) return DB_FAULT;
        std::size_t k = std::min(p.size(), n - done);
        fn(p.first(k), done);
        done += k;
    }
    return DB_OK;
}
}  // namespace

int pf_read_bytes(pf_handle h, db_link at, zel::bytes_mut out) {
    std::uint64_t s = 0;
    if (int rc = run_start(h, at, out.size(), &s)) return rc;
    return for_each_piece(h, s, out.size(), PF_READ,
                          [&](zel::bytes_mut piece, std::size_t pos) { std::memcpy(out.data() + pos, piece.data(), piece.size()); });
}

int pf_write_bytes(pf_handle h, db_link at, zel::bytes_view data) {
    std::uint64_t s = 0;
    if (int rc = run_start(h, at, data.size(), &s)) return rc;
    return for_each_piece(h, s, data.size(), PF_WRITE,
                          [&](zel::bytes_mut piece, std::size_t pos) { std::memcpy(piece.data(), data.data() + pos, piece.size()); });
}

int pf_zero_bytes(pf_handle h, db_link at, std::uint32_t size) {
    std::uint64_t s = 0;
    if (int rc = run_start(h, at, size, &s)) return rc;
    return for_each_piece(h, s, size, PF_WRITE, [](zel::bytes_mut piece, std::size_t) { std::memset(piece.data(), 0, piece.size()); });
}

// ---------------------------------------------------------------------------
// Allocation
// ---------------------------------------------------------------------------

namespace {
// Zeroes [from, to) of the linear address space through the cache (no cursor check:
// used by the allocator on space it is about to hand out).
bool zero_linear(pf_handle h, std::uint64_t from, std::uint64_t to) {
    if (to <= from) return true;
    return for_each_piece(h, from, static_cast<std::size_t>(to - from), PF_WRITE,
                          [](zel::bytes_mut piece, std::size_t) { std::memset(piece.data(), 0, piece.size()); }) == DB_OK;
}
}  // namespace

db_link pf_alloc(pf_handle h, std::uint32_t size) { return pf_alloc_span(h, size, nullptr); }

bool pf_alloc_place(db_link cursor, std::uint32_t size, db_link* at, db_link* next) {
    if (size == 0 || cursor.offset > PF_PAGE_SIZE) return false;
    std::uint64_t page = cursor.page, off = cursor.offset;
    // A request that does not fit the rest of the page starts on the next page.
    if (off + size > PF_PAGE_SIZE) {
        ++page;
        off = 0;
    }
    const std::uint64_t total = off + size;
    std::uint64_t npage = page, noff = total;
    if (total > PF_PAGE_SIZE) {
        const std::uint64_t k = (total - 1) / PF_PAGE_SIZE;
        npage = page + k;
        noff = total - k * PF_PAGE_SIZE;
    }
    // The last byte handed out must lie on a page the cache can address.
    if (npage >= PF_MAX_PAGES) return false;
    *at = db_link{static_cast<std::uint32_t>(page), static_cast<std::uint32_t>(off)};
    *next = db_link{static_cast<std::uint32_t>(npage), static_cast<std::uint32_t>(noff)};
    return true;
}

std::uint64_t pf_alloc_refusals() { return g_alloc_refusals; }

db_link pf_alloc_span(pf_handle h, std::uint32_t size, zel::bytes_mut* space) {
    if (space) *space = {};
    if (!h || size == 0) return DB_NO_LINK;
    db_link cur;
    if (pf_get_cursor(h, &cur) != DB_OK || cur.null() || cur.offset > PF_PAGE_SIZE) return DB_NO_LINK;
    db_link at, next;
    if (!pf_alloc_place(cur, size, &at, &next)) {
        ++g_alloc_refusals;
        return DB_NO_LINK;
    }
    const std::uint64_t skipped_from = std::uint64_t{cur.page} * PF_PAGE_SIZE + cur.offset;
    const std::uint64_t page = at.page, off = at.offset;
    const std::uint64_t start = page * PF_PAGE_SIZE + off;
    // Unused page tails and the new space are written as zeros, so every byte below
    // the cursor is defined even when an old file is reused in place.
    // Handing out fresh space changes no record that a find could have seen, so
    // these writes leave the lookup memos valid.
    pf_quiet_writes quiet;
    if (g_pending.h != 0 && g_pending.h != h && !settle_cursor()) return DB_NO_LINK;
    if (!zero_linear(h, skipped_from, start)) return DB_NO_LINK;
    if (size <= PF_PAGE_SIZE) {
        // One page: zeroed here, and handed to the caller, who fills it right away.
        auto p = pf_page(h, static_cast<std::uint32_t>(page), static_cast<std::uint32_t>(off), PF_WRITE);
        if (p.size() < size) return DB_NO_LINK;
        std::memset(p.data(), 0, size);
        if (space) *space = p.first(size);
    } else if (!zero_linear(h, start, start + size)) {
        return DB_NO_LINK;
    }
    g_pending = PendingCursor{h, next};
    g_cursor = CursorCopy{h, next, pf_write_gen()};
    return db_link{static_cast<std::uint32_t>(page), static_cast<std::uint32_t>(off)};
}

db_link pf_alloc_zeroed(pf_handle h, std::uint32_t size) {
    // pf_alloc already zeroes what it hands out.
    return pf_alloc(h, size);
}

// ---------------------------------------------------------------------------
// Header accessors
// ---------------------------------------------------------------------------

int pf_get_magic(pf_handle h, std::uint16_t* out) { return get_u16(h, PFH_MAGIC, out); }

int pf_get_text(pf_handle h, std::string* out) {
    if (!h) return DB_NO_FILE;
    auto p = pf_page(h, 0, 0, PF_READ);
    auto t = zel::slice(zel::bytes_view(p), PFH_TEXT, PFH_TEXT_SIZE);
    if (!t) return DB_FAULT;
    std::size_t n = 0;
    while (n < PFH_TEXT_SIZE && (*t)[n] != 0) ++n;
    out->assign(reinterpret_cast<const char*>(t->data()), n);
    return DB_OK;
}

int pf_set_text(pf_handle h, std::string_view text) {
    if (!h) return DB_NO_FILE;
    auto p = pf_page(h, 0, 0, PF_WRITE);
    auto t = zel::slice(p, PFH_TEXT, PFH_TEXT_SIZE);
    if (!t) return DB_FAULT;
    std::memset(t->data(), 0, PFH_TEXT_SIZE);
    std::memcpy(t->data(), text.data(), std::min<std::size_t>(text.size(), PFH_TEXT_SIZE));
    return DB_OK;
}

int pf_get_created(pf_handle h, std::uint32_t* out) { return get_u32(h, PFH_CREATED, out); }

int pf_get_cursor(pf_handle h, db_link* out) {
    if (h && g_cursor.h == h && g_cursor.gen == pf_write_gen()) {
        *out = g_cursor.cur;
        return DB_OK;
    }
    std::uint32_t p = 0, o = 0;
    if (int rc = get_u32(h, PFH_CURSOR_PAGE, &p)) return rc;
    if (int rc = get_u32(h, PFH_CURSOR_OFFSET, &o)) return rc;
    *out = db_link{p, o};
    g_cursor = CursorCopy{h, *out, pf_write_gen()};
    return DB_OK;
}

int pf_set_cursor(pf_handle h, db_link cursor) {
    g_cursor.h = 0;
    if (!h) return DB_NO_FILE;
    // Both words with one cache lookup: every allocation moves the cursor.
    auto p = pf_page(h, 0, 0, PF_WRITE);
    if (!zel::put_le32(p, PFH_CURSOR_PAGE, cursor.page) || !zel::put_le32(p, PFH_CURSOR_OFFSET, cursor.offset))
        return DB_FAULT;
    g_cursor = CursorCopy{h, cursor, pf_write_gen()};
    return DB_OK;
}

int pf_get_slot_table(pf_handle h, std::uint16_t* first_page, std::uint16_t* pages) {
    if (int rc = get_u16(h, PFH_SLOT_FIRST, first_page)) return rc;
    return get_u16(h, PFH_SLOT_PAGES, pages);
}
int pf_set_slot_table(pf_handle h, std::uint16_t first_page, std::uint16_t pages) {
    if (int rc = put_u16(h, PFH_SLOT_FIRST, first_page)) return rc;
    return put_u16(h, PFH_SLOT_PAGES, pages);
}
int pf_get_id_wrapped(pf_handle h, std::uint32_t* out) { return get_u32(h, PFH_ID_WRAPPED, out); }
int pf_set_id_wrapped(pf_handle h, std::uint32_t wrapped) { return put_u32(h, PFH_ID_WRAPPED, wrapped); }
int pf_get_last_id(pf_handle h, std::uint16_t* out) { return get_u16(h, PFH_LAST_ID, out); }
int pf_set_last_id(pf_handle h, std::uint16_t id) { return put_u16(h, PFH_LAST_ID, id); }
int pf_get_claim_table(pf_handle h, std::uint16_t* first_page, std::uint16_t* pages, std::uint16_t* entries) {
    if (int rc = get_u16(h, PFH_CLAIM_FIRST, first_page)) return rc;
    if (int rc = get_u16(h, PFH_CLAIM_PAGES, pages)) return rc;
    return get_u16(h, PFH_CLAIM_ENTRIES, entries);
}
int pf_set_claim_table(pf_handle h, std::uint16_t first_page, std::uint16_t pages, std::uint16_t entries) {
    if (int rc = put_u16(h, PFH_CLAIM_FIRST, first_page)) return rc;
    if (int rc = put_u16(h, PFH_CLAIM_PAGES, pages)) return rc;
    return put_u16(h, PFH_CLAIM_ENTRIES, entries);
}

// ---------------------------------------------------------------------------
// Snapshot of what an install changes in the header
// ---------------------------------------------------------------------------

int pf_snapshot_take(pf_handle h, pf_snapshot* out) {
    *out = pf_snapshot{};
    if (int rc = pf_get_cursor(h, &out->cursor)) return rc;
    if (int rc = pf_get_last_id(h, &out->last_id)) return rc;
    if (int rc = pf_get_id_wrapped(h, &out->wrapped)) return rc;
    out->taken = true;
    return DB_OK;
}

int pf_snapshot_restore(pf_handle h, const pf_snapshot& s) {
    if (!s.taken) return DB_BAD_LINK;
    auto linear_of = [](db_link l) { return static_cast<std::uint64_t>(l.page) * PF_PAGE_SIZE + l.offset; };
    int rc = DB_OK;
    db_link now;
    if (int r = pf_get_cursor(h, &now)) rc = r;
    else if (linear_of(now) > linear_of(s.cursor))
        rc = pf_zero_bytes(h, s.cursor, static_cast<std::uint32_t>(linear_of(now) - linear_of(s.cursor)));
    for (int r : {pf_set_cursor(h, s.cursor), pf_set_last_id(h, s.last_id), pf_set_id_wrapped(h, s.wrapped)})
        if (rc == DB_OK) rc = r;
    return rc;
}
