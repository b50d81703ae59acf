// Feeds arbitrary bytes to the MIF lexer and checks the list it builds: linked
// both ways, serials in order, positions sane, ended by TOK_EOF unless a fatal
// message cut it short, and the arena empty again after the reset.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "mifc/mif_lex.h"
#include "mifc/mif_messages.h"
#include "mifc/mif_source.h"
#include "mifc/mif_token.h"

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

void check_list(int result) {
    mif_token* head = tok_first();
    check(head && head->kind == TOK_START && head->prev == nullptr);
    check(tok_current() == head);
    mif_token* last = head;
    std::uint32_t serial = 0;
    int line = 0;
    for (mif_token* t = head->next; t; t = t->next) {
        check(t->prev == last);
        check(t->serial == ++serial);
        check(t->line >= line && t->line >= 1 && t->column >= 0);
        check(t->text && t->text[t->length] == '\0');
        check(t->kind >= TOK_CHAR && t->kind <= TOK_EOF);
        check(t->kind != TOK_LITERAL || last->kind != TOK_LITERAL);  // joined
        line = t->line;
        last = t;
    }
    bool ended = last->kind == TOK_EOF;
    check(ended == (result < MIF_SEV_FATAL));
    // The cursor never leaves the list.
    for (int i = 0; i < 3; ++i) tok_advance();
    tok_reset(last);
    check(tok_advance() == last);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    mif_messages_reset();
    mif_lex_reset();
    mif_phase_begin();
    if (mif_source_open_memory(data, size) != 0) return 0;
    int result = mif_tokenize();
    mif_source_close();
    check(result == mif_highest_severity());
    check_list(result);
    mif_lex_reset();
    check(mif_lex_arena_bytes() == 0);
    return 0;
}
