// Paged file, page cache, allocator, database open / reopen, ids and claims.
#include <algorithm>
#include <cstring>

#include "mifdb/tests/db_fixture.h"

namespace {

TEST_F(DbTest, CreationLayoutIsByteExact) {
    open_db();
    db_link first = db_string_store("abcd");
    // A new file holds the header on page 0 and the tables on pages 1 to 6, so the first
    // allocation lands on page 7. The string takes 8 bytes, a 4-byte count and 4 characters, which
    // is why the cursor below reads (7, 8).
    EXPECT_EQ(first, (db_link{7, 0}));
    ASSERT_EQ(db_flush(), DB_OK);
    auto b = file_bytes();
    ASSERT_GE(b.size(), 7u * 512);
    EXPECT_EQ(b[0], 0x59);
    EXPECT_EQ(b[1], 0x42);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&b[2])), "MIF Database Engine v3.00");
    // The text is 25 characters from byte 2 on, so byte 27 is its terminator and the loop starts
    // there.
    for (std::size_t i = 2 + 25; i < 84; ++i) ASSERT_EQ(b[i], 0) << "text padding / reserved byte " << i;
    EXPECT_NEAR(static_cast<double>(rd32(b, 84)), static_cast<double>(std::time(nullptr)), 60.0);
    // Cursor after the probe allocation, then the table positions and counters.
    EXPECT_EQ(rd32(b, 88), 7u);
    EXPECT_EQ(rd32(b, 92), 8u);
    // Bytes 96 and 98 give the slot table's first page and page count. Four pages hold 2048 bytes,
    // or 256 slots of 8 bytes each. The claim table follows at 108 to 112: first page 5, two
    // pages, 256 entries.
    EXPECT_EQ(zel::get_le16(b, 96), 1);
    EXPECT_EQ(zel::get_le16(b, 98), 4);
    EXPECT_EQ(rd32(b, 100), 0u);
    EXPECT_EQ(zel::get_le16(b, 104), 0);
    EXPECT_EQ(zel::get_le16(b, 108), 5);
    EXPECT_EQ(zel::get_le16(b, 110), 2);
    EXPECT_EQ(zel::get_le16(b, 112), 256);
    for (std::size_t i = 114; i < 512; ++i) ASSERT_EQ(b[i], 0) << "reserved byte " << i;
    // Both tables start as zeros: no slot names a component and no claim has an owner.
    for (std::size_t i = 512; i < 7 * 512; ++i) ASSERT_EQ(b[i], 0) << "table byte " << i;
}

TEST_F(DbTest, FreshDatabaseCursorStandsAtEndOfClaimTable) {
    open_db();
    db_link cur;
    ASSERT_EQ(pf_get_cursor(db_handle(), &cur), DB_OK);
    // The cursor is left at offset 512 of page 6 rather than at (7, 0). No request fits there, so
    // the next one moves to page 7.
    EXPECT_EQ(cur, (db_link{6, 512}));
}

TEST_F(DbTest, ComponentRecordLayout) {
    open_db();
    db_link c = db_component_create("Abc");
    ASSERT_EQ(c, (db_link{7, 0}));
    ASSERT_EQ(db_flush(), DB_OK);
    auto b = file_bytes();
    std::size_t r = 7 * 512;
    EXPECT_EQ(rd32(b, r + 0), 2u);       // kind
    EXPECT_EQ(rd32(b, r + 4), 7u);       // name link: right after the 64-byte record
    EXPECT_EQ(rd32(b, r + 8), 64u);
    EXPECT_EQ(rd32(b, r + 20), 1u);      // id
    EXPECT_EQ(rd32(b, r + 64), 3u);      // counted string
    EXPECT_EQ(std::memcmp(&b[r + 68], "Abc", 3), 0);
    // The id is the index into the slot table, so id 1 is at 1 * 8 = byte 8 of page 1.
    EXPECT_EQ(rd32(b, 512 + 8), 7u);     // slot 1 on page 1 at offset 8
    EXPECT_EQ(rd32(b, 512 + 12), 0u);
    // The record takes 64 bytes, the count 4 and the name 3, which makes 71: names are stored
    // without terminator or padding.
    EXPECT_EQ(rd32(b, 88), 7u);          // cursor (7, 71)
    EXPECT_EQ(rd32(b, 92), 71u);
    EXPECT_EQ(zel::get_le16(b, 104), 1); // last assigned id
}

