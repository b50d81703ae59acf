// The event log: one entry per report, to syslog or to a file.
//
// With ZEL_EVENTLOG set, each entry is appended as one line to that file:
//   2026-12-22T04:05:06Z Kavel[1234] error: Kavel error: 5 | SetServiceStatus
// (time in UTC, source, process id, severity, the strings joined by " | ";
// line breaks inside a string become blanks so that an entry stays one line).
// Otherwise the entry goes to syslog (facility daemon) with the source as ident.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string_view>

// Severities, numbered like the event types of the original platform.
enum evlog_type : std::uint16_t {
    EVLOG_ERROR = 1,
    EVLOG_WARNING = 2,
    EVLOG_INFORMATION = 4,
};

// Writes one entry. `event_id` is kept in the file line only when not 0
// (" id=N" after the severity). OS_OK or OS_E_SYSTEM.
int evlog_report(std::string_view source, evlog_type type, std::uint32_t event_id,
                 std::span<const std::string_view> strings);
int evlog_report(std::string_view source, evlog_type type, std::uint32_t event_id,
                 std::initializer_list<std::string_view> strings);

// "error", "warning", "information".
const char* evlog_type_name(evlog_type type);
