// The value commands of dmi: they ask a running Kavel through Lumora.
//
//   dmi get COMP GROUP ATTR [--key ID=VALUE ...]         one attribute value
//   dmi set COMP GROUP ATTR VALUE [--key ID=VALUE ...]   reserve, set (release on failure)
//   dmi rows COMP GROUP                                       every row, first to last
//
// COMP, GROUP and ATTR are ids or exact names. Every command takes --json.
// Exit status: 0 success, 1 the service answered with a failure status,
// 2 bad usage, 3 the service is not running or cannot be reached.
#include <cctype>
#include <cerrno>
#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "lumora.h"
#include "mifdb/db_check.h"
#include "mifdb/mifdb.h"
#include "platform/bytes.h"
#include "platform/registry.h"
#include "protocol/block.h"
#include "protocol/types.h"
#include "base/sl_date.h"
#include "base/sl_string.h"
#include "tools/dmi/dmi.h"
#include "tools/dmi/dmi_session.h"

namespace {

// Confirm buffer size for listings, gets and rows; value_block gives reserve, set and release 2048
// bytes instead. An answer larger than this comes back with SL_MORE_DATA, which run_rows reports
// as truncated.
constexpr std::uint32_t CONFIRM_SIZE = 65536;

// No compiler messages come for these commands; a service that went away is
// told in one text.
const DmiSessionStyle VALUES{.stopped = "the service stopped or is not running", .last_request = 2220};

// ---------------------------------------------------------------------------
// Types and values
// ---------------------------------------------------------------------------

std::optional<std::uint32_t> parse_type(const std::string& s) {
    // Type names are compared in lower case, so "Counter64" and "COUNTER64" mean the same. A word
    // that matches no name is tried as a decimal type code below.
    std::string l;
    for (char c : s) l += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (l == "counter") return DMI_COUNTER;
    if (l == "counter64") return DMI_COUNTER64;
    if (l == "gauge") return DMI_GAUGE;
    if (l == "integer" || l == "int") return DMI_INTEGER;
    if (l == "integer64" || l == "int64") return DMI_INTEGER64;
    if (l == "octetstring" || l == "octets") return DMI_OCTETSTRING;
    if (l == "displaystring" || l == "string") return DMI_DISPLAYSTRING;
    if (l == "date") return DMI_DATE;
    // strtoul leaves `end` on the terminator for an empty string too, so emptiness is tested
    // separately. The limit is tested before the cast, otherwise a larger number could be cut down
    // to a valid 32-bit code. A code passes only when its type has a fixed size or is a string.
    char* end = nullptr;
    unsigned long v = std::strtoul(s.c_str(), &end, 10);
    if (!s.empty() && *end == '\0' && v <= 0xFFFFFFFFul &&
        (dmi_type_fixed_size(static_cast<std::uint32_t>(v)) != 0 || dmi_type_is_string(static_cast<std::uint32_t>(v))))
        return static_cast<std::uint32_t>(v);
    return std::nullopt;
}

// A DMI date: the layout, and each field that is not starred in its range
// (the all-zero date of an unset value passes).
bool date_ok(const std::string& t) {
    // The layout has to be checked first, because field_ok reads characters at fixed positions.
    if (!dmi_date_check(t)) return false;
    // This has to come before the ranges: month 00 and day 00 lie below their low limit of 1.
    if (t == DMI_DATE_ZERO) return true;
    // Reads the two digits at `at`; "07" at position 4 gives 0 * 10 + 7 = 7. A star in the first
    // position skips the range. Each field is judged alone, so day 31 passes in every month.
    auto field_ok = [&](std::size_t at, int low, int high) {
        if (t[at] == '*') return true;
        const int v = (t[at] - '0') * 10 + (t[at + 1] - '0');
        return v >= low && v <= high;
    };
    // Month, day, hour, minute and second, at the positions where yyyymmddHHMMSS puts them. Second
    // 60 leaves room for a leap second. The year, the fraction and the offset have no range test
    // here.
    return field_ok(4, 1, 12) && field_ok(6, 1, 31) && field_ok(8, 0, 23) && field_ok(10, 0, 59) && field_ok(12, 0, 60);
}

// The wire bytes of `text` as a value of `type`; nullopt with `why` set when
// the text does not fit the type.
std::optional<std::vector<std::uint8_t>> encode_value(std::uint32_t type, const std::string& text, std::string& why) {
    std::vector<std::uint8_t> out;
    // Parses `text` and fills `out` with bits / 8 bytes, lowest byte first. Each failing return
    // uses the comma operator: it stores the reason in `why` and then yields false.
    auto number = [&](bool is_signed, int bits) -> bool {
        if (text.empty()) return why = "a number is needed", false;
        // strtoll would pass over leading blanks only: a number has none either side.
        if (std::isspace(static_cast<unsigned char>(text.front())) || std::isspace(static_cast<unsigned char>(text.back())))
            return why = "a number has no white space around it", false;
        char* end = nullptr;
        // strtoll and strtoull set errno on overflow but do not reset it on success, so an old
        // value would look like a failure. Together with the test of *end this refuses both
        // numbers that are too large and trailing text such as "12x".
        errno = 0;
        if (is_signed) {
            long long v = std::strtoll(text.c_str(), &end, 10);
            if (errno || *end || (bits == 32 && (v < INT32_MIN || v > INT32_MAX))) return why = "not a " + std::to_string(bits) + "-bit integer", false;
            out.resize(bits / 8);
            // The value goes through an unsigned type before the shift, which gives its two's
            // complement bytes: -2 in 32 bits becomes FE FF FF FF.
            for (int i = 0; i < bits / 8; ++i) out[i] = static_cast<std::uint8_t>(static_cast<unsigned long long>(v) >> (8 * i));
        } else {
            // strtoull accepts a minus sign and wraps the result, so "-1" would turn into the
            // largest 64-bit number. Looking at the first character is enough, since leading white
            // space has been refused already.
            if (text[0] == '-') return why = "not an unsigned number", false;
            unsigned long long v = std::strtoull(text.c_str(), &end, 10);
            if (errno || *end || (bits == 32 && v > UINT32_MAX)) return why = "not an unsigned " + std::to_string(bits) + "-bit number", false;
            out.resize(bits / 8);
            // For 258 in 32 bits the bytes are 02 01 00 00.
            for (int i = 0; i < bits / 8; ++i) out[i] = static_cast<std::uint8_t>(v >> (8 * i));
        }
        return true;
    };
    switch (type) {
    case DMI_COUNTER:
    case DMI_GAUGE: if (!number(false, 32)) return std::nullopt; break;
    case DMI_COUNTER64: if (!number(false, 64)) return std::nullopt; break;
    case DMI_INTEGER: if (!number(true, 32)) return std::nullopt; break;
    case DMI_INTEGER64: if (!number(true, 64)) return std::nullopt; break;
    case DMI_OCTETSTRING:
    case DMI_DISPLAYSTRING:
        // Both string types take the words of the command line as they are. No hex is decoded,
        // although value_text may print an octet string that way.
        out.resize(cs_size(text));
        cs_write(out, 0, text);
        break;
    case DMI_DATE:
        if (!date_ok(text)) {
            why = "not a DMI date: 25 characters yyyymmddHHMMSS.uuuuuu+ooo with month 01-12, day 01-31, hour 00-23, "
                  "minute 00-59, second 00-60 (a field may be all '*'), like 19970101120000.000000+060";
            return std::nullopt;
        }
        // The field is wider than or equal to the 25 characters of the text; bytes after the text
        // stay zero.
        out.assign(DMI_DATE_BYTES, 0);
        std::copy(text.begin(), text.end(), out.begin());
        break;
    default: return why = "attribute type " + std::to_string(type) + " cannot be written", std::nullopt;
    }
    return out;
}

// A value as text (strings as they are, octet strings with other than
// printable bytes in hex).
std::string value_text(std::uint32_t type, zel::bytes_view c, std::uint32_t off) {
    // `off` counts from the start of the confirm buffer `c`. A string or date that does not lie
    // inside the buffer gives "?", while a number there reads as 0, because dmi_u32 does so.
    switch (type) {
    case DMI_COUNTER:
    case DMI_GAUGE: return std::to_string(dmi_u32(c, off));
    // The cast brings back the sign: the wire word 0xFFFFFFFE prints as -2.
    case DMI_INTEGER: return std::to_string(static_cast<std::int32_t>(dmi_u32(c, off)));
    case DMI_COUNTER64:
    case DMI_INTEGER64: {
        // The low word comes first. Low 1 and high 1 give 1 + 2^32 = 4294967297. The high word is
        // widened before the shift, since shifting a 32-bit value by 32 is undefined.
        const std::uint64_t v = dmi_u32(c, off) | (std::uint64_t{dmi_u32(c, off + 4)} << 32);
        return type == DMI_COUNTER64 ? std::to_string(v) : std::to_string(static_cast<std::int64_t>(v));
    }
    case DMI_OCTETSTRING:
    case DMI_DISPLAYSTRING: {
        auto s = cs_read(c, off);
        if (!s) return "?";
        // Only octet strings are tested; a display string is returned whatever bytes it holds. One
        // unprintable byte turns the whole value to hex, so the bytes 41 0A give "410a". An empty
        // string counts as printable and stays empty.
        if (type == DMI_OCTETSTRING) {
            bool printable = true;
            for (unsigned char ch : *s) printable = printable && ch >= 0x20 && ch < 0x7F;
            if (!printable) {
                std::string hex;
                char buf[4];
                for (unsigned char ch : *s) {
                    std::snprintf(buf, sizeof buf, "%02x", ch);
                    hex += buf;
                }
                return hex;
            }
        }
        return std::string(*s);
    }
    case DMI_DATE: {
        auto b = zel::slice(c, off, DMI_DATE_TEXT);
        return b ? std::string(reinterpret_cast<const char*>(b->data()), DMI_DATE_TEXT) : "?";
    }
    default: return "?";
    }
}

// Tells by the fixed size of 4 or 8 bytes which values json_value writes as JSON numbers.
bool numeric(std::uint32_t type) { return dmi_type_fixed_size(type) == 4 || dmi_type_fixed_size(type) == 8; }

// Turns the text back into a number, so `text` must be what value_text produced or what
// encode_value accepted for this type. The "?" of an unreadable value has to go out as a string,
// because std::stoll and std::stoull throw on it.
void json_value(JsonWriter& j, std::uint32_t type, const std::string& text) {
    if (numeric(type) && text != "?") {
        // Signed and unsigned types are parsed apart: a negative Integer needs stoll, while a
        // Counter64 above 2^63-1 fits only stoull.
        if (type == DMI_INTEGER || type == DMI_INTEGER64) j.num(std::stoll(text));
        else j.unum(std::stoull(text));
    } else {
        j.str(text);
    }
}

// ---------------------------------------------------------------------------
// Which library serves an attribute
// ---------------------------------------------------------------------------

// The overlay name in an overlay value record ("" for any other value).
std::string overlay_of(const db_dump_value& v) {
    // The name is read as a counted string at the start of the record's data. An absent value,
    // another kind of value and an unreadable name all give "", which library_of takes as no
    // overlay.
    if (!v.present || v.kind != DB_VALUE_OVERLAY) return "";
    auto name = cs_read(v.data, 0);
    return name ? std::string(*name) : "";
}

// The library the service loads for the attribute, read from the database
// (read-only; the service is not disturbed), as "LIBRARY (path NAME)"; "" when
// the DMI directory or the path is not known here. The service takes a path's
// Unix library when it has one, else its Win32 library.
std::string library_of(std::uint32_t comp, std::uint32_t grp, std::uint32_t attr) {
    // Every failure in here returns "", and value_failed then falls back to the plain message, so
    // this lookup cannot hide the status that led to it.
    std::string dir;
    // The registry value wins; the environment variable is asked only when the registry has none
    // or an empty one.
    if (reg_get_string("HKEY_LOCAL_MACHINE\\Software\\ZEL\\FWA\\Parameters", "DMIPATH", dir) != 0 || dir.empty()) {
        const char* env = std::getenv("DMIPATH");
        if (!env || !*env) return "";
        dir = env;
    }
    if (db_open_read_only((dir + "/" + DB_FILE_NAME).c_str()) != DB_OK) return "";
    db_dump d;
    // The dump is read into memory and the database closed before the result is tested, so it is
    // closed after a failed read as well. The search below works on the copy in `d`.
    const int rc = db_dump_read(&d);
    db_close();
    if (rc != DB_OK) return "";
    for (const db_dump_component& c : d.components) {
        if (c.id != comp) continue;
        std::string overlay;
        for (const db_dump_group& g : c.groups) {
            if (g.id != grp) continue;
            // The attribute's own value is looked at first. The table rows are used only while
            // `overlay` is still empty, so the first cell that names an overlay settles it.
            for (const db_dump_attribute& a : g.attributes)
                if (a.id == attr) overlay = overlay_of(a.value);
            // A table row's cell may name the overlay where the default does not.
            for (const db_dump_table& t : c.tables)
                for (const db_dump_header_rec& r : t.rows)
                    for (const db_dump_cell& cell : r.cells)
                        if (t.id == grp && overlay.empty() && cell.attribute_id == attr) overlay = overlay_of(cell.value);
        }
        if (overlay.empty()) return "";
        // A Unix path replaces whatever was chosen, a Win32 path is taken only when nothing was.
        // The order in the database therefore does not matter between the two: Win32 then Unix and
        // Unix then Win32 both end with the Unix library.
        const db_dump_path* chosen = nullptr;
        for (const db_dump_path& p : c.paths)
            if (p.name == overlay && p.has_library && (p.environment == DB_ENV_UNIX || (p.environment == DB_ENV_WIN32 && !chosen)))
                chosen = &p;
        return chosen ? chosen->library + " (path \"" + overlay + "\")" : "";
    }
    return "";
}

// A failed value command; for a library that was not loaded, which one.
int value_failed(DmiSession& s, const std::string& what, std::uint32_t status, std::uint32_t comp, std::uint32_t grp,
                 std::uint32_t attr) {
    // Only this status is worth opening the database for; other failures go straight to the
    // session. The status is passed on unchanged in both cases, so its text still ends the
    // message.
    if (status == SL_LIBRARY_REFUSED) {
        const std::string lib = library_of(comp, grp, attr);
        if (!lib.empty())
            return s.failed(what + ": the instrumentation library " + lib +
                                " could not be loaded or refused the request (the service's log says why)",
                            status);
    }
    return s.failed(what, status);
}

// ---------------------------------------------------------------------------
// Names or ids
// ---------------------------------------------------------------------------

// Looks a name up in a "next" listing that starts after id 0.
int find_by_name(DmiSession& s, std::uint32_t code, std::vector<std::uint32_t> ids, std::uint32_t record,
                 std::uint32_t name_at, const std::string& word, const char* what, std::uint32_t& id) {
    // The ids go to the component, group and attribute fields, in that order.
    DmiBlock b(code, RQ_TEXT_BLOCK + 4, CONFIRM_SIZE, s.handle());
    // The last id is the 0 from which the listing starts, the ones before it say where to look:
    // {5, 0} asks for the groups of component 5 from the first on. This relies on the three id
    // fields lying 4 bytes apart.
    for (std::size_t i = 0; i < ids.size(); ++i) b.put(RQ_COMPONENT + 4 * static_cast<std::uint32_t>(i), ids[i]);
    std::optional<std::uint32_t> found;
    std::uint32_t status = 0;
    // Passing this list makes dmi_find_named read the whole listing instead of ending at the first
    // match, which is how a name carried twice is noticed and refused rather than resolved to one
    // of them.
    std::vector<std::uint32_t> all;
    if (int rc = dmi_find_named(s, b, record, name_at, word, found, status, &all); rc != 0) return rc;
    if (all.size() > 1) return dmi_ambiguous(s.command(), what, word, all);
    if (found) return id = *found, 0;
    return dmi_fail(s.command(), DMI_EXIT_FAILED, std::string("no ") + what + " named '" + word + "'");
}

// Turns up to three words into ids, outermost first, because looking up a group name needs the
// component id and an attribute name needs both. A null `grp_w` or `attr_w` ends the work there;
// where a word is given, its output pointer must be given too. A word that dmi_as_id accepts is
// taken as an id without asking the service, so a name made of digits is not looked up.
int resolve(DmiSession& s, const std::string& comp_w, const std::string* grp_w, const std::string* attr_w,
            std::uint32_t& comp, std::uint32_t* grp, std::uint32_t* attr) {
    if (auto v = dmi_as_id(comp_w)) comp = *v;
    else if (int rc = find_by_name(s, CMD_LIST_NEXT_COMPONENT, {0}, CREC_RECORD_SIZE, CREC_NAME, comp_w, "component", comp); rc) return rc;
    // Told to the session before the next lookup, so that a "not found" from there on can be
    // traced to a missing component.
    s.about(comp);
    if (!grp_w) return 0;
    if (auto v = dmi_as_id(*grp_w)) *grp = *v;
    else if (int rc = find_by_name(s, CMD_LIST_NEXT_GROUP, {comp, 0}, GREC_RECORD_SIZE, GREC_NAME, *grp_w, "group", *grp); rc) return rc;
    // Replaces the earlier call, now with the group, before any request about an attribute is
    // made.
    s.about(comp, *grp);
    if (!attr_w) return 0;
    if (auto v = dmi_as_id(*attr_w)) *attr = *v;
    else if (int rc = find_by_name(s, CMD_LIST_NEXT_ATTRIBUTE, {comp, *grp, 0}, AREC_RECORD_SIZE, AREC_NAME, *attr_w, "attribute", *attr); rc)
        return rc;
    return 0;
}

// An attribute's type and enumeration (value, name), from CMD_LIST_ATTRIBUTE.
struct AttrInfo {
    std::uint32_t type = 0;
    // In the order of the answer; empty for an attribute without an enumeration, which is how
    // run_set knows that a plain value is wanted.
    std::vector<std::pair<std::int32_t, std::string>> items;
};

// Asks for one attribute and fills `out`. run_set needs the type to encode the value; run_get and
// run_rows need only the items to name a number.
int attribute_info(DmiSession& s, std::uint32_t comp, std::uint32_t grp, std::uint32_t attr, AttrInfo& out) {
    DmiBlock b(CMD_LIST_ATTRIBUTE, RQ_TEXT_BLOCK, CONFIRM_SIZE, s.handle());
    b.put(RQ_COMPONENT, comp);
    b.put(RQ_GROUP, grp);
    b.put(RQ_ATTRIBUTE, attr);
    if (int rc = s.send(b); rc != 0) return rc;
    // SL_MORE_DATA is accepted as well: the entries that did fit are used.
    if (b.status() != SL_OK && b.status() != SL_MORE_DATA) return s.failed("attribute " + std::to_string(attr), b.status());
    // A good status with no record is reported as a missing attribute, since reading fields from
    // the empty answer would give type 0.
    if (b.count() == 0) return s.failed("attribute " + std::to_string(attr), SL_ATTRIBUTE_NOT_FOUND);
    const zel::bytes_view c = b.confirm();
    out.type = dmi_u32(c, AREC_TYPE);
    out.items.clear();
    // Count and offset come from the answer, so each entry is tested against the buffer before it
    // is read, and the first that does not fit ends the loop. The products are taken in
    // std::size_t so that they do not wrap at 32 bits.
    const std::uint32_t n = dmi_u32(c, AREC_ENUM_COUNT), arr = dmi_u32(c, AREC_ENUMS);
    for (std::uint32_t e = 0; e < n && zel::fits(c.size(), arr + std::size_t{e} * AREC_ENUM_ENTRY_SIZE, AREC_ENUM_ENTRY_SIZE); ++e) {
        const std::size_t el = arr + std::size_t{e} * AREC_ENUM_ENTRY_SIZE;
        // An item whose name cannot be read is kept with an empty name, so its number can still be
        // given to set.
        auto name = cs_read(c, dmi_u32(c, el + AREC_ENUM_NAME));
        out.items.emplace_back(static_cast<std::int32_t>(dmi_u32(c, el + AREC_ENUM_VALUE)), name ? std::string(*name) : "");
    }
    return 0;
}

// The item name of an enumerated value ("" when the value is no item).
std::string item_name(const AttrInfo& a, const std::string& value_text) {
    // Compares decimal text, so the caller has to pass the plain form that std::to_string gives:
    // "2" finds item 2, "02" does not.
    for (const auto& [v, n] : a.items)
        if (std::to_string(v) == value_text) return n;
    return "";
}

// A value given to an enumerated attribute: an item's name (exactly, else
// ignoring case) or its number. Anything else is refused with the items.
std::optional<std::string> item_value(const AttrInfo& a, const std::string& text, std::string& why) {
    // The exact pass runs first, so with items "On" and "ON" each can still be named by its own
    // spelling. The result is the item's number as text, which encode_value can take. Numbers are
    // compared as text: "+2" does not match item 2.
    for (const auto& [v, n] : a.items)
        if (n == text || std::to_string(v) == text) return std::to_string(v);
    auto lower = [](std::string t) {
        for (char& ch : t) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        return t;
    };
    // A match that ignores case counts only when it is the single one. With items "On" and "ON"
    // the word "on" matches twice and is refused with the list, rather than picking one.
    std::optional<std::string> folded;
    int matches = 0;
    for (const auto& [v, n] : a.items)
        if (lower(n) == lower(text)) folded = std::to_string(v), ++matches;
    if (matches == 1) return folded;
    why = "\"" + text + "\" is no item of the attribute's enumeration:";
    for (const auto& [v, n] : a.items) why += " " + std::to_string(v) + "=" + n;
    return std::nullopt;
}

// A key is in one of two states: type 0 with `text` filled, or a real type with `value` holding
// wire bytes. complete_keys moves the first state to the second, which has to happen before
// put_keys, as that writes only `value`.
struct Key {
    std::uint32_t id, type;  // type 0: not given yet (--key ID=VALUE)
    std::vector<std::uint8_t> value;
    std::string text = {};   // the value as given, while the type is not known
};

// Runs before a session is opened, so a malformed key is reported as bad usage even when no
// service is running.
int parse_keys(const char* cmd, const DmiOptions& o, std::vector<Key>& keys) {
    for (const std::string& k : o.values("key")) {
        // ID=VALUE: the type comes from the group's key list (complete_keys).
        const auto eq = k.find('=');
        // The short form is meant when '=' comes before the first ':'. Without a colon find
        // returns npos, which is greater than any position. So "1=a:b" is id 1 with value "a:b",
        // while "1:string:a=b" goes on to the long form.
        if (eq != std::string::npos && k.find(':') > eq) {
            auto id = dmi_as_id(k.substr(0, eq));
            if (!id) return dmi_fail(cmd, DMI_EXIT_USAGE, "--key \"" + k + "\": bad attribute id");
            keys.push_back({*id, 0, {}, k.substr(eq + 1)});
            continue;
        }
        const auto a = k.find(':');
        // `b` stays npos when there is no first colon, so one test covers both missing separators.
        // Only the first two colons divide: "3:string:a:b" gives id 3, type string and value
        // "a:b".
        const auto b = a == std::string::npos ? a : k.find(':', a + 1);
        if (b == std::string::npos)
            return dmi_fail(cmd, DMI_EXIT_USAGE, "--key wants ID=VALUE or ID:TYPE:VALUE, not \"" + k + "\"");
        auto id = dmi_as_id(k.substr(0, a));
        auto type = parse_type(k.substr(a + 1, b - a - 1));
        if (!id || !type) return dmi_fail(cmd, DMI_EXIT_USAGE, "--key \"" + k + "\": bad attribute id or type");
        std::string why;
        // The type is known here, so the value is encoded at once and `text` stays empty.
        auto v = encode_value(*type, k.substr(b + 1), why);
        if (!v) return dmi_fail(cmd, DMI_EXIT_USAGE, "--key \"" + k + "\": " + why);
        keys.push_back({*id, *type, std::move(*v)});
    }
    return 0;
}

// Checks the keys against the group's key attributes: every key attribute
// given once and no other, put in the group's key order, and the values of
// keys given as ID=VALUE converted to the key attribute's type.
int complete_keys(DmiSession& s, std::uint32_t comp, std::uint32_t grp, std::vector<Key>& keys) {
    // Without keys nothing is asked, even when the group has key attributes; the later request
    // then goes out with a key count of 0.
    if (keys.empty()) return 0;
    DmiBlock b(CMD_LIST_GROUP, RQ_GROUP_BLOCK, CONFIRM_SIZE, s.handle());
    b.put(RQ_COMPONENT, comp);
    b.put(RQ_GROUP, grp);
    if (int rc = s.send(b); rc != 0) return rc;
    // A good status without a record has no failure of its own to name, so it is reported as a
    // missing group.
    if ((b.status() != SL_OK && b.status() != SL_MORE_DATA) || b.count() == 0)
        return s.failed("group " + std::to_string(grp), b.status() ? b.status() : SL_GROUP_NOT_FOUND);
    const zel::bytes_view c = b.confirm();
    std::vector<std::pair<std::uint32_t, std::uint32_t>> wanted;  // key attribute, type
    // Same bounds rule as in attribute_info: an entry that does not lie wholly in the answer ends
    // the list.
    const std::uint32_t n = dmi_u32(c, GREC_KEY_COUNT), arr = dmi_u32(c, GREC_KEYS);
    for (std::uint32_t k = 0; k < n && zel::fits(c.size(), arr + std::size_t{k} * KEY_ENTRY_SIZE, KEY_ENTRY_SIZE); ++k)
        wanted.emplace_back(dmi_u32(c, arr + std::size_t{k} * KEY_ENTRY_SIZE + KEY_ATTRIBUTE),
                            dmi_u32(c, arr + std::size_t{k} * KEY_ENTRY_SIZE + KEY_TYPE));
    std::string list;
    for (const auto& [id, type] : wanted) list += (list.empty() ? "" : ", ") + std::to_string(id);
    const std::string cmd = s.command();
    if (wanted.empty()) return dmi_fail(cmd.c_str(), DMI_EXIT_USAGE, "group " + std::to_string(grp) + " has no keys; give no --key");
    // Each key that is found moves from `keys` to `ordered`, in the group's order. What is left in
    // `keys` afterwards is either no key of the group or a repeat. For key attributes 1 and 2, the
    // input 2, 1 becomes 1, 2, while 1, 2, 1 leaves the second 1 behind and is refused.
    std::vector<Key> ordered;
    for (const auto& [id, type] : wanted) {
        const std::uint32_t want = id;  // clang 14 cannot capture a structured binding
        auto given = std::find_if(keys.begin(), keys.end(), [want](const Key& k) { return k.id == want; });
        if (given == keys.end())
            return dmi_fail(cmd.c_str(), DMI_EXIT_USAGE,
                            "no --key for key attribute " + std::to_string(id) + " (the keys of group " +
                                std::to_string(grp) + " are attributes " + list + ")");
        // Keys given with a type were encoded by parse_keys and keep that type.
        if (given->type == 0) {
            std::string why;
            auto v = encode_value(type, given->text, why);
            if (!v)
                return dmi_fail(cmd.c_str(), DMI_EXIT_USAGE,
                                "--key " + std::to_string(id) + "=" + given->text + ": \"" + given->text + "\" is no " +
                                    dmi_type_name(type) + " value: " + why);
            given->type = type;
            given->value = std::move(*v);
        }
        ordered.push_back(std::move(*given));
        // The move has to come before this, since erasing shifts the later keys down and `given`
        // no longer refers to the same key.
        keys.erase(given);
    }
    if (!keys.empty())
        return dmi_fail(cmd.c_str(), DMI_EXIT_USAGE,
                        "attribute " + std::to_string(keys.front().id) + " is no key of group " + std::to_string(grp) +
                            " or is given twice (its keys are attributes " + list + ")");
    keys = std::move(ordered);
    return 0;
}

// Lays out a key list and its values from `at` of the block; the bytes used.
std::uint32_t keys_size(const std::vector<Key>& keys) {
    // Must agree with what put_keys writes, because callers size their blocks by it. Two keys with
    // values of 4 and 8 bytes need 2 * KEY_ENTRY_SIZE + 12.
    std::uint32_t n = 0;
    for (const Key& k : keys) n += KEY_ENTRY_SIZE + static_cast<std::uint32_t>(k.value.size());
    return n;
}
void put_keys(DmiBlock& b, std::uint32_t at, const std::vector<Key>& keys) {
    // All entries come first, then the values packed without gaps. With two keys whose first value
    // has 4 bytes, the values start at at + 2 * KEY_ENTRY_SIZE and 4 bytes after that. The offsets
    // stored in the entries count from the start of the block, not from `at`.
    std::uint32_t values = at + KEY_ENTRY_SIZE * static_cast<std::uint32_t>(keys.size());
    for (std::size_t i = 0; i < keys.size(); ++i) {
        const std::uint32_t e = at + KEY_ENTRY_SIZE * static_cast<std::uint32_t>(i);
        b.put(e + KEY_ATTRIBUTE, keys[i].id);
        b.put(e + KEY_TYPE, keys[i].type);
        b.put(e + KEY_VALUE, values);
        zel::put_bytes(b.block(), values, keys[i].value);
        values += static_cast<std::uint32_t>(keys[i].value.size());
    }
}

// A get or set-type block with one entry and the keys after it.
DmiBlock value_block(std::uint32_t code, std::uint32_t handle, std::uint32_t comp, std::uint32_t grp, std::uint32_t attr,
                  const std::vector<Key>& keys, const std::vector<std::uint8_t>* value) {
    // The block is laid out as header, one entry, key entries, key values, then the value. Every
    // offset is worked out before the block is made, because its constructor takes the final
    // length. Get entries have a size of their own; all other codes use SET_ENTRY_SIZE.
    const std::uint32_t entry = code == CMD_GET_ATTRIBUTE ? GET_ENTRY_SIZE : SET_ENTRY_SIZE;
    const std::uint32_t key_at = RQ_ENTRIES + entry;
    const std::uint32_t value_at = key_at + keys_size(keys);
    const std::uint32_t len = value_at + (value ? static_cast<std::uint32_t>(value->size()) : 0);
    DmiBlock b(code, len, code == CMD_GET_ATTRIBUTE ? CONFIRM_SIZE : 2048, handle);
    b.put(RQ_VALUE_COMPONENT, comp);
    // One entry per request, so the status of the block is the result of that one attribute.
    b.put(CB_REQUEST_COUNT, 1);
    b.put(RQ_ENTRIES + VE_GROUP, grp);
    b.put(RQ_ENTRIES + VE_KEY_COUNT, static_cast<std::uint32_t>(keys.size()));
    // An offset of 0 says that there is no key list; key_at would point past the entry at bytes
    // that are not keys.
    b.put(RQ_ENTRIES + VE_KEY_LIST, keys.empty() ? 0 : key_at);
    b.put(RQ_ENTRIES + VE_ATTRIBUTE, attr);
    put_keys(b, key_at, keys);
    if (value) {
        b.put(RQ_ENTRIES + VE_VALUE, value_at);
        zel::put_bytes(b.block(), value_at, *value);
    }
    return b;
}

// Options and keys are checked before the session opens. After that each early return closes the
// session through its destructor. The keys can be completed only after resolve, as that needs the
// component and group ids.
int run_get(const std::vector<std::string>& args) {
    DmiOptions o;
    if (!dmi_parse_options("get", args, {"json"}, {"key"}, o)) return DMI_EXIT_USAGE;
    if (o.positional.size() != 3) return dmi_fail("get", DMI_EXIT_USAGE, "usage: dmi get COMP GROUP ATTR [--key ID=VALUE ...] [--json]");
    std::vector<Key> keys;
    if (int rc = parse_keys("get", o, keys); rc) return rc;
    DmiSession s("get", VALUES);
    if (int rc = s.open(); rc) return rc;
    std::uint32_t comp = 0, grp = 0, attr = 0;
    if (int rc = resolve(s, o.positional[0], &o.positional[1], &o.positional[2], comp, &grp, &attr); rc) return rc;
    if (int rc = complete_keys(s, comp, grp, keys); rc) return rc;
    DmiBlock b = value_block(CMD_GET_ATTRIBUTE, s.handle(), comp, grp, attr, keys, nullptr);
    if (int rc = s.send(b); rc) return rc;
    // SL_MORE_DATA counts as a failure here, unlike in the listings, because one value that is cut
    // short is of no use. A good status with no entry is reported as SL_CONFIRM_TOO_SMALL.
    if (b.status() != SL_OK || b.count() == 0)
        return value_failed(s, "get", b.status() ? b.status() : SL_CONFIRM_TOO_SMALL, comp, grp, attr);
    const std::uint32_t type = dmi_u32(b.confirm(), GA_TYPE);
    const std::string text = value_text(type, b.confirm(), dmi_u32(b.confirm(), GA_VALUE));
    std::string item;
    // Item names are looked up for Integer values only, at the cost of a second request. If that
    // request fails, the command fails and the value is not printed.
    if (type == DMI_INTEGER) {
        AttrInfo info;
        if (int rc = attribute_info(s, comp, grp, attr, info); rc) return rc;
        item = item_name(info, text);
    }
    if (o.has("json")) {
        JsonWriter j;
        j.begin_object().field("component", comp).field("group", grp).field("attribute", attr).field("type", dmi_type_name(type));
        j.key("value");
        json_value(j, type, text);
        if (!item.empty()) j.field("item", item);
        j.end_object().finish();
    } else if (!item.empty()) {
        std::printf("%s (%s)\n", text.c_str(), item.c_str());
    } else {
        std::printf("%s\n", text.c_str());
    }
    return 0;
}

// Everything that can be refused locally, the value's encoding included, is settled before the
// reserve goes out, so a mistyped value does not leave a reservation behind.
int run_set(const std::vector<std::string>& args) {
    DmiOptions o;
    if (!dmi_parse_options("set", args, {"json"}, {"key"}, o)) return DMI_EXIT_USAGE;
    if (o.positional.size() != 4)
        return dmi_fail("set", DMI_EXIT_USAGE, "usage: dmi set COMP GROUP ATTR VALUE [--key ID=VALUE ...] [--json]");
    std::vector<Key> keys;
    if (int rc = parse_keys("set", o, keys); rc) return rc;
    DmiSession s("set", VALUES);
    if (int rc = s.open(); rc) return rc;
    std::uint32_t comp = 0, grp = 0, attr = 0;
    if (int rc = resolve(s, o.positional[0], &o.positional[1], &o.positional[2], comp, &grp, &attr); rc) return rc;
    if (int rc = complete_keys(s, comp, grp, keys); rc) return rc;
    AttrInfo info;
    if (int rc = attribute_info(s, comp, grp, attr, info); rc) return rc;
    const std::uint32_t type = info.type;
    std::string why;
    std::string given = o.positional[3];
    // For an enumerated attribute the word is replaced by the item's number before encoding: with
    // an item 3=Enabled, "enabled" becomes "3". The message further down still quotes the word as
    // it was typed.
    if (!info.items.empty()) {
        auto number = item_value(info, given, why);
        if (!number) return dmi_fail("set", DMI_EXIT_USAGE, why);
        given = *number;
    }
    auto value = encode_value(type, given, why);
    if (!value) return dmi_fail("set", DMI_EXIT_USAGE, "\"" + o.positional[3] + "\" is no " + dmi_type_name(type) + " value: " + why);

    // The three requests carry the same entry, keys and value and differ only in their code. Each
    // gets a new block, so no status or count of an earlier answer is sent along.
    DmiBlock reserve = value_block(CMD_RESERVE_ATTRIBUTE, s.handle(), comp, grp, attr, keys, &*value);
    if (int rc = s.send(reserve); rc) return rc;
    if (reserve.status() != SL_OK) return s.failed("reserve", reserve.status());
    DmiBlock set = value_block(CMD_SET_ATTRIBUTE, s.handle(), comp, grp, attr, keys, &*value);
    if (int rc = s.send(set); rc) return rc;
    if (set.status() != SL_OK) {
        DmiBlock release = value_block(CMD_RELEASE_ATTRIBUTE, s.handle(), comp, grp, attr, keys, &*value);
        // The result of the release is dropped on purpose of the message: the exit code and text
        // name the failed set, which is the cause.
        s.send(release);
        return s.failed("set", set.status());
    }
    // Without --json a successful set prints nothing. The value shown is the one that was sent; it
    // is not read back from the service.
    if (o.has("json")) {
        JsonWriter j;
        j.begin_object().field("component", comp).field("group", grp).field("attribute", attr).field("type", dmi_type_name(type));
        j.key("value");
        json_value(j, type, given);
        if (std::string item = item_name(info, given); !item.empty()) j.field("item", item);
        j.field("status", 0u).end_object().finish();
    }
    return 0;
}

// One key or attribute of a row, already turned to text, so it does not depend on the answer it
// came from.
struct RowValue {
    std::uint32_t id, type;
    // False when the answer gives the value's offset as 0; such a cell is shown as "(write-only)",
    // or as null in JSON.
    bool has_value;
    std::string text;
    std::string item = {};  // the enumeration item of the value, if any
};

int run_rows(const std::vector<std::string>& args) {
    DmiOptions o;
    if (!dmi_parse_options("rows", args, {"json"}, {}, o)) return DMI_EXIT_USAGE;
    if (o.positional.size() != 2) return dmi_fail("rows", DMI_EXIT_USAGE, "usage: dmi rows COMP GROUP [--json]");
    DmiSession s("rows", VALUES);
    if (int rc = s.open(); rc) return rc;
    std::uint32_t comp = 0, grp = 0;
    if (int rc = resolve(s, o.positional[0], &o.positional[1], nullptr, comp, &grp, nullptr); rc) return rc;

    std::vector<std::pair<std::vector<RowValue>, std::vector<RowValue>>> rows;  // keys, attributes
    // The keys of the row read last, sent with the next request to say where to go on; empty for
    // the first row.
    std::vector<Key> keys;
    bool truncated = false;
    std::uint32_t failed_status = 0;  // a row after the first that could not be read
    // The limit ends the loop even if the service keeps sending new rows without saying that there
    // are no more.
    for (int n = 0; n < 1000000; ++n) {
        const std::uint32_t code = n == 0 ? CMD_GET_FIRST_ROW : CMD_GET_NEXT_ROW;
        const std::uint32_t len = RQ_ROW_BLOCK + keys_size(keys);
        DmiBlock b(code, len, CONFIRM_SIZE, s.handle());
        b.put(RQ_ROW_COMPONENT, comp);
        b.put(RQ_ROW_GROUP, grp);
        b.put(RQ_ROW_KEY_COUNT, static_cast<std::uint32_t>(keys.size()));
        b.put(RQ_ROW_KEY_LIST, keys.empty() ? 0 : RQ_ROW_BLOCK);
        put_keys(b, RQ_ROW_BLOCK, keys);
        if (int rc = s.send(b); rc) return rc;
        const std::uint32_t st = b.status();
        // On the first request SL_NO_MORE is not an ordinary end: it falls through to the failure
        // below and is reported as "first row".
        if (st == SL_NO_MORE && n > 0) break;
        if (st != SL_OK && st != SL_MORE_DATA) {
            // Nothing has been printed yet, so with --json the command can fail without leaving a
            // partial document on stdout.
            if (n == 0 || o.has("json")) return s.failed(n == 0 ? "first row" : "next row", st);
            failed_status = st;  // the rows read so far are still shown
            break;
        }
        truncated = truncated || st == SL_MORE_DATA;
        // A view into `b`, which lives for this round only. What is kept beyond it is copied:
        // texts into `rows`, raw key bytes into `keys`.
        zel::bytes_view c = b.confirm();
        std::vector<RowValue> kv, av;
        // The keys that were sent are set aside for the comparison at the end of the round. The
        // clear is needed because a vector that was moved from is in no stated condition.
        const std::vector<Key> asked = std::move(keys);
        keys.clear();
        const std::uint32_t nk = dmi_u32(c, ROW_KEYS_FILLED), ka = dmi_u32(c, ROW_KEY_ARRAY), na = dmi_u32(c, ROW_ATTR_COUNT);
        for (std::uint32_t k = 0; k < nk && zel::fits(c.size(), ka + std::size_t{k} * KEY_ENTRY_SIZE, KEY_ENTRY_SIZE); ++k) {
            const std::size_t e = ka + std::size_t{k} * KEY_ENTRY_SIZE;
            const std::uint32_t id = dmi_u32(c, e + KEY_ATTRIBUTE), type = dmi_u32(c, e + KEY_TYPE), off = dmi_u32(c, e + KEY_VALUE);
            kv.push_back({id, type, true, value_text(type, c, off)});
            const std::uint32_t fixed = dmi_type_fixed_size(type);
            // The next request needs the key's raw bytes, not its text. A string takes its 4-byte
            // length plus that many bytes, so a length of 3 gives 7; other types take their fixed
            // size, and a type without one takes 4.
            const std::uint32_t size = dmi_type_is_string(type) ? dmi_u32(c, off) + 4 : fixed ? fixed : 4;
            auto bytes = zel::slice(c, off, size);
            // Without the whole key the next row cannot be asked for, so this ends the command
            // even though the row itself was read.
            if (!bytes) return s.failed("next row", SL_BAD_BUFFER);
            keys.push_back({id, type, std::vector<std::uint8_t>(bytes->begin(), bytes->end())});
        }
        for (std::uint32_t a = 0; a < na && zel::fits(c.size(), ROW_ATTRS + std::size_t{a} * ROW_ATTR_SIZE, ROW_ATTR_SIZE); ++a) {
            const std::size_t r = ROW_ATTRS + std::size_t{a} * ROW_ATTR_SIZE;
            // Offset 0 marks an attribute without a value; it is kept as a cell so that the row
            // still lists it.
            const std::uint32_t id = dmi_u32(c, r + RAT_ATTRIBUTE), type = dmi_u32(c, r + RAT_TYPE), off = dmi_u32(c, r + RAT_VALUE);
            av.push_back({id, type, off != 0, off ? value_text(type, c, off) : ""});
        }
        rows.emplace_back(std::move(kv), std::move(av));
        if (keys.empty()) break;  // a group without keys has one row
        // If the keys in the answer equal those sent, the listing does not move on and would
        // repeat for ever. Ids and value bytes are compared, and the form of std::equal with both
        // ends copes with lists of different length. The first round sent no keys and is left out.
        auto same = [](const Key& a, const Key& b) { return a.id == b.id && a.value == b.value; };
        if (n > 0 && std::equal(keys.begin(), keys.end(), asked.begin(), asked.end(), same))
            return dmi_fail("rows", DMI_EXIT_FAILED, "the service answered the same row again; stopping");
    }

    // Item names of enumerated Integer values, one listing per attribute.
    std::vector<std::pair<std::uint32_t, AttrInfo>> infos;
    // Done after all rows are read and before any output, so a failure here prints no rows. The
    // answers are kept by attribute id: a thousand rows with two enumerated attributes cost two
    // requests, not two thousand.
    for (auto& [kv, av] : rows) {
        for (auto* list : {&kv, &av}) {
            for (RowValue& v : *list) {
                if (v.type != DMI_INTEGER || !v.has_value) continue;
                auto it = std::find_if(infos.begin(), infos.end(), [&](const auto& p) { return p.first == v.id; });
                if (it == infos.end()) {
                    AttrInfo info;
                    if (int rc = attribute_info(s, comp, grp, v.id, info); rc) return rc;
                    // Adding to the vector may move its elements, so `it` is taken anew from
                    // emplace before it is used.
                    it = infos.emplace(infos.end(), v.id, std::move(info));
                }
                v.item = item_name(it->second, v.text);
            }
        }
    }

    if (o.has("json")) {
        JsonWriter j;
        j.begin_object().field("component", comp).field("group", grp).key("rows").begin_array();
        for (const auto& [kv, av] : rows) {
            j.begin_object().key("keys").begin_array();
            for (const RowValue& k : kv) {
                j.begin_object().field("attribute", k.id).field("type", dmi_type_name(k.type)).key("value");
                json_value(j, k.type, k.text);
                if (!k.item.empty()) j.field("item", k.item);
                j.end_object();
            }
            j.end_array().key("attributes").begin_array();
            for (const RowValue& a : av) {
                j.begin_object().field("attribute", a.id).field("type", dmi_type_name(a.type)).key("value");
                // The name and type are written either way, so a reader can tell a cell without a
                // value from an attribute that is not in the row.
                if (a.has_value) json_value(j, a.type, a.text);
                else j.null();
                if (!a.item.empty()) j.field("item", a.item);
                j.end_object();
            }
            j.end_array().end_object();
        }
        j.end_array().field("truncated", truncated).end_object().finish();
    } else {
        for (std::size_t i = 0; i < rows.size(); ++i) {
            std::printf("row %zu\n", i + 1);
            // The text form lists the attribute cells only; the separate key list of a row appears
            // just in the JSON form.
            for (const RowValue& a : rows[i].second)
                std::printf("  %u %s = %s%s\n", a.id, dmi_type_name(a.type), a.has_value ? a.text.c_str() : "(write-only)",
                            a.item.empty() ? "" : (" (" + a.item + ")").c_str());
        }
        // Goes to stderr, so that stdout holds nothing but rows.
        if (truncated) std::fprintf(stderr, "dmi rows: some rows did not fit the answer and are cut short\n");
        // stdout may be buffered while stderr is not; flushing here puts the rows before the
        // failure message when both go to the same place.
        std::fflush(stdout);
        // Names the row that could not be read: after three good rows it says "row 4". The exit
        // code reports the failure although rows were printed.
        if (failed_status) return s.failed("row " + std::to_string(rows.size() + 1), failed_status);
    }
    return 0;
}

// These three objects tie the command words to their functions, which nothing else here calls. The
// argument text repeats the usage line of each function, so the two have to be changed together.
DmiCommandRegistration reg_get{{"get", "COMP GROUP ATTR [--key ID=VALUE ...] [--json]",
                                "the value of one attribute (from the database or its instrumentation)", run_get}};
DmiCommandRegistration reg_set{{"set", "COMP GROUP ATTR VALUE [--key ID=VALUE ...] [--json]",
                                "set an attribute value (reserve, set, release on failure)", run_set}};
DmiCommandRegistration reg_rows{{"rows", "COMP GROUP [--json]", "every row of a table group, first to last", run_rows}};

}  // namespace