TEST_F(DbTest, OpenRecreatesOnWrongMagicAndRefusesOtherVersion) {
    open_db();
    ASSERT_NE(db_component_create("x"), DB_NO_LINK);
    // The file is edited only while the database is closed, so no cached page can hold the old
    // bytes.
    ASSERT_EQ(db_close(), DB_OK);

    auto b = file_bytes();
    b[0] = 0x42;  // magic bytes swapped
    b[1] = 0x59;
    write_file(b);
    open_db();
    EXPECT_EQ(db_component_find(1), DB_NO_LINK) << "a new database was made in the file";
    EXPECT_EQ(db_last_component_id(), 0u);
    ASSERT_EQ(db_close(), DB_OK);

    b = file_bytes();
    // Only the last character differs. With the magic intact the open reports a version error,
    // where a wrong magic above led to a new database.
    std::memcpy(&b[2], "MIF Database Engine v3.01", 25);
    write_file(b);
    EXPECT_EQ(db_open_code(dir_.c_str()), DB_WRONG_VERSION);
    EXPECT_EQ(db_handle(), 0);
    EXPECT_EQ(file_bytes(), b) << "the file of another engine is not touched";
}

TEST_F(DbTest, ReopenClearsClaimsAndKeepsRecordsAndCounter) {
    open_db();
    ASSERT_NE(db_component_create("one"), DB_NO_LINK);
    ASSERT_NE(db_component_create("two"), DB_NO_LINK);
    // The first claim wins, the same owner may claim again with the same result, and another owner
    // gets 0 while the claim stands.
    EXPECT_EQ(db_claim_component(1, 77), 1);
    EXPECT_EQ(db_claim_component(1, 77), 1);
    EXPECT_EQ(db_claim_component(1, 78), 0);
    EXPECT_EQ(db_claim_component(2, 78), 1);
    ASSERT_EQ(db_flush(), DB_OK);
    reopen();
    // Starts at a value other than 0, so that reading 0 proves the call stored the cleared claim.
    std::uint32_t w = 1;
    EXPECT_EQ(db_get_claim(1, &w), DB_OK);
    EXPECT_EQ(w, 0u);
    EXPECT_EQ(db_get_claim(2, &w), DB_OK);
    EXPECT_EQ(w, 0u);
    EXPECT_NE(db_component_find(2), DB_NO_LINK);
    EXPECT_EQ(db_last_component_id(), 2u);
    // The counter survived the reopen at 2, so the next id is 3 and no stored component is reused.
    db_link c = db_component_create("three");
    EXPECT_EQ(db_component_id(c), 3u);
}

TEST_F(DbTest, ClaimIdsOutsideTheTableAreRefused) {
    open_db();
    std::uint32_t w = 0;
    // The table has 256 entries, but id 0 is not usable, which leaves 1 to 255. The values 256 and
    // 257 are the first two past the end.
    for (std::uint32_t id : {0u, 256u, 257u}) {
        EXPECT_EQ(db_get_claim(id, &w), DB_BAD_ID) << id;
        EXPECT_EQ(db_set_claim(id, 5), DB_BAD_ID) << id;
        // A bad id gives -1, distinct from the 0 that means another owner holds the claim.
        EXPECT_EQ(db_claim_component(id, 5), -1) << id;
    }
    EXPECT_EQ(db_set_claim(255, 5), DB_OK);
    EXPECT_EQ(db_component_find(256), DB_NO_LINK);
    EXPECT_EQ(db_component_find(257), DB_NO_LINK);
}

