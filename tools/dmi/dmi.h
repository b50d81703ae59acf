// The dmi tool's command table and the small pieces every command shares.
//
// A command file defines a run function and registers it with a file-scope
//   static DmiCommandRegistration reg{{"name", "ARGS", "summary", run}};
// so adding a command never touches main.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

struct DmiCommand {
    const char* name;     // first word on the command line
    const char* usage;    // what follows the name, for --help
    const char* summary;  // one line
    int (*run)(const std::vector<std::string>& args);  // args after the name; returns the exit code
};

struct DmiCommandRegistration {
    explicit DmiCommandRegistration(DmiCommand c);
};

const std::vector<DmiCommand>& dmi_commands();

// Splits "--json" and other flags from positional words. A flag that takes a value
// ("--install DIR", "--install=DIR") is listed in `with_value`; a value that
// starts with "--" must be given with "=". "--" ends the options: every word
// after it is positional. Unknown flags are an error: the function prints it
// and returns false.
struct DmiOptions {
    std::vector<std::string> positional;
    std::vector<std::pair<std::string, std::string>> flags;  // name without "--", value or ""
    bool has(std::string_view name) const;
    const std::string* value(std::string_view name) const;   // last value given
    std::vector<std::string> values(std::string_view name) const;  // every value, in order
};
bool dmi_parse_options(const char* command, const std::vector<std::string>& args,
                       std::initializer_list<std::string_view> plain_flags,
                       std::initializer_list<std::string_view> value_flags, DmiOptions& out);

// Prints "dmi NAME: message" to stderr, and returns `code` so that commands can
// write `return dmi_fail("db", 2, "...")`. With --json, when the command has
// not printed its document yet, standard output gets the failure as one:
//   {"error":{"command":"get","exit":1,"message":"...","status":256,"name":"attribute not found"}}
// (status and name only for a status the service answered).
int dmi_fail(const char* command, int code, const std::string& message);
int dmi_fail_status(const char* command, int code, const std::string& message, std::uint32_t status,
                    const char* status_name);

// --json was given (before any "--"): set by main before the command runs.
extern bool g_dmi_json;
// A JSON document went to standard output (JsonWriter::finish on stdout).
extern bool g_dmi_json_done;

// A minimal JSON writer: keeps commas and nesting right, escapes strings.
class JsonWriter {
public:
    explicit JsonWriter(std::FILE* out = stdout) : out_(out) {}
    JsonWriter& begin_object();
    JsonWriter& end_object();
    JsonWriter& begin_array();
    JsonWriter& end_array();
    JsonWriter& key(std::string_view k);
    JsonWriter& str(std::string_view v);
    JsonWriter& num(long long v);
    JsonWriter& unum(unsigned long long v);
    JsonWriter& boolean(bool v);
    JsonWriter& null();
    template <class T>
    JsonWriter& field(std::string_view k, const T& v);
    void finish();  // newline after the top value

private:
    void comma();
    std::FILE* out_;
    std::vector<bool> first_;  // per open container: no element written yet
    bool after_key_ = false;
};

// Valid UTF-8 is kept as it is; a byte that is not part of a valid UTF-8
// sequence becomes the four characters \xNN (an escaped backslash in JSON).
std::string json_escape(std::string_view s);

template <class T>
JsonWriter& JsonWriter::field(std::string_view k, const T& v) {
    key(k);
    if constexpr (std::is_same_v<T, bool>) return boolean(v);
    else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) return num(v);
    else if constexpr (std::is_integral_v<T>) return unum(v);
    else return str(std::string_view(v));
}
