// The tokeniser's two paths must agree. A text tokenised as given mostly goes
// through the block fast path; the same text with a carriage return after every
// byte (returns vanish in the reader, so the meaning is the same) goes through
// the character-at-a-time scanner. Both must give the same tokens, positions,
// messages and result, and leave the arena empty after the reset.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "mifc/tests/lex_fixture.h"

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

std::vector<std::string> flatten(const LexRun& r) {
    std::vector<std::string> out;
    out.reserve(r.tokens.size());
    for (const Tok& t : r.tokens)
        out.push_back(std::to_string(t.kind) + ":" + std::to_string(t.code) + ":" + t.text + "@" +
                      std::to_string(t.line) + "," + std::to_string(t.column));
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    // An input starting with 'R' is repeated past one 10,240-byte block, so
    // tokens also meet the block's end on the fast path.
    if (size > 1 && data[0] == 'R') {
        std::string once = text;
        while (text.size() < 12000) text += once;
    }
    std::string returns;
    returns.reserve(text.size() * 2);
    for (char c : text) {
        if (c == '\r') continue;
        returns += c;
        returns += '\r';
    }
    LexRun fast = lex(text);
    const std::vector<std::string> fast_tokens = flatten(fast);
    LexRun slow = lex(returns);
    check(fast.result == slow.result);
    check(fast_tokens == flatten(slow));
    check(fast.messages == slow.messages);
    mif_lex_reset();
    check(mif_lex_arena_bytes() == 0);
    return 0;
}