// A raw paged file (magic 0: no header) for the cache tests.
class PageCacheTest : public DbTest {
protected:
    void SetUp() override {
        // The base set-up runs first because the path below is built from dir_.
        DbTest::SetUp();
        h_ = pf_create((dir_ + "/pages").c_str(), 0, nullptr);
        ASSERT_NE(h_, 0);
    }
    void TearDown() override {
        // The handle is closed before the base class tears down the fixture its file lives in; 0
        // means the creation failed.
        if (h_) pf_close(h_);
        DbTest::TearDown();
    }
    // Reads the file directly and not through the cache, so a test can tell what has really been
    // written from what is only cached.
    std::vector<std::uint8_t> pages() const {
        std::ifstream f(dir_ + "/pages", std::ios::binary);
        return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
    }
    pf_handle h_ = 0;
};

TEST_F(PageCacheTest, ThirtyThirdPageEvictsLeastRecentAndWritesItBack) {
    auto p = pf_page(h_, 0, 10, PF_WRITE);
    // The span runs from the offset to the end of the page: 512 - 10 = 502 bytes.
    ASSERT_EQ(p.size(), 502u);
    p[0] = 0xAB;
    // Pages 1 to 31 join page 0 and fill all 32 places of the cache, leaving page 0 the least
    // recently used.
    for (std::uint32_t n = 1; n < 32; ++n) ASSERT_FALSE(pf_page(h_, n, 0, PF_READ).empty());
    EXPECT_TRUE(pf_cache_holds(h_, 0));
    EXPECT_TRUE(pages().empty()) << "nothing written before the eviction";
    ASSERT_FALSE(pf_page(h_, 32, 0, PF_READ).empty());
    EXPECT_FALSE(pf_cache_holds(h_, 0));
    EXPECT_TRUE(pf_cache_holds(h_, 1));
    auto b = pages();
    ASSERT_GE(b.size(), 512u);
    // The changed byte sits at offset 10 of page 0, so it is also byte 10 of the file.
    EXPECT_EQ(b[10], 0xAB);
    EXPECT_EQ(pf_page(h_, 0, 10, PF_READ)[0], 0xAB) << "read back from the file";
}

TEST_F(PageCacheTest, HitMovesPageToFront) {
    for (std::uint32_t n = 0; n < 32; ++n) ASSERT_FALSE(pf_page(h_, n, 0, PF_READ).empty());
    ASSERT_FALSE(pf_page(h_, 0, 0, PF_READ).empty());  // page 1 is now the least recent
    // The cache is full, so page 40 pushes one page out. Eviction in order of loading would drop
    // page 0; the hit above makes it page 1.
    ASSERT_FALSE(pf_page(h_, 40, 0, PF_READ).empty());
    EXPECT_TRUE(pf_cache_holds(h_, 0));
    EXPECT_FALSE(pf_cache_holds(h_, 1));
}

TEST_F(PageCacheTest, RejectsOutOfRangePagesAndOffsets) {
    EXPECT_TRUE(pf_page(h_, PF_MAX_PAGES, 0, PF_READ).empty());
    // Offsets run from 0 to 511; 512 is already outside, although the cursor may stand there.
    EXPECT_TRUE(pf_page(h_, 0, 512, PF_READ).empty());
    EXPECT_TRUE(pf_page(0, 0, 0, PF_READ).empty());
    EXPECT_EQ(pf_close(0), DB_NO_FILE);
    std::uint8_t buf[512];
    EXPECT_EQ(pf_read_block(0, 0, buf), DB_NO_FILE);
}

