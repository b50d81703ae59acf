// dmi: the command-line tool of the DMI agent package.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "tools/dmi/dmi.h"

namespace {
// The list sits inside a function so that it is constructed on first use. DmiCommandRegistration
// objects may be built during static initialization, whose order across source files is not fixed,
// and a vector at namespace scope might not exist yet when the first one pushes into it.
std::vector<DmiCommand>& table() {
    static std::vector<DmiCommand> t;
    return t;
}

void usage(std::FILE* out) {
    std::fprintf(out, "usage: dmi COMMAND [ARGS] [--json]\n\ncommands:\n");
    // auto makes a copy here, so the sort by name leaves the registered table in its own order.
    auto cmds = dmi_commands();
    std::sort(cmds.begin(), cmds.end(), [](const DmiCommand& a, const DmiCommand& b) { return std::strcmp(a.name, b.name) < 0; });
    // Aligned on the longest usage; a usage too long for the line puts its summary below.
    std::size_t width = 0;
    for (const DmiCommand& c : cmds) width = std::max(width, std::strlen(c.usage));
    // With usages of 12, 25 and 60 characters the width is cut from 60 to 40: the first two are
    // padded to 40, the third takes the two-line form. If the longest were 25, the width would be
    // 25 and no summary would move down.
    width = std::min<std::size_t>(width, 40);
    for (const DmiCommand& c : cmds) {
        if (std::strlen(c.usage) > width)
            std::fprintf(out, "  %-10s %s\n  %-10s %-*s %s\n", c.name, c.usage, "", static_cast<int>(width), "", c.summary);
        else
            std::fprintf(out, "  %-10s %-*s %s\n", c.name, static_cast<int>(width), c.usage, c.summary);
    }
    std::fprintf(out, "\n'dmi COMMAND --help' shows one command; 'dmi --version' the version. See docs/cli.md.\n");
}
// What 'dmi COMMAND --help' adds to the usage line: the argument forms.
constexpr const char* kIdsHelp =
    "  COMP, GROUP, ATTR  an id (2) or an exact name (\"Disk Subsystem\"); a name that several carry\n"
    "                     is refused with their ids\n";
constexpr const char* kKeyHelp =
    "  --key ID=VALUE     one per key attribute of a table group, in any order; the value is taken\n"
    "                     in the key attribute's type (--key ID:TYPE:VALUE is also taken; TYPE one of\n"
    "                     counter, counter64, gauge, integer, integer64, octetstring, displaystring,\n"
    "                     date, or the type's number); without --key the first row\n";
constexpr const char* kValueHelp =
    "  VALUE              in the attribute's type: an enumeration item's name or number, a DMI date\n"
    "                     (yyyymmddHHMMSS.uuuuuu+ooo), a number without white space; after -- a\n"
    "                     value may start with --\n";
constexpr const char* kClassHelp =
    "  --class FILTER     only components with a group whose class string passes: the fields\n"
    "                     between | are compared in order, an empty field passes any value\n"
    "                     (\"DMTF|ComponentID|\" every version, \"|Disk|\" every owner's Disk group)\n";

// Prints the registered usage and summary, then the help blocks picked by the command's name. The
// choice rests on the literal names below, so a renamed or new command that takes ids, keys or
// values shows their forms only once it is listed here.
void command_help(const DmiCommand& c) {
    std::printf("usage: dmi %s %s\n  %s\n\n", c.name, c.usage, c.summary);
    const std::string_view n = c.name;
    const bool names = n == "get" || n == "set" || n == "rows" || n == "describe" || n == "attributes" ||
                       n == "groups" || n == "pragma" || n == "delete";
    if (names) std::fputs(kIdsHelp, stdout);
    if (n == "get" || n == "set") std::fputs(kKeyHelp, stdout);
    if (n == "set") std::fputs(kValueHelp, stdout);
    if (n == "components") std::fputs(kClassHelp, stdout);
    std::printf("  --json             one JSON document on standard output, also on failure\n"
                "  --                 ends the options\n");
}
}  // namespace

DmiCommandRegistration::DmiCommandRegistration(DmiCommand c) { table().push_back(c); }
const std::vector<DmiCommand>& dmi_commands() { return table(); }

// These two flags together keep standard output to one JSON document: main sets the first before a
// command runs, JsonWriter::finish sets the second once a document is complete, and fail_with
// writes an error object only while the first is set and the second is not.
bool g_dmi_json = false;
bool g_dmi_json_done = false;

namespace {
// Common end of the failure paths. The message goes to standard error in either mode; the JSON
// error object is added only if no document was finished before. The given code is returned
// unchanged, so a caller can report and return in one statement.
int fail_with(const char* command, int code, const std::string& message, const std::uint32_t* status,
              const char* status_name) {
    std::fprintf(stderr, "dmi %s: %s\n", command, message.c_str());
    if (g_dmi_json && !g_dmi_json_done) {
        JsonWriter j;
        j.begin_object().key("error").begin_object().field("command", std::string_view(command)).field("exit", code);
        j.field("message", message);
        // The status is a pointer so that "no status" differs from a status of 0: a null pointer
        // leaves both fields out, while 0 is written like any other number.
        if (status) j.field("status", *status).field("name", std::string_view(status_name ? status_name : "unknown status"));
        j.end_object().end_object().finish();
    }
    return code;
}
}  // namespace

