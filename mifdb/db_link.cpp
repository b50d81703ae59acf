// db_link field access.
#include "mifdb/mifdb.h"

// An empty or short record gives DB_NO_LINK, so lookups chain without checks.
db_link db_link_get(zel::bytes_view rec, std::size_t off) {
    auto p = zel::get_le32(rec, off);
    auto o = zel::get_le32(rec, off + 4);
    if (!p || !o) return DB_NO_LINK;
    return db_link{*p, *o};
}

bool db_link_put(zel::bytes_mut rec, std::size_t off, db_link v) {
    // Checks all 8 bytes first, so no link is half written.
    if (!zel::fits(rec.size(), off, 8)) return false;
    zel::put_le32(rec, off, v.page);
    zel::put_le32(rec, off + 4, v.offset);
    return true;
}
