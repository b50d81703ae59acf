// Shared helpers of the lexer tests: tokenise a text and collect what came out.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "mifc/mif_lex.h"
#include "mifc/mif_messages.h"
#include "mifc/mif_source.h"
#include "mifc/mif_token.h"

struct Msg {
    int code, line, column;
    bool operator==(const Msg&) const = default;
};

struct Tok {
    mif_tok_kind kind;
    int code;  // keyword code or character
    std::string text;
    int line = 0, column = 0;
};

struct LexRun {
    int result = -1;
    std::vector<Tok> tokens;  // without the sentinel
    std::vector<Msg> messages;
    std::vector<std::string> texts;
};

inline void collect_message(void* ctx, int code, int line, int column, const char* text) {
    auto* run = static_cast<LexRun*>(ctx);
    run->messages.push_back({code, line, column});
    run->texts.emplace_back(text);
}

// Tokenises `source` from memory; the list stays built (cursor on the sentinel)
// until the next run or mif_lex_reset.
inline LexRun lex(std::string_view source) {
    LexRun run;
    mif_lex_reset();
    mif_messages_reset();
    mif_set_sink(collect_message, &run);
    mif_phase_begin();
    if (mif_source_open_memory(source.data(), source.size()) != 0) return run;
    run.result = mif_tokenize();
    mif_source_close();
    mif_set_sink(nullptr, nullptr);
    for (mif_token* t = tok_first() ? tok_first()->next : nullptr; t; t = t->next)
        run.tokens.push_back({t->kind, t->code, std::string(tok_view(t)), t->line, t->column});
    return run;
}

inline Tok kw(int code) { return {TOK_KEYWORD, code, ""}; }
inline Tok id(std::string text) { return {TOK_IDENT, 0, std::move(text)}; }
inline Tok lit(std::string text) { return {TOK_LITERAL, 0, std::move(text)}; }
inline Tok num(std::string text) { return {TOK_NUMBER, 0, std::move(text)}; }
inline Tok ch(char c) { return {TOK_CHAR, static_cast<unsigned char>(c), std::string(1, c)}; }
inline Tok eof() { return {TOK_EOF, 0, ""}; }

// Kind, code and text (keyword texts are not compared: the code says it all).
inline std::string describe(const std::vector<Tok>& toks) {
    std::string s;
    for (const Tok& t : toks) {
        s += "[" + std::to_string(static_cast<int>(t.kind)) + ":" + std::to_string(t.code);
        if (t.kind != TOK_KEYWORD) s += ":" + t.text;
        s += "]";
    }
    return s;
}
