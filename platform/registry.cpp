/*
 * Keeps a registry as one REGEDIT4 text file and answers queries from a freshly parsed copy. Reads
 * go through with_tree, which checks the key, then reg_load, which parses the file into a
 * reg_tree. Writes go through mutate, which takes a lock, loads the tree, lets a callback change
 * it and renames a newly formatted file over the old. Readers take no lock: the rename gives them
 * either the old text or the new. Keys and names compare without regard to ASCII case, and the
 * first spelling stored is kept.
 */
#include "platform/registry.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>

#include "platform/os_error.h"
#include "platform/unique_fd.h"

namespace {

constexpr std::size_t MAX_FILE = 64u << 20;   // a registry file larger than this is refused
constexpr std::string_view HEADER = "REGEDIT4";

// Folds ASCII letters only, whatever the locale, so bytes above 0x7f, such as those of UTF-8 text,
// compare exactly.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequal(std::string_view a, std::string_view b) {
    // Besides being quick, the length test keeps b[i] in range in the loop.
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}

// True when `path` lies strictly below `key` (case-insensitive prefix plus '\').
bool is_below(std::string_view path, std::string_view key) {
    // The size test comes first because it guards the index, and it also ensures that at least one
    // character follows the backslash. With key `A\B`, the path `A\B\C` matches and `A\BCD` does
    // not, since its character at index 3 is 'C'.
    return path.size() > key.size() + 1 && path[key.size()] == '\\' && iequal(path.substr(0, key.size()), key);
}

// Splits "A\B\C" into its components; false on an empty component.
bool split_path(std::string_view p, std::vector<std::string_view>& parts) {
    parts.clear();
    std::size_t start = 0;
    for (;;) {
        std::size_t end = p.find('\\', start);
        std::string_view part = p.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        // Catches an empty path as well as a doubled backslash in the middle. The parts already
        // pushed are views into `p`, so they live only as long as its buffer.
        if (part.empty()) return false;
        parts.push_back(part);
        if (end == std::string_view::npos) return true;
        start = end + 1;
    }
}

// Checks a key path and writes it in its full form (HKLM -> HKEY_LOCAL_MACHINE,
// no leading or trailing backslash).
std::optional<std::string> normalize_key(std::string_view key) {
    while (!key.empty() && key.front() == '\\') key.remove_prefix(1);
    while (!key.empty() && key.back() == '\\') key.remove_suffix(1);
    std::vector<std::string_view> parts;
    if (key.empty() || !split_path(key, parts)) return std::nullopt;
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        // The path is later written as one `[path]` line, so brackets and control characters, line
        // breaks among them, are refused here, before they can reach the file.
        for (char c : parts[i])
            if (static_cast<unsigned char>(c) < 0x20 || c == '[' || c == ']') return std::nullopt;
        if (i) out += '\\';
        // Only this abbreviation is expanded, and only as the whole first component:
        // `hklm\Software` becomes `HKEY_LOCAL_MACHINE\Software`. The other parts keep the spelling
        // they came with.
        if (i == 0 && iequal(parts[0], "HKLM")) out += "HKEY_LOCAL_MACHINE";
        else out += parts[i];
    }
    // Refuses other roots, so `HKCU\X` fails because it is not expanded above. A bare `HKEY_`
    // fails too, since the name must go on after the prefix.
    if (!(out.size() > 5 && iequal(std::string_view(out).substr(0, 5), "HKEY_"))) return std::nullopt;
    return out;
}

int bad_key(std::string_view key) {
    return os_fail(OS_E_INVALID, "invalid registry key \"" + std::string(key) + "\"");
}

// ---- Parsing ----

struct parser {
    // Not owned: next_line hands out views into this text, so the caller's buffer must outlive the
    // parser and those views.
    std::string_view text;
    std::size_t pos = 0;
    int line = 0;        // physical line of the last line read
    reg_diag* diag;