TEST_F(DbTest, AllocatorPageBoundaryRules) {
    open_db();
    pf_handle h = db_handle();
    // Two requests of 300 bytes from a page start.
    EXPECT_EQ(pf_alloc(h, 300), (db_link{7, 0}));
    // Page 7 has 512 - 300 = 212 bytes left. A block that fits in a page is not split, so the
    // second request skips them and starts page 8.
    EXPECT_EQ(pf_alloc(h, 300), (db_link{8, 0}));
    db_link cur;
    pf_get_cursor(h, &cur);
    EXPECT_EQ(cur, (db_link{8, 300}));
    // Exactly the rest of the page: the cursor stands at 512, the next request moves on.
    EXPECT_EQ(pf_alloc(h, 212), (db_link{8, 300}));
    pf_get_cursor(h, &cur);
    EXPECT_EQ(cur, (db_link{8, 512}));
    EXPECT_EQ(pf_alloc(h, 1), (db_link{9, 0}));
    // A block larger than a page starts on a fresh page and covers consecutive pages.
    EXPECT_EQ(pf_alloc(h, 1300), (db_link{10, 0}));
    pf_get_cursor(h, &cur);
    // 1300 is two full pages and 276 bytes, so a block from page 10 ends on page 12 at 276.
    EXPECT_EQ(cur, (db_link{12, 276}));
    EXPECT_EQ(pf_alloc(h, 1024), (db_link{13, 0}));
    pf_get_cursor(h, &cur);
    // 1024 bytes fill pages 13 and 14 exactly, and the cursor again stays at 512 instead of naming
    // page 15.
    EXPECT_EQ(cur, (db_link{14, 512}));
    EXPECT_EQ(pf_alloc(h, 0), DB_NO_LINK);
}

TEST_F(DbTest, AllocationPastTheLastPageFailsAndChangesNothing) {
    open_db();
    pf_handle h = db_handle();
    // Twelve bytes are left on the last page, just enough for the next request.
    ASSERT_EQ(pf_set_cursor(h, db_link{65535, 500}), DB_OK);
    EXPECT_EQ(pf_alloc(h, 12), (db_link{65535, 500}));
    db_link cur;
    pf_get_cursor(h, &cur);
    EXPECT_EQ(cur, (db_link{65535, 512}));
    EXPECT_EQ(pf_alloc(h, 1), DB_NO_LINK);
    // Creating a component and storing a string both need space, so both pass the allocator's
    // failure on to the caller.
    EXPECT_EQ(db_component_create("late"), DB_NO_LINK);
    EXPECT_EQ(db_string_store("text"), DB_NO_LINK);
    pf_get_cursor(h, &cur);
    EXPECT_EQ(cur, (db_link{65535, 512}));
    EXPECT_EQ(db_last_component_id(), 0u) << "the refused create took no id";
    // Two pages remain from here, 1024 bytes. One byte more would need a third page.
    ASSERT_EQ(pf_set_cursor(h, db_link{65534, 0}), DB_OK);
    EXPECT_EQ(pf_alloc(h, 1025), DB_NO_LINK) << "a block that would end on page 65536";
    check_at_end_ = false;  // the cursor was moved by hand past unallocated pages
}

TEST_F(DbTest, IdCounterWrapSearchesFirstFreeSlot) {
    open_db();
    for (int i = 0; i < 3; ++i) ASSERT_NE(db_component_create("c"), DB_NO_LINK);
    ASSERT_EQ(db_component_delete(db_component_find(2)), DB_OK);
    // A counter far above the highest id of 255 cannot supply the next id, so the slots are
    // searched from the start. Ids 1 and 3 are in use and 2 was freed.
    ASSERT_EQ(pf_set_last_id(db_handle(), 0xFFFF), DB_OK);
    EXPECT_EQ(db_new_component_id(), 2u);
    std::uint32_t wrapped = 0;
    pf_get_id_wrapped(db_handle(), &wrapped);
    EXPECT_EQ(wrapped, 1u);
    EXPECT_EQ(db_last_component_id(), 0xFFFFu);
    // Asking for a new id does not reserve it: 2 was returned above and is given to this
    // component. After that 1 to 3 are taken, so the next one gets 4.
    db_link c = db_component_create("again");
    EXPECT_EQ(db_component_id(c), 2u);
    EXPECT_EQ(db_component_id(db_component_create("next")), 4u);
}

