// The key-string notation of the launcher's scripts.
//
//   "@" holds Alt, "^" holds Ctrl and "~" holds Shift for the key that follows;
//   "{NAME}" is a named key (F1..F12, INSERT, DELETE, HOME, END, PGUP, PGDN,
//   TAB, ENTER, BKSP, PRTSC, SHIFT, ESCAPE, UP, DOWN, LEFT, RIGHT; the name in
//   any letter case); any other character is the key that types it ("\n" is
//   Enter, "\t" Tab). Text is UTF-8.
//
// A string becomes a list of strokes, each one key with the modifiers to hold
// around it; the window-system layer turns strokes into key events.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

struct key_stroke {
    std::uint32_t keysym = 0;   // X keysym of the key (or of the character)
    bool shift = false;
    bool ctrl = false;
    bool alt = false;
    bool operator==(const key_stroke&) const = default;
};

enum lnch_keys_status : int {
    LNCH_KEYS_OK = 0,
    LNCH_KEYS_BAD_NAME = -1,       // "{...}" with an unknown name, or no "}"
    LNCH_KEYS_DANGLING = -2,       // a modifier with no key after it
    LNCH_KEYS_BAD_TEXT = -3,       // bad UTF-8 or a control character
};

// Parses `keys`; on failure `out` is empty and `error` says where.
int ParseKeyString(std::string_view keys, std::vector<key_stroke>& out, std::string* error = nullptr);

// The notation of one stroke ("@n", "~{TAB}", "x"), for logs and tests.
std::string FormatStroke(const key_stroke& k);
