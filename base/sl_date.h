// DMI date text: 25 characters laid out like "00000000000000.000000+000" (year in
// four digits, month, day, hour, minute, second in two, a point, six digits of
// microseconds, a sign and three digits of offset from UTC in minutes) followed by
// three zero bytes: 28 bytes in all.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

inline constexpr std::size_t DMI_DATE_SIZE = 28;
inline constexpr std::size_t DMI_DATE_TEXT = 25;
inline constexpr std::string_view DMI_DATE_ZERO = "00000000000000.000000+000";

using dmi_date = std::array<char, DMI_DATE_SIZE>;

struct dmi_clock {
    int year, month, day, hour, minute, second;  // month 1 to 12
    int microseconds;                            // 0 to 999999
    int minutes_west;                            // offset west of UTC, as the C library's timezone
};

// The current local time with milliseconds (as the service's millisecond clock
// gives them, times 1000) and the zone offset.
dmi_clock dmi_clock_now();

// Formats with "%04d%02d%02d%02d%02d%02d.%06d%04d", then puts "-" at index 21 when
// the offset is west of UTC (greater than 0) and "+" otherwise.
dmi_date dmi_date_format(const dmi_clock& c);

// dmi_date_format of the current local time.
dmi_date dmi_date_now();

// True when `text` is exactly 25 characters in the layout above: digit groups of
// 4, 2, 2, 2, 2, 2, ".", 6, "+" or "-", 3. A group is valid when it is all decimal
// digits, or when it starts with "*" and is all "*".
bool dmi_date_check(std::string_view text);
