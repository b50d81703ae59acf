// Tokenising a large MIF (200 groups of 20 attributes and a 2,000-row table)
// against the yardstick of reading the same file character by character through
// the same block reader. Prints the ratio; the target is at most 3.
#include <benchmark/benchmark.h>

#include "bench/bench_ratio.h"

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

namespace {

std::string g_path;
std::size_t g_bytes = 0;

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

void read_chars(benchmark::State& state) {
    for (auto _ : state) {
        if (mif_source_open(g_path.c_str()) != 0) state.SkipWithError("open failed");
        long sum = 0;
        for (int c; (c = mif_read_char()) != MIF_EOF_CHAR;) sum += c;
        benchmark::DoNotOptimize(sum);
        mif_source_close();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * g_bytes));
}

void tokenize(benchmark::State& state) {
    std::size_t tokens = 0;
    for (auto _ : state) {
        mif_messages_reset();
        mif_lex_reset();
        if (mif_source_open(g_path.c_str()) != 0) state.SkipWithError("open failed");
        if (mif_tokenize() != 0) state.SkipWithError("messages while tokenising");
        mif_source_close();
        tokens = 0;
        for (mif_token* t = tok_first(); t; t = t->next) ++tokens;
        mif_lex_reset();
    }
    state.counters["tokens"] = static_cast<double>(tokens);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * g_bytes));
}

BENCHMARK(read_chars)->Unit(benchmark::kMillisecond);
BENCHMARK(tokenize)->Unit(benchmark::kMillisecond);


}  // namespace

int main(int argc, char** argv) {
    auto dir = std::filesystem::temp_directory_path() / ("mifc_lex_bench_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    g_path = (dir / "large.mif").string();
    std::string text = make_mif();
    g_bytes = text.size();
    std::ofstream(g_path, std::ios::binary) << text;
    std::printf("generated MIF: %zu bytes\n", g_bytes);

    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    std::filesystem::remove_all(dir);

    double read = reporter.time_of("read_chars");
    double tok = reporter.time_of("tokenize");
    if (read > 0 && tok > 0) {
        double ratio = tok / read;
        std::printf("tokenize / read_chars = %.2f (target <= 3.00): %s\n", ratio,
                    ratio <= 3.0 ? "met" : "NOT met");
    }
    return 0;
}
