// Tokenising a MIF against two yardsticks, on two inputs (the benchmark argument):
//   0  a typical large MIF: 200 groups of 20 attributes and a 2,000-row table
//      (about 1 MB, mostly keywords, names and quoted texts);
//   1  a token-dense one: a table of 40,000 rows of eight small numbers each,
//      nearly every character a token or its separator.
// Yardsticks:
//   read_chars   the same file character by character through the same block
//                reader (what the lexer cannot avoid). Target: tokenize at most 3x.
//   plain_scan   the outside floor: the whole file read with one read(2) and cut
//                into the same kinds of tokens (words, numbers, quoted strings,
//                punctuation) by a plain loop that keeps nothing. Reported.
// And one part of the tokeniser's own time, for the breakdown:
//   records_only as many bare token records (no text) as tokenize makes, appended
//                to the list and released as tokenize does: the arena, the links
//                and the fields, with no scanning. What tokenize cannot go below.
#include <benchmark/benchmark.h>

#include "bench/bench_ratio.h"

#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <unistd.h>

#include "mifc/mif_lex.h"
#include "mifc/mif_messages.h"
#include "mifc/mif_source.h"
#include "mifc/mif_token.h"
#include "mifc/mif_token_list.h"

namespace {

std::string g_path[2];
std::size_t g_bytes[2] = {0, 0};

std::string make_mif() {
    std::string m;
    m += "// generated for the lexer benchmark\n";
    m += "Start Component\n  Name = \"Benchmark component\"\n";
    m += "  Description = \"A component with many groups, \"\n"
         "                \"attributes and rows.\"\n";
    for (int g = 1; g <= 200; ++g) {
        m += "  Start Group\n    Name = \"Group " + std::to_string(g) + "\"\n";
        m += "    Class = \"ZEL|Bench" + std::to_string(g) + "|1.0\"\n";
        m += "    ID = " + std::to_string(g) + "\n";
        m += "    Description = \"Group number " + std::to_string(g) + "\\t(generated)\"\n";
        for (int a = 1; a <= 20; ++a) {
            m += "    Start Attribute\n";
            m += "      Name = \"Attribute " + std::to_string(a) + "\"\n";
            m += "      ID = " + std::to_string(a) + "\n";
            m += "      Description = \"The value of attribute " + std::to_string(a) + "\"\n";
            m += "      Access = Read-Only\n      Storage = Specific\n";
            if (a % 2) {
                m += "      Type = Integer\n      Value = 0x" + std::to_string(1000 + a) + "\n";
            } else {
                m += "      Type = DisplayString(64)\n      Value = \"text " + std::to_string(a) + "\"\n";
            }
            m += "    End Attribute\n";
        }
        m += "  End Group\n";
    }
    m += "  Start Group\n    Name = \"Rows\"\n    Class = \"ZEL|Rows|1.0\"\n    Key = 1\n";
    m += "    Start Attribute Name = \"Index\" ID = 1 Type = Integer Value = 0 End Attribute\n";
    m += "    Start Attribute Name = \"Label\" ID = 2 Type = String(32) Value = \"\" End Attribute\n";
    m += "    Start Attribute Name = \"Size\" ID = 3 Type = Counter64 Value = 0 End Attribute\n";
    m += "  End Group\n";
    m += "  Start Table\n    Name = \"Row table\"\n    Class = \"ZEL|Rows|1.0\"\n    ID = 201\n";
    for (int r = 1; r <= 2000; ++r)
        m += "    {" + std::to_string(r) + ", \"row " + std::to_string(r) + "\", " +
             std::to_string(r * 4096) + "}\n";
    m += "  End Table\nEnd Component\n";
    return m;
}

std::string make_dense_mif() {
    std::string m = "Start Component\nName=\"Dense\"\nStart Group\nName=\"T\"\nClass=\"ZEL|T|1\"\nKey=1\n";
    for (int a = 1; a <= 8; ++a)
        m += "Start Attribute Name=\"A" + std::to_string(a) + "\" ID=" + std::to_string(a) +
             " Type=Integer Value=0 End Attribute\n";
    m += "End Group\nStart Table\nName=\"T\"\nClass=\"ZEL|T|1\"\nID=2\n";
    for (int r = 1; r <= 40000; ++r) {
        m += "{" + std::to_string(r);
        for (int a = 2; a <= 8; ++a) m += "," + std::to_string((r * a) % 10);
        m += "}\n";
    }
    return m + "End Table\nEnd Component\n";
}

void read_chars(benchmark::State& state) {
    const auto in = static_cast<std::size_t>(state.range(0));
    for (auto _ : state) {
        if (mif_source_open(g_path[in].c_str()) != 0) {
            state.SkipWithError("open failed");
            break;
        }
        long sum = 0;
        for (int c; (c = mif_read_char()) != MIF_EOF_CHAR;) sum += c;
        benchmark::DoNotOptimize(sum);
        mif_source_close();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * g_bytes[in]));
}