int dmi_fail(const char* command, int code, const std::string& message) {
    return fail_with(command, code, message, nullptr, nullptr);
}

int dmi_fail_status(const char* command, int code, const std::string& message, std::uint32_t status,
                    const char* status_name) {
    return fail_with(command, code, message, &status, status_name);
}

bool DmiOptions::has(std::string_view name) const {
    return std::any_of(flags.begin(), flags.end(), [&](auto& f) { return f.first == name; });
}
// The last occurrence wins: after --key=1 --key=2 this gives "2". The result is null if the option
// was not given and otherwise points into flags, so it must not be kept across a change to that
// vector. Use values() for options that may repeat.
const std::string* DmiOptions::value(std::string_view name) const {
    const std::string* v = nullptr;
    for (auto& f : flags)
        if (f.first == name) v = &f.second;
    return v;
}
std::vector<std::string> DmiOptions::values(std::string_view name) const {
    std::vector<std::string> v;
    for (auto& f : flags)
        if (f.first == name) v.push_back(f.second);
    return v;
}

// Splits the words into options and positionals, keeping the order and duplicates of both. Option
// names are listed by the caller without their dashes. On the first bad word it reports through
// dmi_fail with code 2 and returns false; out is appended to, never cleared, and then holds what
// was read up to that word.
bool dmi_parse_options(const char* command, const std::vector<std::string>& args,
                       std::initializer_list<std::string_view> plain_flags,
                       std::initializer_list<std::string_view> value_flags, DmiOptions& out) {
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--") {
            // Everything after the "--" is positional, even words such as --json; the "--" itself
            // is dropped. If it is the last word, the range is empty and nothing is added.
            out.positional.insert(out.positional.end(), args.begin() + static_cast<long>(i) + 1, args.end());
            break;
        }
        // Single-dash words count as positional, so a negative number such as -5 can be given as a
        // plain argument.
        if (a.size() < 3 || a.compare(0, 2, "--") != 0) {
            out.positional.push_back(a);
            continue;
        }
        std::string name = a.substr(2), value;
        // Only the first '=' splits, so --key=2=5 gives the name "key" and the value "2=5". An
        // empty value, as in --key=, is accepted and stored as an empty string.
        if (auto eq = name.find('='); eq != std::string::npos) {
            value = name.substr(eq + 1);
            name.resize(eq);
            if (std::find(value_flags.begin(), value_flags.end(), name) == value_flags.end()) {
                dmi_fail(command, 2, "option --" + name + " takes no value");
                return false;
            }
            out.flags.emplace_back(name, value);
        } else if (std::find(plain_flags.begin(), plain_flags.end(), name) != plain_flags.end()) {
            out.flags.emplace_back(name, "");
        } else if (std::find(value_flags.begin(), value_flags.end(), name) != value_flags.end()) {
            // "--class --json" is a missing value, not a filter named "--json".
            if (i + 1 >= args.size() || (args[i + 1].size() >= 2 && args[i + 1].compare(0, 2, "--") == 0)) {
                dmi_fail(command, 2, "option --" + name + " needs a value (give one that starts with -- as --" +
                                         name + "=VALUE)");
                return false;
            }
            // The increment consumes the value, so the loop does not read it again as a positional
            // word.
            out.flags.emplace_back(name, args[++i]);
        } else {
            dmi_fail(command, 2, "unknown option " + a + " (try 'dmi " + command + " --help')");
            return false;
        }
    }
    return true;
}

namespace {
// Length of the valid UTF-8 sequence at s[i] (shortest form, no surrogates,
// at most U+10FFFF), or 0.
std::size_t utf8_length(std::string_view s, std::size_t i) {
    const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char c = b(i);
    // The lead byte sets the length. Bytes 0x80 to 0xBF can only continue a sequence, and 0xC0 and
    // 0xC1 could only start overlong forms, so they give 0. For E2 82 AC the length is 3.
    std::size_t n = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 && c <= 0xDF ? 2 : 0;
    // This bound must come before the reads of b(i + k) below, which would otherwise run past the
    // end of a cut-off sequence.
    if (n == 0 || i + n > s.size()) return 0;
    for (std::size_t k = 1; k < n; ++k)
        if ((b(i + k) & 0xC0) != 0x80) return 0;
    if (n == 3 && c == 0xE0 && b(i + 1) < 0xA0) return 0;   // overlong
    if (n == 3 && c == 0xED && b(i + 1) >= 0xA0) return 0;  // surrogate
    if (n == 4 && c == 0xF0 && b(i + 1) < 0x90) return 0;   // overlong
    if (n == 4 && c == 0xF4 && b(i + 1) >= 0x90) return 0;  // above U+10FFFF
    return n;
}
}  // namespace