    // Fills only `diag` and leaves the thread's last error alone; reg_load later builds that from
    // the line and the message.
    int fail(int at, std::string msg) {
        diag->line = at;
        diag->message = std::move(msg);
        return OS_E_MALFORMED;
    }

    // Next physical line without its end, or nullopt at the end of the text.
    std::optional<std::string_view> next_line() {
        // A newline at the very end closes the last line and does not start an empty one: "a\nb\n"
        // gives two lines, numbered 1 and 2.
        if (pos >= text.size()) return std::nullopt;
        std::size_t end = text.find('\n', pos);
        std::string_view l = text.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
        pos = end == std::string_view::npos ? text.size() : end + 1;
        if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
        ++line;
        return l;
    }
};

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// Reads a quoted string at s[i] == '"'; on success i is past the closing quote.
bool read_quoted(std::string_view s, std::size_t& i, std::string& out, std::string& err) {
    ++i;
    out.clear();
    while (i < s.size()) {
        char c = s[i++];
        if (c == '"') return true;
        if (c == '\\') {
            if (i >= s.size()) break;
            char e = s[i++];
            // Accepts exactly the two escapes that format_quoted writes. A path must therefore
            // double its backslashes: `"C:\\dir"` reads as `C:\dir`, while `"C:\dir"` fails on
            // `\d`.
            if (e != '\\' && e != '"') {
                err = std::string("unknown escape \\") + e + " in quoted text";
                return false;
            }
            out += e;
        } else {
            out += c;
        }
    }
    // Also reached when the text stops right after a backslash, so that counts as unclosed text
    // and not as a bad escape.
    err = "quoted text has no closing quote";
    return false;
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    c = lower(c);
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

bool parse_hex_bytes(std::string_view s, std::vector<std::uint8_t>& out, std::string& err) {
    out.clear();
    s = trim(s);
    // No bytes at all is valid data. Once there is one byte, each comma must be followed by
    // another: "01,02" gives two bytes, while "01," fails on its empty last token.
    if (s.empty()) return true;
    std::size_t i = 0;
    for (;;) {
        std::string_view tok;
        std::size_t comma = s.find(',', i);
        tok = trim(s.substr(i, comma == std::string_view::npos ? std::string_view::npos : comma - i));
        if (tok.size() != 2 || hex_digit(tok[0]) < 0 || hex_digit(tok[1]) < 0) {
            err = "bad byte \"" + std::string(tok) + "\" in hex data (two hex digits expected)";
            return false;
        }
        out.push_back(static_cast<std::uint8_t>(hex_digit(tok[0]) * 16 + hex_digit(tok[1])));
        if (comma == std::string_view::npos) return true;
        i = comma + 1;
    }
}

// Parses the data after '=' into `v`.
bool parse_data(std::string_view d, reg_value& v, std::string& err) {
    d = trim(d);
    if (d.empty()) {
        err = "value has no data after '='";
        return false;
    }
    if (d.front() == '"') {
        std::size_t i = 0;
        std::string text;
        if (!read_quoted(d, i, text, err)) return false;
        // `i` stands just past the closing quote here, so only blanks may remain on the line.
        if (!trim(d.substr(i)).empty()) {
            err = "unexpected text after the closing quote";
            return false;
        }
        v.type = REG_TYPE_STRING;
        v.data.assign(text.begin(), text.end());
        return true;
    }
    if (d.size() >= 6 && iequal(d.substr(0, 6), "dword:")) {
        std::string_view h = trim(d.substr(6));
        if (h.empty() || h.size() > 8) {
            err = "dword needs 1 to 8 hex digits";
            return false;
        }
        std::uint32_t x = 0;
        for (char c : h) {
            int dig = hex_digit(c);
            if (dig < 0) {
                err = "bad hex digit in dword";
                return false;
            }
            // At most 8 digits were let through, which fill 32 bits exactly, so nothing is shifted
            // out. For "dword:1f" x becomes 1, then 1 * 16 + 15 = 31.
            x = x * 16 + static_cast<std::uint32_t>(dig);
        }
        v.type = REG_TYPE_DWORD;
        // Stored low byte first whatever the machine's byte order, so 31 becomes 1f 00 00 00;
        // format_value and reg_value_dword rebuild the number in the same order.
        v.data = {static_cast<std::uint8_t>(x), static_cast<std::uint8_t>(x >> 8),
                  static_cast<std::uint8_t>(x >> 16), static_cast<std::uint8_t>(x >> 24)};
        return true;
    }
    if (d.size() >= 3 && iequal(d.substr(0, 3), "hex")) {
        std::string_view rest = d.substr(3);
        std::uint32_t type = REG_TYPE_BINARY;
        if (!rest.empty() && rest.front() == '(') {
            std::size_t close = rest.find(')');
            // A missing ')' leaves `num` empty, so the next test covers that case too and `close`
            // is a real position by the time it is used to cut `rest`.
            std::string_view num = close == std::string_view::npos ? std::string_view{} : rest.substr(1, close - 1);
            if (num.empty() || num.size() > 8) {
                err = "bad value type in hex(...)";
                return false;
            }
            type = 0;
            for (char c : num) {
                int dig = hex_digit(c);
                if (dig < 0) {
                    err = "bad value type in hex(...)";
                    return false;
                }
                type = type * 16 + static_cast<std::uint32_t>(dig);
            }
            rest = rest.substr(close + 1);
        }
        if (rest.empty() || rest.front() != ':') {
            err = "hex data needs ':'";
            return false;
        }
        if (!parse_hex_bytes(rest.substr(1), v.data, err)) return false;
        v.type = type;
        // Text types carry their terminating NUL in the file, not in memory.
        if ((type == REG_TYPE_STRING || type == REG_TYPE_EXPAND) && !v.data.empty() && v.data.back() == 0)
            v.data.pop_back();
        return true;
    }
    if (d == "-") {
        err = "value deletion (=-) is not kept in the registry file";
        return false;
    }
    err = "unknown value data \"" + std::string(d.substr(0, 20)) + "\"";
    return false;
}

// The pointer goes into t.keys, and adding a key may move the vector's elements. Fetch it again
// after a push_back, as the callers here do.
reg_key* find_key(reg_tree& t, std::string_view path) {
    for (auto& k : t.keys)
        if (iequal(k.path, path)) return &k;
    return nullptr;
}

reg_value* find_value(reg_key& k, std::string_view name) {
    for (auto& v : k.values)
        if (iequal(v.name, name)) return &v;
    return nullptr;
}

void put_value(reg_key& k, reg_value v) {
    // An existing value keeps its place and the spelling of its name; only type and data change.
    // When a file holds the same name twice under a key, the later line therefore wins.
    if (reg_value* old = find_value(k, v.name)) {
        old->type = v.type;
        old->data = std::move(v.data);
    } else {
        k.values.push_back(std::move(v));
    }
}

// ---- Formatting ----

void format_quoted(std::string& out, std::string_view s) {
    out += '"';
    for (char c : s) {
        // These are the only two characters read_quoted treats specially, so escaping them is
        // enough for the text to read back unchanged.
        if (c == '\\' || c == '"') out += '\\';
        out += c;
    }
    out += '"';
}

bool plain_text(const std::vector<std::uint8_t>& d) {
    // A line break inside quotes would split the value's line, so strings with control characters
    // go out as hex instead. Bytes from 0x80 up stay readable text, and empty data counts as
    // plain.
    for (std::uint8_t c : d)
        if (c < 0x20 || c == 0x7f) return false;
    return true;
}

// Breaks lines after a comma, once the column has passed 76. `"a"=hex:` takes 8 columns, so the
// comma after byte 23 ends at 8 + 3 * 23 = 77 and byte 24 starts a new line, indented by two.
// reg_parse drops the backslash and the indent when it joins the lines again.
void format_hex(std::string& out, std::size_t start_col, const std::vector<std::uint8_t>& d) {
    static const char hex[] = "0123456789abcdef";
    std::size_t col = start_col;
    for (std::size_t i = 0; i < d.size(); ++i) {
        if (i) {
            out += ',';
            ++col;
            if (col > 76) {
                out += "\\\n  ";
                col = 2;
            }
        }
        out += hex[d[i] >> 4];
        out += hex[d[i] & 15];
        col += 2;
    }
}

void format_value(std::string& out, const reg_value& v) {
    // Remembered so that the column where hex data starts can be worked out below, with the length
    // of the name included.
    std::size_t begin = out.size();
    if (v.name.empty()) out += '@';
    else format_quoted(out, v.name);
    out += '=';
    if (v.type == REG_TYPE_STRING && plain_text(v.data)) {
        format_quoted(out, std::string_view(reinterpret_cast<const char*>(v.data.data()), v.data.size()));
    } else if (v.type == REG_TYPE_DWORD && v.data.size() == 4) {
        char buf[16];
        std::uint32_t x = v.data[0] | (v.data[1] << 8) | (v.data[2] << 16) | (static_cast<std::uint32_t>(v.data[3]) << 24);
        std::snprintf(buf, sizeof buf, "dword:%08x", x);
        out += buf;
    } else {
        std::vector<std::uint8_t> d = v.data;
        // Puts back the terminating NUL that parse_data strips. Without it, text that really ends
        // in a zero byte would lose that byte at the next load.
        if (v.type == REG_TYPE_STRING || v.type == REG_TYPE_EXPAND) d.push_back(0);
        if (v.type == REG_TYPE_BINARY) {
            out += "hex:";
        } else {
            char buf[24];
            // The type is printed in hex because parse_data reads the number in the parentheses in
            // base 16.
            std::snprintf(buf, sizeof buf, "hex(%x):", v.type);
            out += buf;
        }
        format_hex(out, out.size() - begin, d);
    }
    out += '\n';
}

// ---- Files ----

int read_file(const std::string& path, std::string& out, bool& missing) {
    missing = false;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        // A file that is not there is reported through `missing` and not as a failure, so that
        // reg_load can treat it as an empty registry.
        if (errno == ENOENT) {
            missing = true;
            return OS_OK;
        }
        return os_fail(errno == EACCES ? OS_E_ACCESS : OS_E_SYSTEM, path + ": " + std::strerror(errno), errno);
    }
    unique_fd hold(fd);
    out.clear();
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return os_fail(OS_E_SYSTEM, path + ": " + std::strerror(errno), errno);
        }
        if (n == 0) return OS_OK;
        // Checked before the append, so `out` never grows past the limit. On this or a read error
        // it may hold part of the file, which reg_load does not parse.
        if (out.size() + static_cast<std::size_t>(n) > MAX_FILE) return os_fail(OS_E_TOO_BIG, path + ": registry file too large");
        out.append(buf, static_cast<std::size_t>(n));
    }
}