// One read of the whole file, then tokens cut by a plain loop: the floor any
// scanner of this file stands on.
void plain_scan(benchmark::State& state) {
    const auto in = static_cast<std::size_t>(state.range(0));
    std::string buf(g_bytes[in], '\0');
    std::size_t tokens = 0;
    for (auto _ : state) {
        std::FILE* f = std::fopen(g_path[in].c_str(), "rb");
        const std::size_t got = f ? std::fread(buf.data(), 1, buf.size(), f) : 0;
        if (f) std::fclose(f);
        if (got != buf.size()) {
            state.SkipWithError("read failed");
            break;
        }
        tokens = 0;
        const char* p = buf.data();
        const char* end = p + got;
        while (p < end) {
            const unsigned char c = static_cast<unsigned char>(*p);
            if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
                ++p;
            } else if (c == '/' && p + 1 < end && p[1] == '/') {
                while (p < end && *p != '\n') ++p;
            } else if (c == '"') {
                for (++p; p < end && *p != '"'; ++p)
                    if (*p == '\\' && p + 1 < end) ++p;
                ++p;
                ++tokens;
            } else if (std::isalnum(c) || c == '_') {
                while (p < end && (std::isalnum(static_cast<unsigned char>(*p)) || *p == '_')) ++p;
                ++tokens;
            } else {
                ++p;
                ++tokens;
            }
        }
        benchmark::DoNotOptimize(tokens);
    }
    state.counters["tokens"] = static_cast<double>(tokens);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * g_bytes[in]));
}

void tokenize(benchmark::State& state) {
    const auto in = static_cast<std::size_t>(state.range(0));
    std::size_t tokens = 0;
    for (auto _ : state) {
        mif_messages_reset();
        mif_lex_reset();
        if (mif_source_open(g_path[in].c_str()) != 0 || mif_tokenize() != 0) {
            state.SkipWithError("open failed, or messages while tokenising");
            mif_source_close();
            break;
        }
        mif_source_close();
        if (tokens == 0) {
            state.PauseTiming();  // counted once, outside the time: the walk is no lexing
            for (mif_token* t = tok_first(); t; t = t->next) ++tokens;
            state.ResumeTiming();
        }
        mif_lex_reset();
    }
    state.counters["tokens"] = static_cast<double>(tokens);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * g_bytes[in]));
}

// The number of tokens of input `in` (the list's length, sentinel included).
std::size_t count_tokens(std::size_t in) {
    mif_messages_reset();
    mif_lex_reset();
    std::size_t n = 0;
    if (mif_source_open(g_path[in].c_str()) == 0 && mif_tokenize() == 0)
        for (mif_token* t = tok_first(); t; t = t->next) ++n;
    mif_source_close();
    mif_lex_reset();
    return n;
}

void records_only(benchmark::State& state) {
    const auto in = static_cast<std::size_t>(state.range(0));
    const std::size_t tokens = count_tokens(in);
    if (tokens < 2) {
        state.SkipWithError("tokenising failed");
        return;
    }
    for (auto _ : state) {
        mif_lex_reset();
        if (!tok_list_begin()) {
            state.SkipWithError("no memory");
            break;
        }
        tok_writer w = tok_writer_open();
        for (std::size_t i = 1; i < tokens; ++i) {
            const int c = ',' + static_cast<int>(i & 1);
            mif_token* t = tok_writer_add(w, sizeof(mif_token), sizeof(mif_token), TOK_CHAR, c,
                                          static_cast<int>(i >> 4), static_cast<int>(i & 15) + 1);
            if (!t) break;
            t->text = tok_chars.text[c];
            t->length = 1;
        }
        tok_writer_close(w);
        benchmark::DoNotOptimize(tok_list_last());
        mif_lex_reset();
    }
    state.counters["tokens"] = static_cast<double>(tokens);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * g_bytes[in]));
}

BENCHMARK(read_chars)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(plain_scan)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(tokenize)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(records_only)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);


}  // namespace

int main(int argc, char** argv) {
    auto dir = std::filesystem::temp_directory_path() / ("mifc_lex_bench_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const std::string texts[2] = {make_mif(), make_dense_mif()};
    for (int i = 0; i < 2; ++i) {
        g_path[i] = (dir / (i ? "dense.mif" : "large.mif")).string();
        g_bytes[i] = texts[i].size();
        std::ofstream(g_path[i], std::ios::binary) << texts[i];
    }
    std::printf("generated MIFs: typical %zu bytes, token-dense %zu bytes\n", g_bytes[0], g_bytes[1]);

    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    std::filesystem::remove_all(dir);

    for (int i = 0; i < 2; ++i) {
        const std::string a = i ? "/1" : "/0";
        const char* what = i ? "token-dense" : "typical";
        const double read = reporter.time_of("read_chars" + a), plain = reporter.time_of("plain_scan" + a),
                     tok = reporter.time_of("tokenize" + a);
        if (read > 0 && tok > 0)
            std::printf("%s: tokenize / read_chars = %.2f (target <= 3.00): %s\n", what, tok / read,
                        tok / read <= 3.0 ? "met" : "NOT met");
        if (plain > 0 && tok > 0) std::printf("%s: tokenize / plain_scan = %.2f (reported)\n", what, tok / plain);
        if (const double rec = reporter.time_of("records_only" + a); read > 0 && rec > 0)
            std::printf("%s: records_only / read_chars = %.2f (the records alone, reported)\n", what, rec / read);
    }
    return 0;
}
