/*
 * Turns a script's key string into strokes, and a stroke back into the notation. ParseKeyString
 * walks the string once: modifier marks collect in a held stroke, and the next key, named or
 * typed, takes them over and resets them. Named keys are found in a table that FormatStroke
 * searches the other way round; other text is decoded from UTF-8 and then mapped to a keysym. No
 * state outlives a call.
 */
#include "launcher/lnch_keys.h"

#include <X11/keysym.h>

#include <cctype>

namespace {

struct named_key {
    const char* name;
    std::uint32_t keysym;
};

// Names must be in upper case, because lookup_name raises the script's name before comparing.
// FormatStroke takes the first entry with a matching keysym.
constexpr named_key NAMED_KEYS[] = {
    {"F1", XK_F1},         {"F2", XK_F2},         {"F3", XK_F3},        {"F4", XK_F4},
    {"F5", XK_F5},         {"F6", XK_F6},         {"F7", XK_F7},        {"F8", XK_F8},
    {"F9", XK_F9},         {"F10", XK_F10},       {"F11", XK_F11},      {"F12", XK_F12},
    {"INSERT", XK_Insert}, {"DELETE", XK_Delete}, {"HOME", XK_Home},    {"END", XK_End},
    {"PGUP", XK_Prior},    {"PGDN", XK_Next},     {"TAB", XK_Tab},      {"ENTER", XK_Return},
    {"BKSP", XK_BackSpace}, {"PRTSC", XK_Print},  {"SHIFT", XK_Shift_L}, {"ESCAPE", XK_Escape},
    {"UP", XK_Up},         {"DOWN", XK_Down},     {"LEFT", XK_Left},    {"RIGHT", XK_Right},
};

bool lookup_name(std::string_view name, std::uint32_t& sym) {
    std::string up;
    for (char c : name) up += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    for (const auto& k : NAMED_KEYS)
        if (up == k.name) return sym = k.keysym, true;
    return false;
}

// Decodes one UTF-8 character at `i`; false on a bad sequence.
bool next_code_point(std::string_view s, std::size_t& i, std::uint32_t& cp) {
    auto b = static_cast<unsigned char>(s[i]);
    int len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
    if (len == 0 || i + static_cast<std::size_t>(len) > s.size()) return false;
    // The mask keeps the payload bits of the lead byte. For C3 A9, len is 2 and the mask 0x1F,
    // giving 3; the next byte adds 0x29, so cp is 0xE9.
    cp = len == 1 ? b : b & (0x7F >> len);
    for (int k = 1; k < len; ++k) {
        auto c = static_cast<unsigned char>(s[i + static_cast<std::size_t>(k)]);
        if ((c & 0xC0) != 0x80) return false;
        cp = (cp << 6) | (c & 0x3F);
    }
    // Smallest code point allowed for each length, so an overlong form such as C1 81 (0x41 in two
    // bytes) is refused.
    static constexpr std::uint32_t MIN[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < MIN[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += static_cast<std::size_t>(len);
    return true;
}

// Keysym of a character: Latin-1 is its own code, the rest Unicode keysyms.
bool char_keysym(std::uint32_t cp, std::uint32_t& sym) {
    if (cp == '\n') return sym = XK_Return, true;
    if (cp == '\t') return sym = XK_Tab, true;
    if (cp < 0x20 || (cp >= 0x7F && cp < 0xA0)) return false;
    // The euro sign, U+20AC, becomes 0x010020AC.
    sym = cp <= 0xFF ? cp : 0x01000000u | cp;
    return true;
}

int fail(int rc, std::vector<key_stroke>& out, std::string* error, std::string text) {
    out.clear();
    if (error) *error = std::move(text);
    return rc;
}

}  // namespace

int ParseKeyString(std::string_view keys, std::vector<key_stroke>& out, std::string* error) {
    out.clear();
    key_stroke held;
    bool pending = false;   // a modifier waits for its key
    for (std::size_t i = 0; i < keys.size();) {
        char c = keys[i];
        // Marks add up until a key comes, so "^~a" is one stroke with Ctrl and Shift.
        if (c == '@' || c == '^' || c == '~') {
            (c == '@' ? held.alt : c == '^' ? held.ctrl : held.shift) = true;
            pending = true;
            ++i;
            continue;
        }
        key_stroke k = held;
        if (c == '{') {
            std::size_t end = keys.find('}', i + 1);
            if (end == std::string_view::npos || !lookup_name(keys.substr(i + 1, end - i - 1), k.keysym))
                return fail(LNCH_KEYS_BAD_NAME, out, error, "unknown key name at offset " + std::to_string(i));
            i = end + 1;
        } else {
            std::uint32_t cp = 0;
            // next_code_point has already moved i when char_keysym refuses a character, so the
            // error offset needs the saved start.
            std::size_t at = i;
            if (!next_code_point(keys, i, cp) || !char_keysym(cp, k.keysym))
                return fail(LNCH_KEYS_BAD_TEXT, out, error, "character not typeable at offset " + std::to_string(at));
        }
        out.push_back(k);
        held = key_stroke{};
        pending = false;
    }
    if (pending) return fail(LNCH_KEYS_DANGLING, out, error, "modifier without a key at the end");
    return LNCH_KEYS_OK;
}

// Modifiers come out in a fixed order, so "@^x" parsed and formatted gives "^@x"; a newline comes
// back as "{ENTER}".
std::string FormatStroke(const key_stroke& k) {
    std::string s;
    if (k.ctrl) s += '^';
    if (k.alt) s += '@';
    if (k.shift) s += '~';
    for (const auto& n : NAMED_KEYS)
        if (n.keysym == k.keysym) return s + "{" + n.name + "}";
    if (k.keysym < 0x80) return s + static_cast<char>(k.keysym);
    return s + "<U+" + std::to_string(k.keysym & 0xFFFFFF) + ">";
}
