/*
 * Turns the local wall clock into fixed-width date text and checks such text by its shape.
 * dmi_date_now reads the clock into a dmi_clock and formats that; dmi_date_check stands apart and
 * tests the separators, then each digit group.
 */
#include "base/sl_date.h"

#include <cstdio>
#include <ctime>
#include <sys/time.h>

dmi_clock dmi_clock_now() {
    timeval tv{};
    gettimeofday(&tv, nullptr);
    std::tm tm{};
    time_t secs = tv.tv_sec;
    localtime_r(&secs, &tm);
    dmi_clock c{};
    c.year = tm.tm_year + 1900;
    c.month = tm.tm_mon + 1;
    c.day = tm.tm_mday;
    c.hour = tm.tm_hour;
    c.minute = tm.tm_min;
    c.second = tm.tm_sec;
    c.microseconds = static_cast<int>(tv.tv_usec / 1000) * 1000;
    // tm_gmtoff counts seconds east of UTC, so the sign is turned: 3600 becomes -60.
    c.minutes_west = static_cast<int>(-tm.tm_gmtoff / 60);
    return c;
}

dmi_date dmi_date_format(const dmi_clock& c) {
    dmi_date d{};
    char buf[64];
    int n = std::snprintf(buf, sizeof buf, "%04d%02d%02d%02d%02d%02d.%06d%04d", c.year, c.month, c.day, c.hour,
                          c.minute, c.second, c.microseconds, c.minutes_west);
    // Out-of-range fields would widen the text; it is cut to its 25 places.
    for (int i = 0; i < n && i < static_cast<int>(DMI_DATE_TEXT); ++i) d[i] = buf[i];
    // The offset's four places start here, and the sign replaces the leading zero or minus: 300 is
    // printed as "0300" and becomes "-300", -60 is printed as "-060" and becomes "+060".
    d[21] = c.minutes_west > 0 ? '-' : '+';
    return d;
}

dmi_date dmi_date_now() { return dmi_date_format(dmi_clock_now()); }

namespace {
// Mixed groups such as "1*" fail both tests.
bool group_ok(std::string_view g) {
    bool digits = true, stars = !g.empty() && g[0] == '*';
    for (char ch : g) {
        digits = digits && ch >= '0' && ch <= '9';
        stars = stars && ch == '*';
    }
    return digits || stars;
}
}  // namespace

bool dmi_date_check(std::string_view t) {
    // The length comes first, so the fixed positions below lie inside the text.
    if (t.size() != DMI_DATE_TEXT) return false;
    if (t[14] != '.' || (t[21] != '+' && t[21] != '-')) return false;
    static constexpr std::pair<int, int> groups[] = {{0, 4}, {4, 2}, {6, 2}, {8, 2}, {10, 2},
                                                     {12, 2}, {15, 6}, {22, 3}};
    for (auto [at, len] : groups)
        if (!group_ok(t.substr(at, len))) return false;
    return true;
}