// Deleted components give their ids back once the counter reaches the end of the
// table, also after a restart; a counter that names a slot in use (a damaged
// header) never makes a create overwrite that component.
TEST_F(DbTest, FreedIdsComeBackAndUsedSlotsAreNeverTaken) {
    open_db();
    const std::uint32_t max = db_max_component_id();
    for (std::uint32_t i = 1; i <= max; ++i) ASSERT_EQ(db_component_id(db_component_create("c")), i);
    // Zero means that no id is free, since every slot is in use.
    EXPECT_EQ(db_next_component_id(), 0u);
    for (std::uint32_t id : {100u, 7u}) ASSERT_EQ(db_component_delete(db_component_find(id)), DB_OK);
    reopen();
    // Ids come back lowest first, not in the order of deletion: 100 was deleted before 7.
    EXPECT_EQ(db_component_id(db_component_create("again")), 7u);
    EXPECT_EQ(db_component_id(db_component_create("again")), 100u);
    EXPECT_EQ(db_component_create("none left"), DB_NO_LINK);
    EXPECT_EQ(db_last_component_id(), max) << "the counter stays: every id up to it is listed";
    std::uint32_t listed = 0;
    // Each step asks for the component after the current id, starting from 0. If an id cannot be
    // read, 0xFFFF stands in, which is beyond the highest id.
    for (zel::bytes_mut c = db_component_next(0); !c.empty(); c = db_component_next(zel::get_le32(c, COMP_ID).value_or(0xFFFF)))
        ++listed;
    EXPECT_EQ(listed, max);

    // A counter moved back onto components in use.
    for (std::uint32_t id = 4; id <= max; ++id) ASSERT_EQ(db_component_delete(db_component_find(id)), DB_OK);
    // Clears the mark left by the wrap, so the ids below are derived from the counter again.
    ASSERT_EQ(pf_set_id_wrapped(db_handle(), 0), DB_OK);
    // These counters would suggest ids 1, 2 and 3, all in use, so each time the choice must move
    // on to 4.
    for (std::uint16_t counter : {0, 1, 2}) {
        ASSERT_EQ(pf_set_last_id(db_handle(), counter), DB_OK);
        EXPECT_EQ(db_next_component_id(), 4u) << "counter " << counter;
    }
    EXPECT_EQ(db_component_id(db_component_create("four")), 4u);
    EXPECT_EQ(db_last_component_id(), 4u);
    for (std::uint32_t id = 1; id <= 3; ++id) EXPECT_TRUE(db_link_valid(db_component_find(id))) << id;
}

TEST_F(DbTest, ComponentBeyondTheSlotTableIsRefusedCleanly) {
    open_db();
    // Makes ids 1 to 254; the create below takes the last one, 255.
    for (int i = 1; i < 255; ++i) ASSERT_NE(db_component_create("c"), DB_NO_LINK);
    db_link c = db_component_create("last");
    ASSERT_EQ(db_component_id(c), 255u);
    db_link before;
    pf_get_cursor(db_handle(), &before);
    // Flushed before the snapshot, so that a later difference can only come from the refused
    // calls.
    ASSERT_EQ(db_flush(), DB_OK);
    auto b = file_bytes();
    // Slot 256 would start 256 * 8 = 2048 bytes after the start of page 1, which is the start of
    // page 5.
    EXPECT_EQ(db_component_create("one too many"), DB_NO_LINK);
    EXPECT_EQ(db_new_component_id(), 0u);
    db_link after;
    pf_get_cursor(db_handle(), &after);
    EXPECT_EQ(after, before) << "nothing allocated";
    EXPECT_EQ(db_last_component_id(), 255u);
    ASSERT_EQ(db_flush(), DB_OK);
    EXPECT_EQ(file_bytes(), b) << "nothing written, in particular not page 5 (the claim table)";
}