// Gives the inside of a JSON string, without the quotes. Control bytes, NUL included, become
// escapes and valid UTF-8 is copied as it is. A lone byte 0x80 comes out as \\x80, which a JSON
// reader decodes to the four characters \x80.
std::string json_escape(std::string_view s) {
    std::string o;
    o.reserve(s.size() + 2);
    for (std::size_t i = 0; i < s.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        char buf[8];
        switch (c) {
            case '"': o += "\\\""; break;
            case '\\': o += "\\\\"; break;
            case '\n': o += "\\n"; break;
            case '\r': o += "\\r"; break;
            case '\t': o += "\\t"; break;
            default:
                if (c < 0x20 || c == 0x7F) {
                    std::snprintf(buf, sizeof buf, "\\u%04x", c);
                    o += buf;
                } else if (c < 0x80) {
                    o += static_cast<char>(c);
                } else if (std::size_t n = utf8_length(s, i)) {
                    o.append(s.substr(i, n));
                    // The loop's own ++i steps over the last byte of the sequence.
                    i += n - 1;
                } else {
                    // Not UTF-8: the byte is shown, not reinterpreted.
                    std::snprintf(buf, sizeof buf, "\\\\x%02x", c);
                    o += buf;
                }
        }
    }
    return o;
}

// Called before each key and value. first_ has one entry per open object or array, true until
// something is written in it. For {"a":1,"b":2} the key a finds true and writes no comma, the
// value 1 only clears after_key_, and the key b finds false and writes the comma.
void JsonWriter::comma() {
    if (after_key_) { after_key_ = false; return; }
    if (!first_.empty()) {
        if (!first_.back()) std::fputc(',', out_);
        first_.back() = false;
    }
}
// comma() has to run before the push: the separator belongs to the enclosing container, and the
// new entry describes the one just opened.
JsonWriter& JsonWriter::begin_object() { comma(); std::fputc('{', out_); first_.push_back(true); return *this; }
JsonWriter& JsonWriter::end_object() { std::fputc('}', out_); first_.pop_back(); return *this; }
JsonWriter& JsonWriter::begin_array() { comma(); std::fputc('[', out_); first_.push_back(true); return *this; }
JsonWriter& JsonWriter::end_array() { std::fputc(']', out_); first_.pop_back(); return *this; }
JsonWriter& JsonWriter::key(std::string_view k) {
    comma();
    std::fprintf(out_, "\"%s\":", json_escape(k).c_str());
    after_key_ = true;
    return *this;
}
JsonWriter& JsonWriter::str(std::string_view v) { comma(); std::fprintf(out_, "\"%s\"", json_escape(v).c_str()); return *this; }
JsonWriter& JsonWriter::num(long long v) { comma(); std::fprintf(out_, "%lld", v); return *this; }
JsonWriter& JsonWriter::unum(unsigned long long v) { comma(); std::fprintf(out_, "%llu", v); return *this; }
JsonWriter& JsonWriter::boolean(bool v) { comma(); std::fputs(v ? "true" : "false", out_); return *this; }
JsonWriter& JsonWriter::null() { comma(); std::fputs("null", out_); return *this; }
void JsonWriter::finish() {
    std::fputc('\n', out_);
    std::fflush(out_);
    // Only a document on standard output counts; one written to another stream must not keep
    // fail_with from writing its error object.
    if (out_ == stdout) g_dmi_json_done = true;
}

int main(int argc, char** argv) {
    if (argc >= 2 && (!std::strcmp(argv[1], "--version") || !std::strcmp(argv[1], "-V"))) {
        std::printf("dmi %s\n", ZEL_VERSION);
        return 0;
    }
    if (argc < 2 || !std::strcmp(argv[1], "--help") || !std::strcmp(argv[1], "-h") || !std::strcmp(argv[1], "help")) {
        usage(argc < 2 ? stderr : stdout);
        return argc < 2 ? 2 : 0;
    }
    std::vector<std::string> rest(argv + 2, argv + argc);
    // Only the words before "--" are options.
    const auto options_end = std::find(rest.begin(), rest.end(), "--");
    // Set before the command parses its own options, so that a refusal by dmi_parse_options is
    // already reported as JSON too.
    g_dmi_json = std::find(rest.begin(), options_end, "--json") != options_end;
    for (const DmiCommand& c : dmi_commands()) {
        if (std::strcmp(c.name, argv[1]) != 0) continue;
        // Help is looked for before run, so "dmi set --help" prints the text and changes nothing,
        // whatever other words are given.
        if (std::find(rest.begin(), options_end, "--help") != options_end) {
            command_help(c);
            return 0;
        }
        // run gets the words after the command's name, --json included, and its result becomes the
        // exit status.
        const int rc = c.run(rest);
        // Every failure with --json still leaves one document on standard output.
        if (rc != 0 && g_dmi_json && !g_dmi_json_done) fail_with(c.name, rc, "failed", nullptr, nullptr);
        return rc;
    }
    std::fprintf(stderr, "dmi: unknown command '%s'\n", argv[1]);
    usage(stderr);
    return 2;
}
