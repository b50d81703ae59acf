/*
 * Turns a report into one text and sends it to one of two sinks, chosen on each call by the
 * ZEL_EVENTLOG variable: a line appended to a file, or a syslog message. Both carry the same
 * joined strings, but only the file line has the event id. The syslog calls share process-wide
 * state and run under one mutex, while the file route takes no lock and relies on a single
 * appending write.
 */
#include "platform/eventlog.h"

#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>

#include "platform/os_error.h"

namespace {

// syslog keeps the ident pointer, so it lives here while the log is open.
std::mutex g_syslog_mutex;

void append_clean(std::string& line, std::string_view s) {
    for (char c : s) line += (c == '\n' || c == '\r') ? ' ' : c;
}

// The strings "a" and "b\nc" give "a | b c"; an empty span gives an empty text.
std::string entry_text(std::span<const std::string_view> strings) {
    std::string text;
    for (std::size_t i = 0; i < strings.size(); ++i) {
        if (i) text += " | ";
        append_clean(text, strings[i]);
    }
    return text;
}

int write_file(const char* path, std::string_view source, evlog_type type, std::uint32_t id,
               const std::string& text) {
    char stamp[32];
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    ::gmtime_r(&now, &tm);
    std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &tm);
    std::string line = stamp;
    line += ' ';
    append_clean(line, source);
    line += '[' + std::to_string(::getpid()) + "] " + evlog_type_name(type);
    if (id) line += " id=" + std::to_string(id);
    line += ": " + text + '\n';
    int fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
    if (fd < 0) return os_fail(OS_E_SYSTEM, std::string(path) + ": " + std::strerror(errno), errno);
    // One write with O_APPEND: concurrent writers never interleave inside a line.
    ssize_t n = ::write(fd, line.data(), line.size());
    // Kept before close, which may overwrite errno.
    int err = errno;
    ::close(fd);
    // A partial write sets no errno, so the recorded system error is 0 unless write itself
    // returned -1.
    if (n != static_cast<ssize_t>(line.size()))
        return os_fail(OS_E_SYSTEM, std::string(path) + ": short write", n < 0 ? err : 0);
    return OS_OK;
}

}  // namespace

const char* evlog_type_name(evlog_type type) {
    switch (type) {
    case EVLOG_ERROR: return "error";
    case EVLOG_WARNING: return "warning";
    case EVLOG_INFORMATION: return "information";
    }
    // Reached only by a value outside the enum, which evlog_report likewise logs at LOG_INFO.
    return "information";
}

int evlog_report(std::string_view source, evlog_type type, std::uint32_t event_id,
                 std::span<const std::string_view> strings) {
    std::string text = entry_text(strings);
    // A variable that is set but empty counts as unset and leads to syslog.
    if (const char* path = std::getenv("ZEL_EVENTLOG"); path && *path)
        return write_file(path, source, type, event_id, text);
    int prio = type == EVLOG_ERROR ? LOG_ERR : type == EVLOG_WARNING ? LOG_WARNING : LOG_INFO;
    std::lock_guard<std::mutex> hold(g_syslog_mutex);
    // openlog needs a NUL-terminated string, which a string_view does not promise, and this copy
    // outlives closelog.
    std::string ident(source);
    ::openlog(ident.c_str(), LOG_PID | LOG_NDELAY, LOG_DAEMON);
    ::syslog(prio, "%s", text.c_str());
    ::closelog();
    return OS_OK;
}

int evlog_report(std::string_view source, evlog_type type, std::uint32_t event_id,
                 std::initializer_list<std::string_view> strings) {
    return evlog_report(source, type, event_id, std::span<const std::string_view>(strings.begin(), strings.size()));
}
