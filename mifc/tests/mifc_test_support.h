// Shared fixtures of the grammar and install tests: compile MIF text held in
// memory, collect the codes it reports, and keep the model for inspection.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "mifc/mif_commit.h"
#include "mifc/mif_grammar.h"
#include "mifc/mif_lex.h"
#include "mifc/mif_messages.h"
#include "mifc/mif_source.h"
#include "mifc/mifc.h"
#include "mifdb/mifdb.h"

namespace mifc_test {

struct reported {
    int code, line, column;
    std::string text;
};

inline void collect(void* ctx, int code, int line, int column, const char* text) {
    static_cast<std::vector<reported>*>(ctx)->push_back({code, line, column, text});
}

inline void collect_message(void* ctx, const mif_message& m) {
    static_cast<std::vector<reported>*>(ctx)->push_back({m.code, m.line, m.column, m.text});
}

inline std::vector<int> codes_of(const std::vector<reported>& r) {
    std::vector<int> c;
    for (const auto& m : r) c.push_back(m.code);
    return c;
}

// Tokenises and parses `text`, leaving the model in place (mif_the_model()).
// Returns the codes reported, in order.
inline std::vector<int> parse(const std::string& text, std::vector<reported>* all = nullptr) {
    static std::string keep;  // the reader reads the bytes in place
    keep = text;
    mif_model_reset();
    mif_lex_reset();
    mif_messages_reset();
    std::vector<reported> got;
    mif_set_sink(collect, &got);
    EXPECT_EQ(mif_source_open_memory(keep.data(), keep.size()), 0);
    mif_phase_begin();
    if (mif_tokenize() <= MIF_SEV_WARNING) {
        mif_phase_begin();
        mif_parse();
    }
    mif_source_close();
    mif_set_sink(nullptr, nullptr);
    if (all) *all = got;
    return codes_of(got);
}

// A ComponentID group, so that a component compiles without warnings.
inline std::string component_id_group() {
    return R"(
  Start Group
    Name = "ComponentID"
    Class = "DMTF|ComponentID|001"
    Id = 1
    Start Attribute
      Name = "Manufacturer"
      Id = 1
      Type = String(32)
      Value = "ZEL"
    End Attribute
  End Group
)";
}

// `body` inside a component that is otherwise clean.
inline std::string component(const std::string& body, bool with_id_group = true) {
    return "Start Component\n  Name = \"Test\"\n" + (with_id_group ? component_id_group() : "") + body +
           "End Component\n";
}

// `attrs` (attribute blocks) inside group 2 of a clean component.
inline std::string group2(const std::string& attrs, const std::string& extra = "") {
    return component(extra + "  Start Group\n    Name = \"G\"\n    Class = \"X|Y|1\"\n    Id = 2\n" + attrs +
                     "  End Group\n");
}

// One attribute block with the given statements.
inline std::string attribute(const std::string& statements, int id = 1) {
    return "    Start Attribute\n      Name = \"A\"\n      Id = " + std::to_string(id) + "\n" + statements +
           "\n    End Attribute\n";
}

// A component with a keyed table (group 2: Index, Label) of `rows` rows.
inline std::string table_mif(const std::string& name, int rows) {
    std::ostringstream m;
    m << "Start Component\n  Name = \"" << name << "\"\n" << component_id_group()
      << "  Start Group\n    Name = \"Entry\"\n    Class = \"ZEL|Entry|1\"\n    Key = 1\n"
         "    Start Attribute\n      Name = \"Index\"\n      Id = 1\n      Type = Integer\n      Value = 0\n    End Attribute\n"
         "    Start Attribute\n      Name = \"Label\"\n      Id = 2\n      Access = Read-Write\n      Type = String(32)\n"
         "      Value = \"\"\n    End Attribute\n  End Group\n"
         "  Start Table\n    Name = \"Entries\"\n    Class = \"ZEL|Entry|1\"\n    Id = 2\n";
    for (int r = 1; r <= rows; ++r) m << "    { " << r << ", \"row " << r << "\" }\n";
    m << "  End Table\nEnd Component\n";
    return m.str();
}

// A scratch DMI directory with its own database, open for the test.
class scratch_db {
public:
    scratch_db() {
        char tmpl[] = "/tmp/mifc_test_XXXXXX";
        const char* d = mkdtemp(tmpl);
        dir_ = d ? d : "";
        EXPECT_TRUE(db_open(dir_.c_str()));
    }
    ~scratch_db() {
        db_close();
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    const std::string& dir() const { return dir_; }
    std::string file() const { return dir_ + "/" + DB_FILE_NAME; }

private:
    std::string dir_;
};

struct install_result {
    int rc;
    std::uint32_t id;
    std::vector<reported> messages;
};

inline install_result install(const std::string& text) {
    install_result r{};
    mif_sink sink{collect_message, &r.messages};
    r.rc = mif_install_memory(text.data(), text.size(), &sink, &r.id);
    return r;
}

// Runs the dmi tool (ZEL_BIN_DIR, else ../bin from the test's folder) with `args`;
// its exit status and standard output (with `errors`, standard error too).
struct tool_result {
    int status;
    std::string out;
};
inline tool_result run_dmi_tool(const std::string& args, bool errors = false) {
    const char* bin = std::getenv("ZEL_BIN_DIR");
    const std::string cmd = std::string(bin ? bin : "../bin") + "/dmi " + args + (errors ? " 2>&1" : " 2>/dev/null");
    tool_result r{-1, ""};
    std::FILE* p = popen(cmd.c_str(), "r");
    if (!p) return r;
    char buf[512];
    while (std::fgets(buf, sizeof buf, p)) r.out += buf;
    const int st = pclose(p);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

// The stored counted string at a link, as text ("" when none).
inline std::string stored(db_link l) {
    std::string s;
    if (l.null() || db_string_read(l, &s) != DB_OK) return "";
    return s;
}

inline std::string text_of(zel::bytes_view counted) {
    auto v = counted.size() >= 4 ? std::string(reinterpret_cast<const char*>(counted.data()) + 4, counted.size() - 4)
                                 : std::string();
    return v;
}

}  // namespace mifc_test
