// dmi: the command-line tool of the DMI agent package.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "tools/dmi/dmi.h"

namespace {
std::vector<DmiCommand>& table() {
    static std::vector<DmiCommand> t;
    return t;
}

void usage(std::FILE* out) {
    std::fprintf(out, "usage: dmi COMMAND [ARGS] [--json]\n\ncommands:\n");
    auto cmds = dmi_commands();
    std::sort(cmds.begin(), cmds.end(), [](const DmiCommand& a, const DmiCommand& b) { return std::strcmp(a.name, b.name) < 0; });
    for (const DmiCommand& c : cmds) std::fprintf(out, "  %-10s %-34s %s\n", c.name, c.usage, c.summary);
    std::fprintf(out, "\n'dmi COMMAND --help' shows one command. See docs/cli.md.\n");
}
}  // namespace

DmiCommandRegistration::DmiCommandRegistration(DmiCommand c) { table().push_back(c); }
const std::vector<DmiCommand>& dmi_commands() { return table(); }

int dmi_fail(const char* command, int code, const std::string& message) {
    std::fprintf(stderr, "dmi %s: %s\n", command, message.c_str());
    return code;
}

bool DmiOptions::has(std::string_view name) const {
    return std::any_of(flags.begin(), flags.end(), [&](auto& f) { return f.first == name; });
}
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

bool dmi_parse_options(const char* command, const std::vector<std::string>& args,
                       std::initializer_list<std::string_view> plain_flags,
                       std::initializer_list<std::string_view> value_flags, DmiOptions& out) {
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a.size() < 3 || a.compare(0, 2, "--") != 0) {
            out.positional.push_back(a);
            continue;
        }
        std::string name = a.substr(2), value;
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
            if (i + 1 >= args.size()) {
                dmi_fail(command, 2, "option --" + name + " needs a value");
                return false;
            }
            out.flags.emplace_back(name, args[++i]);
        } else {
            dmi_fail(command, 2, "unknown option " + a + " (try 'dmi " + command + " --help')");
            return false;
        }
    }
    return true;
}

std::string json_escape(std::string_view s) {
    std::string o;
    o.reserve(s.size() + 2);
    for (unsigned char c : s) {
        switch (c) {
            case '"': o += "\\\""; break;
            case '\\': o += "\\\\"; break;
            case '\n': o += "\\n"; break;
            case '\r': o += "\\r"; break;
            case '\t': o += "\\t"; break;
            default:
                if (c < 0x20 || c >= 0x7F) {
                    // Stored texts are bytes, not UTF-8: each byte outside ASCII becomes
                    // the code point of the same value, so no input makes invalid JSON.
                    char buf[8];
                    std::snprintf(buf, sizeof buf, "\\u%04x", c);
                    o += buf;
                } else {
                    o += static_cast<char>(c);
                }
        }
    }
    return o;
}

void JsonWriter::comma() {
    if (after_key_) { after_key_ = false; return; }
    if (!first_.empty()) {
        if (!first_.back()) std::fputc(',', out_);
        first_.back() = false;
    }
}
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
void JsonWriter::finish() { std::fputc('\n', out_); std::fflush(out_); }

int main(int argc, char** argv) {
    if (argc < 2 || !std::strcmp(argv[1], "--help") || !std::strcmp(argv[1], "-h") || !std::strcmp(argv[1], "help")) {
        usage(argc < 2 ? stderr : stdout);
        return argc < 2 ? 2 : 0;
    }
    std::vector<std::string> rest(argv + 2, argv + argc);
    for (const DmiCommand& c : dmi_commands()) {
        if (std::strcmp(c.name, argv[1]) != 0) continue;
        if (std::find(rest.begin(), rest.end(), "--help") != rest.end()) {
            std::printf("usage: dmi %s %s\n  %s\n", c.name, c.usage, c.summary);
            return 0;
        }
        return c.run(rest);
    }
    std::fprintf(stderr, "dmi: unknown command '%s'\n", argv[1]);
    usage(stderr);
    return 2;
}