TEST_F(DbTest, ReadOnlyOpenChangesNothing) {
    open_db();
    ASSERT_NE(db_component_create("c"), DB_NO_LINK);
    EXPECT_EQ(db_claim_component(1, 9), 1);
    ASSERT_EQ(db_close(), DB_OK);
    auto b = file_bytes();
    // A normal open would set the claim to 0; here it must still read 9.
    ASSERT_EQ(db_open_read_only(file().c_str()), DB_OK);
    EXPECT_NE(db_component_find(1), DB_NO_LINK);
    std::uint32_t w = 0;
    EXPECT_EQ(db_get_claim(1, &w), DB_OK);
    EXPECT_EQ(w, 9u) << "claims are not reset";
    EXPECT_EQ(db_component_create("d"), DB_NO_LINK);
    EXPECT_TRUE(db_check().empty());
    db_close();
    // Compared after the close, so a write made while closing would show up too.
    EXPECT_EQ(file_bytes(), b);
    // A read-only open reports a missing file instead of creating one.
    EXPECT_EQ(db_open_read_only((dir_ + "/missing").c_str()), DB_NOT_FOUND);
}

}  // namespace

namespace {

// A run read past the cache shows the pages as the cache does: a dirty page with
// its new bytes, the waiting cursor in page 0, zeros past the file's end.
TEST_F(DbTest, PageRunsReadAsTheCacheShowsThem) {
    open_db();
    db_link s = db_string_store("first");
    // Puts the old text in the file, so "FIRST" can only come from the cache.
    ASSERT_EQ(db_flush(), DB_OK);
    // Dirty in the cache only: the new text and an allocation that moved the cursor.
    zel::bytes_mut p = pf_page(db_handle(), s.page, s.offset + 4, PF_WRITE);
    ASSERT_GE(p.size(), 5u);
    std::memcpy(p.data(), "FIRST", 5);
    db_link later = db_string_store("second");
    // The filler shows any byte the read leaves untouched. Eight pages cover the header, the
    // tables and page 7 with the strings.
    std::vector<std::uint8_t> run(8 * PF_PAGE_SIZE, 0xAA);
    ASSERT_LT(s.page, 8u);
    ASSERT_EQ(pf_read_pages(db_handle(), 0, run), DB_OK);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&run[s.page * 512 + s.offset + 4]), 5), "FIRST");
    db_link cur;
    ASSERT_EQ(pf_get_cursor(db_handle(), &cur), DB_OK);
    // "first" takes 9 bytes and "second" 10, so the run must show the cursor at offset 19, not at
    // the 9 that was flushed.
    EXPECT_EQ(rd32(run, PFH_CURSOR_PAGE), cur.page);
    EXPECT_EQ(rd32(run, PFH_CURSOR_OFFSET), cur.offset);
    EXPECT_EQ(later.page, s.page);
    // Far past the end of the file: zeros, and a run that is no whole number of
    // pages or leaves the page range is refused.
    ASSERT_EQ(pf_read_pages(db_handle(), 4000, run), DB_OK);
    EXPECT_TRUE(std::all_of(run.begin(), run.end(), [](std::uint8_t b) { return b == 0; }));
    std::vector<std::uint8_t> odd(PF_PAGE_SIZE + 1);
    EXPECT_NE(pf_read_pages(db_handle(), 0, odd), DB_OK);
    // The first page is valid, but an eight-page run from there goes seven pages past the range.
    EXPECT_NE(pf_read_pages(db_handle(), PF_MAX_PAGES - 1, run), DB_OK);
}

}  // namespace