// Returns 0 or an errno, not an OS_E code; replace_file turns it into one. A short write goes on
// with the rest of the text.
int write_all(int fd, std::string_view s) {
    while (!s.empty()) {
        ssize_t n = ::write(fd, s.data(), s.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        s.remove_prefix(static_cast<std::size_t>(n));
    }
    return 0;
}

// Replaces `path` by `text` through a temporary file in the same directory.
int replace_file(const std::string& path, const std::string& text) {
    // It must be in the same directory because rename cannot move a file across file systems.
    std::string tmp = path + ".XXXXXX";
    int fd = ::mkstemp(tmp.data());
    if (fd < 0) return os_fail(OS_E_SYSTEM, tmp + ": " + std::strerror(errno), errno);
    unique_fd hold(fd);
    struct stat st {};
    // mkstemp makes the file readable by its owner only. Copying the old mode, or using 0644 for a
    // first file, keeps the registry readable to those who could read it before.
    mode_t mode = ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0644;
    int err = ::fchmod(fd, mode) == 0 ? 0 : errno;
    // Each step runs only if those before it succeeded, so `err` keeps the first failure and the
    // rename is reached only with the full text written and synced.
    if (!err) err = write_all(fd, text);
    if (!err && ::fsync(fd) != 0) err = errno;
    if (!err && ::rename(tmp.c_str(), path.c_str()) != 0) err = errno;
    // The old registry is still in place on every path that gets here, so only the temporary file
    // has to go.
    if (err) {
        ::unlink(tmp.c_str());
        return os_fail(OS_E_SYSTEM, path + ": " + std::strerror(err), err);
    }
    return OS_OK;
}

// Runs `change` on the registry under the writers' lock and stores the result.
int mutate(const std::function<int(reg_tree&)>& change) {
    std::string path = reg_file_path();
    // The lock is on a file of its own because each write puts a new file under `path`: a lock
    // held on the old registry file would not stop a writer that opens the new one. Closing `lk`
    // on return releases it.
    std::string lock = path + ".lock";
    unique_fd lk(::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
    if (!lk) return os_fail(errno == EACCES ? OS_E_ACCESS : OS_E_SYSTEM, lock + ": " + std::strerror(errno), errno);
    while (::flock(lk.get(), LOCK_EX) != 0)
        if (errno != EINTR) return os_fail(OS_E_SYSTEM, lock + ": flock: " + std::strerror(errno), errno);
    reg_tree tree;
    // Loading happens under the lock, so no change made by another writer between load and store
    // is lost. A file that does not parse ends the call here and is not overwritten.
    if (int rc = reg_load(path, tree); rc != OS_OK) return rc;
    // When `change` fails, nothing is written, so a callback may report a missing key or value
    // without undoing anything.
    if (int rc = change(tree); rc != OS_OK) return rc;
    // The whole file is written anew from the tree. Comment lines and the original layout are not
    // part of the tree, so they do not survive a write.
    return replace_file(path, reg_format(tree));
}

int with_tree(std::string_view key, std::string& norm, reg_tree& tree) {
    // The key is checked before the file is read, so a bad key gives OS_E_INVALID even when the
    // file is missing or malformed.
    auto k = normalize_key(key);
    if (!k) return bad_key(key);
    norm = *k;
    return reg_load(reg_file_path(), tree);
}

// A key also exists when only something below it has a section: `[HKEY_LOCAL_MACHINE\A\B]` alone
// makes `HKEY_LOCAL_MACHINE\A` present, although find_key returns null for it.
bool key_present(const reg_tree& t, std::string_view key) {
    for (const auto& k : t.keys)
        if (iequal(k.path, key) || is_below(k.path, key)) return true;
    return false;
}

int not_found(std::string_view what) { return os_fail(OS_E_NOT_FOUND, std::string(what)); }

}  // namespace

// ---- Values ----

reg_value reg_make_string(std::string_view name, std::string_view text) {
    // The bytes are stored without a terminating NUL, as parse_data leaves them too; one is added
    // only when the value is written as hex.
    return reg_value{std::string(name), REG_TYPE_STRING, std::vector<std::uint8_t>(text.begin(), text.end())};
}
reg_value reg_make_expand(std::string_view name, std::string_view text) {
    return reg_value{std::string(name), REG_TYPE_EXPAND, std::vector<std::uint8_t>(text.begin(), text.end())};
}
reg_value reg_make_dword(std::string_view name, std::uint32_t x) {
    return reg_value{std::string(name), REG_TYPE_DWORD,
                     {static_cast<std::uint8_t>(x), static_cast<std::uint8_t>(x >> 8),
                      static_cast<std::uint8_t>(x >> 16), static_cast<std::uint8_t>(x >> 24)}};
}
reg_value reg_make_binary(std::string_view name, std::vector<std::uint8_t> bytes) {
    return reg_value{std::string(name), REG_TYPE_BINARY, std::move(bytes)};
}

int reg_value_string(const reg_value& v, std::string& out) {
    if (v.type != REG_TYPE_STRING && v.type != REG_TYPE_EXPAND)
        return os_fail(OS_E_TYPE, "value \"" + v.name + "\" is not a string");
    // Copies all bytes by count, so zero bytes inside the data end up in the string.
    out.assign(v.data.begin(), v.data.end());
    return OS_OK;
}

int reg_value_dword(const reg_value& v, std::uint32_t& out) {
    if (v.type != REG_TYPE_DWORD || v.data.size() != 4)
        return os_fail(OS_E_TYPE, "value \"" + v.name + "\" is not a dword");
    // The top byte is cast before its shift because it would otherwise be promoted to int, where a
    // byte of 0x80 or more shifted by 24 does not fit.
    out = v.data[0] | (v.data[1] << 8) | (v.data[2] << 16) | (static_cast<std::uint32_t>(v.data[3]) << 24);
    return OS_OK;
}

// ---- Model ----

int reg_parse(std::string_view text, reg_tree& out, reg_diag& diag) {
    // `out` is emptied first and filled only at the end from a local tree, so a failed parse
    // leaves it empty and not half filled.
    out.keys.clear();
    diag = reg_diag{};
    parser p{text, 0, 0, &diag};
    bool header = false;
    reg_key* cur = nullptr;
    reg_tree tree;
    while (auto l = p.next_line()) {
        // Taken before any continuation lines are read, so errors in wrapped data name the line
        // where the value starts.
        int at = p.line;
        // An owned copy, because joined lines do not lie next to each other in the input. `s`
        // below is a view into it and holds for this round only.
        std::string logical(trim(*l));
        // A trailing backslash continues the line (hex data wrapped by writers).
        while (!logical.empty() && logical.back() == '\\' && (logical.front() == '"' || logical.front() == '@')) {
            // Only lines that start like a value are joined, so a comment ending in a backslash
            // does not swallow the line after it.
            auto more = p.next_line();
            if (!more) return p.fail(p.line, "line continues past the end of the file");
            logical.pop_back();
            logical += trim(*more);
        }
        std::string_view s = logical;
        // Comes before the header test, so blank lines and comments may stand above REGEDIT4. A
        // text with nothing else in it, even an empty one, parses to an empty tree.
        if (s.empty() || s.front() == ';') continue;
        if (!header) {
            if (s != HEADER) return p.fail(at, "not a REGEDIT4 file (first line must be REGEDIT4)");
            header = true;
            continue;
        }
        if (s.front() == '[') {
            if (s.back() != ']') return p.fail(at, "key line has no closing ']'");
            std::string_view name = s.substr(1, s.size() - 2);
            if (!name.empty() && name.front() == '-') return p.fail(at, "key deletion ([-...]) is not kept in the registry file");
            auto norm = normalize_key(name);
            if (!norm) return p.fail(at, "invalid key name \"" + std::string(name) + "\"");
            // A key whose section appears again, in whatever case, goes on with the first one, so
            // the tree holds one entry per key.
            cur = find_key(tree, *norm);
            if (!cur) {
                tree.keys.push_back(reg_key{*norm, {}});
                // The push_back may have moved the keys, so `cur` is set anew here; it then stays
                // valid until the next section, since values are added inside the key.
                cur = &tree.keys.back();
            }
            continue;
        }
        if (!cur) return p.fail(at, "value line before the first key");
        reg_value v;
        std::size_t i = 0;
        std::string err;
        if (s.front() == '@') {
            // '@' leaves v.name empty, which is how the default value is stored. A name written as
            // "" gives the same, and format_value writes both as '@'.
            i = 1;
        } else if (s.front() == '"') {
            if (!read_quoted(s, i, v.name, err)) return p.fail(at, "value name: " + err);
        } else {
            return p.fail(at, "line is neither a key, a value nor a comment");
        }
        while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
        if (i >= s.size() || s[i] != '=') return p.fail(at, "value name is not followed by '='");
        if (!parse_data(s.substr(i + 1), v, err)) return p.fail(at, err);
        put_value(*cur, std::move(v));
    }
    out = std::move(tree);
    return OS_OK;
}

std::string reg_format(const reg_tree& tree) {
    std::string out = "REGEDIT4\n";
    // Keys and values go out in tree order, so entries that did not change keep their order from
    // one write to the next.
    for (const auto& k : tree.keys) {
        out += "\n[" + k.path + "]\n";
        for (const auto& v : k.values) format_value(out, v);
    }
    return out;
}

std::string reg_file_path() {
    const char* p = std::getenv("ZEL_REGISTRY");
    // An empty ZEL_REGISTRY counts as unset. The variable is read at each call, so a change takes
    // effect with the next operation.
    return p && *p ? std::string(p) : std::string("/etc/zel/registry.reg");
}

int reg_load(const std::string& path, reg_tree& out) {
    std::string text;
    bool missing = false;
    out.keys.clear();
    if (int rc = read_file(path, text, missing); rc != OS_OK) return rc;
    // No file means an empty registry: queries then answer OS_E_NOT_FOUND, and the first write
    // creates the file.
    if (missing) return OS_OK;
    reg_diag diag;
    if (reg_parse(text, out, diag) != OS_OK)
        return os_fail(OS_E_MALFORMED, path + ":" + std::to_string(diag.line) + ": " + diag.message);
    return OS_OK;
}

// ---- Reading ----

int reg_key_exists(std::string_view key) {
    std::string k;
    reg_tree t;
    if (int rc = with_tree(key, k, t); rc != OS_OK) return rc;
    return key_present(t, k) ? OS_OK : not_found("no registry key " + k);
}

int reg_get_value(std::string_view key, std::string_view name, reg_value& out) {
    std::string k;
    reg_tree t;
    if (int rc = with_tree(key, k, t); rc != OS_OK) return rc;
    reg_key* rk = find_key(t, k);
    // A key that exists only through its subkeys has no entry and so no values; the text then
    // blames the value and not the key. The code is OS_E_NOT_FOUND either way.
    if (!rk) return key_present(t, k) ? not_found("no value \"" + std::string(name) + "\" in " + k)
                                      : not_found("no registry key " + k);
    reg_value* v = find_value(*rk, name);
    if (!v) return not_found("no value \"" + std::string(name) + "\" in " + k);
    out = *v;
    return OS_OK;
}

int reg_get_string(std::string_view key, std::string_view name, std::string& out) {
    reg_value v;
    // Fails with OS_E_NOT_FOUND when the value is missing and with OS_E_TYPE when it is no string,
    // so callers can tell the two apart. `out` is not touched in either case.
    if (int rc = reg_get_value(key, name, v); rc != OS_OK) return rc;
    return reg_value_string(v, out);
}

int reg_get_dword(std::string_view key, std::string_view name, std::uint32_t& out) {
    reg_value v;
    if (int rc = reg_get_value(key, name, v); rc != OS_OK) return rc;
    return reg_value_dword(v, out);
}

int reg_list_subkeys(std::string_view key, std::vector<std::string>& out) {
    std::string k;
    reg_tree t;
    out.clear();
    if (int rc = with_tree(key, k, t); rc != OS_OK) return rc;
    if (!key_present(t, k)) return not_found("no registry key " + k);
    for (const auto& rk : t.keys) {
        if (!is_below(rk.path, k)) continue;
        // is_below ensures that at least one character follows the backslash, so `rest` is not
        // empty. For key `HKEY_LOCAL_MACHINE\A` and path `HKEY_LOCAL_MACHINE\A\B\C`, `rest` is
        // `B\C` and the child is `B`.
        std::string_view rest = std::string_view(rk.path).substr(k.size() + 1);
        std::string_view child = rest.substr(0, rest.find('\\'));
        bool seen = false;
        // Several sections can lie below the same child, and their spelling may differ in case.
        // The child is listed once, as first spelled in the file.
        for (const auto& o : out) seen = seen || iequal(o, child);
        if (!seen) out.emplace_back(child);
    }
    return OS_OK;
}

int reg_list_values(std::string_view key, std::vector<reg_value>& out) {
    std::string k;
    reg_tree t;
    out.clear();
    if (int rc = with_tree(key, k, t); rc != OS_OK) return rc;
    if (!key_present(t, k)) return not_found("no registry key " + k);
    // A key without a section of its own is still a success, with an empty list.
    if (reg_key* rk = find_key(t, k)) out = rk->values;
    return OS_OK;
}

// ---- Writing ----

int reg_create_key(std::string_view key) {
    auto k = normalize_key(key);
    if (!k) return bad_key(key);
    return mutate([&](reg_tree& t) {
        // Parents need no sections of their own, since key_present finds them through this one.
        // Creating a key that exists succeeds and keeps its values.
        if (!find_key(t, *k)) t.keys.push_back(reg_key{*k, {}});
        return OS_OK;
    });
}

int reg_set_value(std::string_view key, const reg_value& v) {
    auto k = normalize_key(key);
    if (!k) return bad_key(key);
    // Checked before the lock is taken. A dword of another length could be stored, but
    // reg_value_dword would then refuse to read it.
    if (v.type == REG_TYPE_DWORD && v.data.size() != 4) return os_fail(OS_E_INVALID, "dword value needs 4 bytes");
    // A line break in a name would split its line in the file and break it for every reader.
    for (unsigned char c : v.name)
        if (c < 0x20 || c == 0x7f) return os_fail(OS_E_INVALID, "value name holds control characters");
    return mutate([&](reg_tree& t) {
        reg_key* rk = find_key(t, *k);
        if (!rk) {
            t.keys.push_back(reg_key{*k, {}});
            // Points to the new element after the push_back, which may have moved all the others.
            rk = &t.keys.back();
        }
        // The key is created on demand, so callers need no reg_create_key first. Control
        // characters in string data are fine here, as format_value switches to hex for them.
        put_value(*rk, v);
        return OS_OK;
    });
}

int reg_set_string(std::string_view key, std::string_view name, std::string_view text) {
    return reg_set_value(key, reg_make_string(name, text));
}

int reg_set_dword(std::string_view key, std::string_view name, std::uint32_t v) {
    return reg_set_value(key, reg_make_dword(name, v));
}

int reg_delete_value(std::string_view key, std::string_view name) {
    auto k = normalize_key(key);
    if (!k) return bad_key(key);
    return mutate([&](reg_tree& t) {
        reg_key* rk = find_key(t, *k);
        if (!rk) return not_found("no registry key " + *k);
        for (auto it = rk->values.begin(); it != rk->values.end(); ++it) {
            if (iequal(it->name, name)) {
                // erase makes `it` invalid, so the loop must be left at once. One removal is
                // enough because put_value keeps names unique within a key.
                rk->values.erase(it);
                // The cast gives all returns of this lambda the type int, which the deduced return
                // type needs: not_found returns int, while OS_OK alone is an os_status.
                return static_cast<int>(OS_OK);
            }
        }
        return not_found("no value \"" + std::string(name) + "\" in " + *k);
    });
}

int reg_delete_key(std::string_view key) {
    auto k = normalize_key(key);
    if (!k) return bad_key(key);
    return mutate([&](reg_tree& t) {
        std::size_t before = t.keys.size();
        // Takes the key and its whole subtree. A parent that existed only through this subtree
        // disappears with it, because nothing below it is left for key_present to find.
        std::erase_if(t.keys, [&](const reg_key& rk) { return iequal(rk.path, *k) || is_below(rk.path, *k); });
        // An unchanged count means nothing matched; that is reported as a failure, so mutate
        // leaves the file as it was.
        return t.keys.size() == before ? not_found("no registry key " + *k) : static_cast<int>(OS_OK);
    });
}
