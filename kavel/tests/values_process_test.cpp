// Process tests of the value and row commands and of instrumentation
// libraries: the real Kavel on a temporary DMI directory, with a MIF whose
// paths name libraries built next to the test.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "platform/service.h"
#include "protocol/block.h"
#include "kavel/tests/kavel_client.h"
#include "kavel/tests/kavel_harness.h"

namespace fs = std::filesystem;

namespace {

// Drives a real service process from outside and checks its answers byte by byte as well as
// through the command-line tool. SetUp writes a component description and a registry file into a
// temporary directory, start() then launches the service on them and registers a client, and
// TearDown kills what still runs. Requests are built by value_block and row_block and sent with
// call(), and their answers are read as offsets into the confirm buffer; dmi() runs the tool under
// a shell in the same environment. Steps within a test share one service and its stored values, so
// many later expectations depend on earlier sets.
constexpr std::uint32_t CONFIRM = 1024;

// Component 1 of the test database.
std::string test_mif(const std::string& sysinfo, const std::string& slow, const std::string& bad) {
    // Value = *"name" binds an attribute to the path of that name, while a plain Value is stored.
    // The "sysinfo" path gives the good library as Unix and the refused one as Win32, so reading
    // group 2 works only if the Unix path is taken first. "slow" has just a Win32 path, which must
    // serve where no Unix path exists. Group "Entry" has no Id: it is the template for the tables
    // with Ids 5 and 7.
    return R"(Start Component
    Name = "Values Test"
    Start Path
        Name = "sysinfo"
        Unix = ")" + sysinfo + R"("
        Win32 = ")" + bad + R"("
    End Path
    Start Path
        Name = "slow"
        Win32 = ")" + slow + R"("
    End Path
    Start Path
        Name = "badlib"
        Win32 = ")" + bad + R"("
    End Path
    Start Path
        Name = "direct"
        Win32 = Direct-Interface
    End Path
    Start Path
        Name = "unixonly"
        Unix = "/usr/lib/zel/ci/libnothing.so"
    End Path
    Start Path
        Name = "win16only"
        Win16 = "NOTHING.DLL"
    End Path
    Start Group
        Name = "ComponentID"
        Class = "DMTF|ComponentID|001"
        Id = 1
        Start Attribute
            Name = "Manufacturer"
            Id = 1
            Type = String(16)
            Value = "ZEL"
        End Attribute
    End Group
    Start Group
        Name = "Mixed"
        Class = "ZEL|Mixed|001"
        Id = 2
        Start Attribute
            Name = "Uptime"
            Id = 1
            Type = Counter
            Value = *"sysinfo"
        End Attribute
        Start Attribute
            Name = "Load Text"
            Id = 7
            Type = String(64)
            Value = *"sysinfo"
        End Attribute
        Start Attribute
            Name = "Note"
            Id = 8
            Access = Read-Write
            Type = String(64)
            Value = *"sysinfo"
        End Attribute
        Start Attribute
            Name = "Label"
            Id = 10
            Access = Read-Write
            Type = String(12)
            Value = "hello"
        End Attribute
        Start Attribute
            Name = "Answer"
            Id = 11
            Access = Read-Only
            Type = Integer
            Value = 42
        End Attribute
        Start Attribute
            Name = "Secret"
            Id = 12
            Access = Write-Only
            Type = Integer
        End Attribute
        Start Attribute
            Name = "Absent"
            Id = 13
            Type = Integer
            Value = Unsupported
        End Attribute
        Start Attribute
            Name = "Vague"
            Id = 14
            Type = Integer
            Value = Unknown
        End Attribute
    End Group
    Start Group
        Name = "Slow"
        Class = "ZEL|Slow|001"
        Id = 3
        Start Attribute
            Name = "Overlaps"
            Id = 1
            Type = Integer
            Value = *"slow"
        End Attribute
        Start Attribute
            Name = "Served"
            Id = 2
            Type = Integer
            Value = *"slow"
        End Attribute
    End Group
    Start Group
        Name = "Refused"
        Class = "ZEL|Refused|001"
        Id = 4
        Start Attribute
            Name = "Bad Library"
            Id = 1
            Type = Integer
            Value = *"badlib"
        End Attribute
        Start Attribute
            Name = "Direct"
            Id = 2
            Type = Integer
            Value = *"direct"
        End Attribute
        Start Attribute
            Name = "Missing Unix Library"
            Id = 3
            Type = Integer
            Value = *"unixonly"
        End Attribute
        Start Attribute
            Name = "Neither Unix Nor Win32 Path"
            Id = 4
            Type = Integer
            Value = *"win16only"
        End Attribute
    End Group
    Start Group
        Name = "Entry"
        Class = "ZEL|Entry|001"
        Key = 1
        Start Attribute
            Name = "Index"
            Id = 1
            Type = Integer
        End Attribute
        Start Attribute
            Name = "Text"
            Id = 2
            Access = Read-Write
            Type = String(8)
            Value = ""
        End Attribute
    End Group
    Start Table
        Name = "Entries"
        Class = "ZEL|Entry|001"
        Id = 5
        { 1, "one" }
        { 2, "two" }
        { 3, "three" }
    End Table
    Start Group
        Name = "Settings"
        Class = "ZEL|Settings|001"
        Id = 6
        Start Attribute
            Name = "Link"
            Id = 1
            Access = Read-Write
            Type = Start Enumeration
                0 = "Unknown"
                1 = "Down"
                2 = "Up"
            End Enumeration
            Value = "Up"
        End Attribute
        Start Attribute
            Name = "Checked"
            Id = 2
            Access = Read-Write
            Type = Date
            Value = "19970101000000.000000+000"
        End Attribute
        Start Attribute
            Name = "Count"
            Id = 3
            Access = Read-Write
            Type = Integer
            Value = 1
        End Attribute
    End Group
    Start Table
        Name = "Single"
        Class = "ZEL|Entry|001"
        Id = 7
        { 9, "nine" }
    End Table
    Start Group
        Name = "Keyed Scalar"
        Class = "ZEL|Keyed|001"
        Id = 8
        Key = 1
        Start Attribute
            Name = "Index"
            Id = 1
            Type = Integer
            Value = 4
        End Attribute
        Start Attribute
            Name = "Word"
            Id = 2
            Type = String(8)
            Value = "four"
        End Attribute
    End Group
End Component
)";
}

// One request entry of a get or set-type command, with its key and new value.
struct entry {
    // The member order matters, as the tests use brace lists: {5, 2, {}, 7} is group 5, attribute
    // 2, no new value, key 7. A key of 0 would count as a key, since only negative numbers mean
    // none.
    std::uint32_t group, attribute;
    std::vector<std::uint8_t> value = {};  // set-type commands: the new value
    std::int32_t key = -1;                 // an Integer key of attribute 1, -1 for none
};

// A string travels as a 32-bit byte count followed by the bytes, with no terminator: "kept"
// becomes 8 bytes. text_at reads the same form back.
std::vector<std::uint8_t> counted(const std::string& s) {
    std::vector<std::uint8_t> v(4 + s.size());
    kv_put(v, 0, static_cast<std::uint32_t>(s.size()));
    std::memcpy(v.data() + 4, s.data(), s.size());
    return v;
}
// Integers carry no count in front; the declared type tells the reader that the value is four
// bytes.
std::vector<std::uint8_t> integer(std::uint32_t x) {
    std::vector<std::uint8_t> v(4);
    kv_put(v, 0, x);
    return v;
}

// A block of `code` with the entries; keys and values follow the entries.
std::vector<std::uint8_t> value_block(std::uint32_t code, std::uint32_t handle, std::uint32_t component,
                                      const std::vector<entry>& entries, std::uint32_t confirm = CONFIRM) {
    // An entry is four 32-bit words in a get and five in the other commands, where the word at +16
    // holds the offset of the new value.
    const std::uint32_t size = code == CMD_GET_ATTRIBUTE ? 16 : 20;
    // Counts the bytes from offset 64 on: the component word, the entries, and 16 bytes for each
    // key. Setting {2, 10, "kept"} and {5, 2, "deux", key 2} needs 4 + 40 + 8 + (8 + 16) = 76, so
    // the request ends at 140.
    std::uint32_t extra = 4 + size * static_cast<std::uint32_t>(entries.size());
    for (const entry& e : entries) extra += static_cast<std::uint32_t>(e.value.size()) + (e.key >= 0 ? 16 : 0);
    auto b = kv_block(code, handle, extra, confirm);
    kv_put(b, 64, component);
    kv_put(b, CB_REQUEST_COUNT, static_cast<std::uint32_t>(entries.size()));
    // First free byte behind the entry table; it moves on with each key or value placed, so these
    // never overlap. For two set entries it starts at 68 + 40 = 108.
    std::uint32_t tail = 68 + size * static_cast<std::uint32_t>(entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const entry& e = entries[i];
        const std::uint32_t at = 68 + size * static_cast<std::uint32_t>(i);
        kv_put(b, at, e.group);
        kv_put(b, at + 12, e.attribute);
        // The entry's words at +4 and +8 are the key count and the offset of the key list. A key
        // is three words, attribute, type and value offset, with its four-byte value directly
        // behind. With one get entry the key starts at 84 and its value lies at 96.
        if (e.key >= 0) {
            kv_put(b, at + 4, 1);
            kv_put(b, at + 8, tail);
            kv_put(b, tail, 1);
            kv_put(b, tail + 4, 5);  // DT_INTEGER
            kv_put(b, tail + 8, tail + 12);
            kv_put(b, tail + 12, static_cast<std::uint32_t>(e.key));
            tail += 16;
        }
        // A get must not reach the write at +16: its entries are 16 bytes long, so that word
        // belongs to the next entry or to the first key. An empty string is still a value here,
        // because counted("") is four bytes. Nothing is padded, so later offsets may be odd.
        if (!e.value.empty()) {
            kv_put(b, at + 16, tail);
            std::copy(e.value.begin(), e.value.end(), b.begin() + tail);
            tail += static_cast<std::uint32_t>(e.value.size());
        }
    }
    return b;
}

// A row command on group 5 of component 1; `key` is the Index to start from.
std::vector<std::uint8_t> row_block(std::uint32_t code, std::uint32_t handle, std::int32_t key) {
    // The fixed part is five words from offset 64 to 84: component, group, key count, key offset
    // and, at 80, an attribute number. The last is not filled in here; the row walk reads it back
    // from the answered block.
    auto b = kv_block(code, handle, 20 + (key >= 0 ? 16 : 0), CONFIRM);
    kv_put(b, 64, 1);
    kv_put(b, 68, 5);
    // Uses the same key form as value_block, at fixed places: the key entry at 84 and its value at
    // 96. Without a key the count and offset stay as kv_block left them, which suits the first row
    // and the case of a next without keys.
    if (key >= 0) {
        kv_put(b, 72, 1);
        kv_put(b, 76, 84);
        kv_put(b, 84, 1);
        kv_put(b, 88, 5);
        kv_put(b, 92, 96);
        kv_put(b, 96, static_cast<std::uint32_t>(key));
    }
    return b;
}

// Takes an offset from the start of the confirm buffer. A string that does not fit gives "?", so
// that a wrong answer shows up as a failed comparison instead of a read outside the vector.
std::string text_at(const std::vector<std::uint8_t>& c, std::uint32_t off) {
    if (off + 4 > c.size()) return "?";
    const std::uint32_t n = kv_get(c, off);
    // The sum is made in 64 bits because the count comes from the answer: in 32 bits a count of
    // 0xFFFFFFFF would wrap round to a small number and pass.
    if (off + 4 + std::uint64_t{n} > c.size()) return "?";
    return std::string(reinterpret_cast<const char*>(c.data() + off + 4), n);
}

// Gives each test its own directory and its own service process, so stored values and logs do not
// carry over from one test to another. The service is not started by SetUp; a test calls start(),
// and may call stop() and start() again on the same files.
class ValuesTest : public ::testing::Test {
protected:
    void SetUp() override {
        kavel_harness::kavel_dir d;
        ASSERT_TRUE(kavel_harness::make_kavel_dir("/tmp/kavel-values-", true, d));
        root_ = d.root;
        dmi_ = d.dmi;
        env_ = std::move(d.env);
        // A library anyone may change: the owner check must refuse it.
        const fs::path bad = root_ / "libs" / "libwritable.so";
        fs::create_directories(bad.parent_path());
        // This is a copy of the very library that is expected to load from the other directory, so
        // a refusal cannot be blamed on its contents.
        fs::copy_file(SYSINFO_LIBRARY, bad);
        chmod(bad.c_str(), 0666);
        // The libraries the MIF names, in a directory that passes the owner
        // check whatever the build tree's modes are.
        const fs::path trusted = root_ / "trusted";
        fs::create_directories(trusted);
        // create_directories applies the process's umask: under 002 the directory would come out
        // as 0775, writable by its group. The explicit chmod gives 0755 under whatever umask the
        // test runs.
        chmod(trusted.c_str(), 0755);
        const fs::path sysinfo = trusted / "libsysinfo.so", slow = trusted / "libslow.so";
        fs::copy_file(SYSINFO_LIBRARY, sysinfo);
        fs::copy_file(SLOW_LIBRARY, slow);
        chmod(sysinfo.c_str(), 0755);
        chmod(slow.c_str(), 0755);
        // The stream is a temporary that closes at the end of the statement, so the file is
        // complete before a test can start the service. The MIF must hold the paths of the copies
        // made above, hence it is written after they are known.
        std::ofstream(dmi_ / "MIFS" / "values.mif") << test_mif(sysinfo.string(), slow.string(), bad.string());
        // Secure on, so that the owner check applies also when the test is not root.
        std::ofstream(root_ / "registry.reg") << "REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\Software\\ZEL\\FWA\\Parameters]\n"
                                                 "\"Secure\"=dword:00000001\n";
    }

    void TearDown() override {
        // Without this guard a test that has already stopped its service would call kill with -1,
        // which signals every process the user may signal.
        if (pid_ > 0) {
            // SIGKILL also ends a process that is stopped or paused, which matters when a test
            // fails between pausing the service and continuing it. The wait that follows collects
            // the child before its directory is removed.
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        // The overload with an error code does not throw, so a failed clean-up cannot hide the
        // result of the test.
        std::error_code ec;
        fs::remove_all(root_, ec);
    }

    // Starts Kavel DEBUG and registers `c`; the management handle.
    std::uint32_t start(kv_client& c) {
        // Gives 0 when the client cannot be opened or connected, so a test asserts on a non-zero
        // handle before it sends anything. The spawn is checked with EXPECT because ASSERT can be
        // used only in functions that return void.
        kavel_harness::spawn_streams io{(root_ / "kavel.out").string(), (root_ / "kavel.err").string()};
        io.append = true;  // a restart adds to what the first run printed
        EXPECT_EQ(kavel_harness::spawn_in({KAVEL_PROGRAM, "DEBUG"}, env_, io, pid_), 0);
        if (!c.open() || !c.connect_retry()) return 0;
        return c.register_mgmt();
    }

    // Stops Kavel as a service manager would; its exit code.
    int stop() {
        // An exit code of 0 shows an orderly end; -1 means that the process had not ended within
        // 60 seconds. pid_ is cleared so that TearDown does not signal a process number the system
        // may have given out again.
        kill(pid_, SIGTERM);
        int status = 0;
        bool done = kavel_harness::wait_for_exit(pid_, 60, status);
        pid_ = -1;
        return done ? kavel_harness::exit_code(status) : -1;
    }

    // `confirm` must be the size the block was built with, which is why the cancel blocks pass 0
    // in both places. The 30 seconds leave room for the slow library and for requests that wait
    // behind it. An incomplete call fails the test but still returns its reply.
    kv_reply call(kv_client& c, const std::vector<std::uint8_t>& block, std::uint32_t confirm = CONFIRM) {
        kv_call_options o;
        o.completion_timeout_ms = 30000;
        kv_reply r = c.call(block, confirm, o);
        EXPECT_TRUE(r.completed);
        return r;
    }

    // Runs the dmi tool with `args`; its exit code, and its standard output in `out`.
    int dmi(const std::string& args, std::string* out = nullptr) {
        const fs::path file = root_ / "dmi.out";
        pid_t pid = -1;
        // The shell lets `args` hold quoted words and redirections such as 2>&1. exec puts the
        // tool in the shell's place, so the process waited for, and its exit code, are the tool's
        // own.
        EXPECT_EQ(kavel_harness::spawn_in({"/bin/sh", "-c", "exec '" + std::string(DMI_PROGRAM) + "' " + args}, env_,
                                          {file.string(), ""}, pid),
                  0);
        int status = 0;
        // On a time-out `out` keeps what it held before, and -1 matches no exit code that the
        // tests expect.
        if (!kavel_harness::wait_for_exit(pid, 120, status)) return -1;
        if (out) {
            std::ifstream in(file);
            out->assign(std::istreambuf_iterator<char>(in), {});
        }
        return kavel_harness::exit_code(status);
    }

    fs::path root_, dmi_;
    std::vector<std::string> env_;
    pid_t pid_ = -1;
};

// The two instrumented attributes stand between two stored ones, so an answer that grouped the
// values by their source would fail the order check.
TEST_F(ValuesTest, OneGetMixesStoredAndInstrumentedValuesInOrderWithAContiguousVariableArea) {
    kv_client c;
    const std::uint32_t h = start(c);
    ASSERT_NE(h, 0u);
    // Stored, instrumented, instrumented string, stored.
    kv_reply r = call(c, value_block(CMD_GET_ATTRIBUTE, h, 1, {{2, 10}, {2, 1}, {2, 7}, {2, 11}}));
    ASSERT_EQ(r.status(), SL_OK);
    ASSERT_EQ(r.field(CB_CONFIRM_COUNT), 4u);
    const auto& cf = r.confirm;
    // The type numbers follow the MIF: 8 for the String attributes 10 and 7, 1 for the Counter and
    // 5 for the Integer.
    const std::uint32_t want_attr[] = {10, 1, 7, 11}, want_type[] = {8, 1, 8, 5};
    std::vector<std::pair<std::uint32_t, std::uint32_t>> spans;  // value offset, size
    for (std::uint32_t i = 0; i < 4; ++i) {
        // An answer record is four words: group, attribute, type, and the value's offset from the
        // start of the confirm buffer.
        EXPECT_EQ(kv_get(cf, i * 16), 2u);
        EXPECT_EQ(kv_get(cf, i * 16 + 4), want_attr[i]);
        EXPECT_EQ(kv_get(cf, i * 16 + 8), want_type[i]);
        const std::uint32_t off = kv_get(cf, i * 16 + 12);
        // A string's span includes its four-byte count, so "hello" takes 9 bytes; the Counter and
        // the Integer take 4.
        spans.emplace_back(off, want_type[i] == 8 ? kv_get(cf, off) + 4 : 4);
    }
    EXPECT_EQ(text_at(cf, spans[0].first), "hello");
    EXPECT_GT(kv_get(cf, spans[1].first), 0u) << "uptime from /proc";
    std::string load = text_at(cf, spans[2].first);
    EXPECT_NE(load.find('/'), std::string::npos) << load;
    EXPECT_EQ(kv_get(cf, spans[3].first), 42u);

    // Packed downwards in order from the buffer's end, without gaps, and the
    // request area the instrumentation was given left nothing behind.
    std::uint32_t end = CONFIRM;
    // With a buffer of 1024 bytes "hello" must start at 1015 and the Counter at 1011. A gap, an
    // overlap or a swapped pair breaks the chain at the value where it occurs.
    for (const auto& [off, size] : spans) {
        EXPECT_EQ(off + size, end);
        end = off;
    }
    // The four records end at 64, and `end` is by now the lowest value offset; what lies between
    // must be zero.
    EXPECT_TRUE(std::all_of(cf.begin() + 64, cf.begin() + end, [](std::uint8_t b) { return b == 0; }));
}

TEST_F(ValuesTest, AccessSizesAndPathsGiveTheirStatuses) {
    kv_client c;
    const std::uint32_t h = start(c);
    ASSERT_NE(h, 0u);
    // The cases run in order on one service. Only the first one changes a value, so attribute 10
    // must still read "twelve chars" afterwards, although the longer string was tried after it.
    // With its count that text takes 16 bytes, and the refused one takes 17.
    struct {
        const char* what;
        std::uint32_t code;
        entry e;
        std::uint32_t status;
    } cases[] = {
        {"string of capacity minus 4 fits", CMD_SET_ATTRIBUTE, {2, 10, counted("twelve chars")}, SL_OK},
        {"one byte more", CMD_SET_ATTRIBUTE, {2, 10, counted("thirteen char")}, SL_VALUE_TOO_LONG},
        {"set of read-only", CMD_SET_ATTRIBUTE, {2, 11, integer(1)}, SL_READ_ONLY},
        {"reserve of read-only", CMD_RESERVE_ATTRIBUTE, {2, 11, integer(1)}, SL_READ_ONLY},
        {"get of write-only", CMD_GET_ATTRIBUTE, {2, 12}, SL_WRITE_ONLY},
        {"unsupported", CMD_GET_ATTRIBUTE, {2, 13}, SL_UNSUPPORTED},
        {"unknown", CMD_GET_ATTRIBUTE, {2, 14}, SL_ACCESS_UNKNOWN},
        {"missing attribute", CMD_GET_ATTRIBUTE, {2, 99}, SL_ATTRIBUTE_NOT_FOUND},
        {"library failing the owner check", CMD_GET_ATTRIBUTE, {4, 1}, SL_LIBRARY_REFUSED},
        {"direct interface without interface", CMD_GET_ATTRIBUTE, {4, 2}, SL_NO_CI_REGISTERED},
        {"Unix path of a library that is missing", CMD_GET_ATTRIBUTE, {4, 3}, SL_LIBRARY_REFUSED},
        {"overlay without a Unix or Win32 path", CMD_GET_ATTRIBUTE, {4, 4}, SL_ATTRIBUTE_NOT_FOUND},
        {"keys that select no row", CMD_GET_ATTRIBUTE, {5, 2, {}, 7}, SL_KEYS_NO_ROW},
        {"keys on a group without keys", CMD_GET_ATTRIBUTE, {2, 10, {}, 1}, SL_KEYS_NO_ROW},
    };
    // Each block holds a single entry, so its status can come only from that entry.
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        kv_reply r = call(c, value_block(k.code, h, 1, {k.e}));
        EXPECT_EQ(r.status(), k.status);
    }
    kv_reply r = call(c, value_block(CMD_GET_ATTRIBUTE, h, 1, {{2, 10}, {5, 2, {}, 2}}));
    ASSERT_EQ(r.status(), SL_OK);
    // Records are 16 bytes long and keep the value offset at +12, so the first is read at 12 and
    // the second at 28.
    EXPECT_EQ(text_at(r.confirm, kv_get(r.confirm, 12)), "twelve chars");
    EXPECT_EQ(text_at(r.confirm, kv_get(r.confirm, 28)), "two") << "the keyed row's cell";
    EXPECT_EQ(call(c, value_block(CMD_GET_ATTRIBUTE, h, 77, {{2, 10}})).status(), SL_COMPONENT_NOT_FOUND);
    // A library that was not loaded is named in the log, with the reason.
    const std::string log = kavel_harness::slurp(root_ / "events.log");
    EXPECT_NE(log.find("cannot load the instrumentation library /usr/lib/zel/ci/libnothing.so: No such file or "
                       "directory"),
              std::string::npos)
        << log;
}

TEST_F(ValuesTest, AnAcknowledgedSetSurvivesAStopAndARestart) {
    {
        kv_client c;
        const std::uint32_t h = start(c);
        ASSERT_NE(h, 0u);
        // One block changes a plain attribute and a cell of the row with key 2, so both kinds of
        // storage have to survive the restart.
        EXPECT_EQ(call(c, value_block(CMD_SET_ATTRIBUTE, h, 1, {{2, 10, counted("kept")}, {5, 2, counted("deux"), 2}})).status(),
                  SL_OK);
        // The stop comes while the client is still registered. The scope then ends that client,
        // and the second run is asked through a new one with a handle of its own.
        ASSERT_EQ(stop(), 0);
    }
    kv_client c;
    const std::uint32_t h = start(c);
    ASSERT_NE(h, 0u);
    kv_reply r = call(c, value_block(CMD_GET_ATTRIBUTE, h, 1, {{2, 10}, {5, 2, {}, 2}, {5, 2, {}, 3}}));
    ASSERT_EQ(r.status(), SL_OK);
    // The three records hold their value offsets at 12, 28 and 44.
    EXPECT_EQ(text_at(r.confirm, kv_get(r.confirm, 12)), "kept");
    EXPECT_EQ(text_at(r.confirm, kv_get(r.confirm, 28)), "deux");
    EXPECT_EQ(text_at(r.confirm, kv_get(r.confirm, 44)), "three") << "only the keyed row changed";
}

TEST_F(ValuesTest, RowsAreWalkedFirstToLastAndNextAfterTheLastGives266) {
    kv_client c;
    const std::uint32_t h = start(c);
    ASSERT_NE(h, 0u);
    const char* texts[] = {"one", "two", "three"};
    // -1 sends the first request without a key. Each later request uses the key taken from the
    // answer before it, so the walk proves that the keys handed out can be used to go on.
    std::int32_t key = -1;
    for (int row = 0; row < 3; ++row) {
        SCOPED_TRACE(row);
        kv_reply r = call(c, row_block(row == 0 ? CMD_GET_FIRST_ROW : CMD_GET_NEXT_ROW, h, key));
        ASSERT_EQ(r.status(), SL_OK);
        const auto& cf = r.confirm;
        EXPECT_EQ(r.field(CB_CONFIRM_COUNT), 1u);
        // A row answer opens with four words: group, key count, offset of the key list and number
        // of attribute records. The records start at 16 and are laid out as in a get, so the
        // second is at 32 and its value offset at 44.
        EXPECT_EQ(kv_get(cf, 0), 5u);
        ASSERT_EQ(kv_get(cf, 4), 1u) << "one key entry";
        const std::uint32_t keys = kv_get(cf, 8);
        EXPECT_EQ(kv_get(cf, keys), 1u);
        EXPECT_EQ(kv_get(cf, keys + 4), 5u);
        // The third word of a key entry is itself an offset, so the key's value takes two steps to
        // reach.
        key = static_cast<std::int32_t>(kv_get(cf, kv_get(cf, keys + 8)));
        EXPECT_EQ(key, row + 1);
        ASSERT_EQ(kv_get(cf, 12), 2u) << "two attribute records";
        EXPECT_EQ(kv_get(cf, 16 + 4), 1u);
        EXPECT_EQ(kv_get(cf, kv_get(cf, 16 + 12)), static_cast<std::uint32_t>(row + 1));
        EXPECT_EQ(kv_get(cf, 32 + 4), 2u);
        EXPECT_EQ(kv_get(cf, 32 + 8), 8u);
        EXPECT_EQ(text_at(cf, kv_get(cf, 32 + 12)), texts[row]);
        EXPECT_EQ(kv_get(r.block, 80), 2u) << "the service advanced the attribute to continue after";
    }
    // After the loop `key` is 3, the last row's key, so there is no row left to give.
    EXPECT_EQ(call(c, row_block(CMD_GET_NEXT_ROW, h, key)).status(), SL_NO_MORE);
    EXPECT_EQ(call(c, row_block(CMD_GET_NEXT_ROW, h, -1)).status(), SL_KEYS_NO_ROW) << "next without keys";

    kv_reply r = call(c, row_block(CMD_GET_ROW, h, 2));
    ASSERT_EQ(r.status(), SL_OK);
    EXPECT_EQ(text_at(r.confirm, kv_get(r.confirm, 32 + 12)), "two");
}

TEST_F(ValuesTest, CommandsForOneLibraryAreHandedOverOneAfterTheOther) {
    kv_client c;
    const std::uint32_t h = start(c);
    ASSERT_NE(h, 0u);
    // Gets of one management handle share the component's claim, so they all
    // reach the slow library's entry together; each answer is the number of
    // overlapping hand-overs the library saw.
    constexpr int GETS = 6;
    std::vector<kv_reply> replies;
    kv_call_options o;
    // With a time-out of 0 the calls return before their answers, so six gets are under way
    // together; finish() collects them afterwards.
    o.completion_timeout_ms = 0;
    for (int i = 0; i < GETS; ++i) replies.push_back(c.call(value_block(CMD_GET_ATTRIBUTE, h, 1, {{3, 1}}), CONFIRM, o));
    for (int i = 0; i < GETS; ++i) {
        SCOPED_TRACE(i);
        ASSERT_TRUE(replies[i].event);
        ASSERT_TRUE(c.finish(replies[i], 30000));
        EXPECT_EQ(replies[i].status(), SL_OK);
        // The single record has its value offset at 12. A 0 means that the library saw no other
        // hand-over during this one.
        EXPECT_EQ(kv_get(replies[i].confirm, kv_get(replies[i].confirm, 12)), 0u);
    }
    // The same through client processes of their own (the dmi tool).
    std::vector<pid_t> pids;
    for (int t = 0; t < 3; ++t) {
        // Each client process writes to a file of its own, so the lines of processes running side
        // by side cannot mix.
        const std::string out = (root_ / ("dmi" + std::to_string(t) + ".out")).string();
        // A get that fails adds the line "failed", which does not contain the expected value and
        // so fails the check of the lines below.
        std::string script = "for i in 1 2; do '" + std::string(DMI_PROGRAM) + "' get 1 3 1 --json || echo failed; done";
        pid_t pid = -1;
        EXPECT_EQ(kavel_harness::spawn_in({"/bin/sh", "-c", script}, env_, {out, ""}, pid), 0);
        pids.push_back(pid);
    }
    for (pid_t pid : pids) {
        int status = 0;
        EXPECT_TRUE(kavel_harness::wait_for_exit(pid, 120, status));
    }
    for (int t = 0; t < 3; ++t) {
        std::ifstream in(root_ / ("dmi" + std::to_string(t) + ".out"));
        std::string line;
        int answers = 0;
        while (std::getline(in, line)) {
            // The key in front and the brace behind pin the whole number, so an answer such as 10
            // does not pass as 0.
            EXPECT_NE(line.find("\"value\":0}"), std::string::npos) << line;
            ++answers;
        }
        // Counting the lines catches a process that printed nothing, for which the loop above
        // would have checked nothing.
        EXPECT_EQ(answers, 2);
    }
}

TEST_F(ValuesTest, CancelledRequestsEndAndTheLibraryGoesOnWithTheNext) {
    kv_client c;
    const std::uint32_t h = start(c);
    ASSERT_NE(h, 0u);
    kv_call_options later;
    later.completion_timeout_ms = 0;
    // A is handed to the slow library (1.5 s), B waits behind it.
    auto a = value_block(CMD_GET_ATTRIBUTE, h, 1, {{3, 2}});
    auto b = value_block(CMD_GET_ATTRIBUTE, h, 1, {{3, 2}});
    // The two requests are otherwise equal, so they get different command handles; a cancel names
    // its target in the same field.
    kv_put(a, CB_CMD_HANDLE, 501);
    kv_put(b, CB_CMD_HANDLE, 502);
    kv_reply ra = c.call(a, CONFIRM, later), rb = c.call(b, CONFIRM, later);
    ASSERT_TRUE(ra.event && rb.event);
    // The order keeps both situations apart: if the first request were cancelled before the
    // second, the second could be handed to the library and would no longer be a waiting one.
    for (std::uint32_t handle : {502u, 501u}) {  // the waiting one, then the one handed over
        auto cancel = kv_block(CMD_CANCEL, h, 0, 0);
        kv_put(cancel, CB_CMD_HANDLE, handle);
        EXPECT_EQ(call(c, cancel, 0).status(), SL_OK);
    }
    // The library answers A anyway, into what it was given; the service has
    // moved on and serves the next request.
    kv_reply d = call(c, value_block(CMD_GET_ATTRIBUTE, h, 1, {{3, 2}}));
    EXPECT_EQ(d.status(), SL_OK);
    // Checked only after the later get was answered, so a late completion of the cancelled request
    // has had its time to appear and 100 ms are enough.
    EXPECT_FALSE(c.finish(ra, 100)) << "a cancelled command is not completed";
    EXPECT_FALSE(c.finish(rb, 100));
    EXPECT_EQ(call(c, value_block(CMD_GET_ATTRIBUTE, h, 1, {{2, 11}})).status(), SL_OK);
}

TEST_F(ValuesTest, DmiToolGetsSetsAndWalksRows) {
    kv_client c;
    ASSERT_NE(start(c), 0u);
    std::string out;
    // Components, groups and attributes can be given by name or by number. The set uses names for
    // the group and the attribute, and the get then finds the same value by their numbers.
    EXPECT_EQ(dmi("set 1 Mixed Label 'new label'", &out), 0);
    EXPECT_EQ(dmi("get 'Values Test' 2 10", &out), 0);
    EXPECT_EQ(out, "new label\n");
    EXPECT_EQ(dmi("get 1 2 11 --json", &out), 0);
    EXPECT_EQ(out, "{\"component\":1,\"group\":2,\"attribute\":11,\"type\":\"Integer\",\"value\":42}\n");
    EXPECT_EQ(dmi("get 1 5 2 --key 1:integer:3", &out), 0);
    EXPECT_EQ(out, "three\n");
    EXPECT_EQ(dmi("set 1 5 2 drei --key 1:integer:3"), 0);
    EXPECT_EQ(dmi("rows 1 5 --json", &out), 0);
    for (const char* text : {"\"one\"", "\"two\"", "\"drei\""}) EXPECT_NE(out.find(text), std::string::npos) << out;
    // A table of one row, and a keyed group without a table: one row each, then the end.
    EXPECT_EQ(dmi("rows 1 7", &out), 0) << out;
    EXPECT_EQ(out, "row 1\n  1 Integer = 9\n  2 DisplayString = nine\n");
    EXPECT_EQ(dmi("rows 1 8", &out), 0) << out;
    EXPECT_EQ(out, "row 1\n  1 Integer = 4\n  2 DisplayString = four\n");
    // A row of stored, instrumented, write-only and unsupported attributes.
    EXPECT_EQ(dmi("rows 1 2 --json", &out), 0);
    EXPECT_NE(out.find("{\"attribute\":1,\"type\":\"Counter\",\"value\":"), std::string::npos) << out;
    // A write-only attribute stays in the row with a null value, whereas the unsupported one is
    // left out altogether.
    EXPECT_NE(out.find("{\"attribute\":12,\"type\":\"Integer\",\"value\":null}"), std::string::npos) << out;
    EXPECT_EQ(out.find("{\"attribute\":13,"), std::string::npos) << "unsupported attributes are passed over";
    EXPECT_NE(out.find("{\"attribute\":11,\"type\":\"Integer\",\"value\":42}"), std::string::npos) << out;
    // A set that the instrumentation stores.
    EXPECT_EQ(dmi("set 1 2 8 'kept by the library'"), 0);
    EXPECT_EQ(dmi("get 1 2 8", &out), 0);
    EXPECT_EQ(out, "kept by the library\n");
    // Exit code 1 stands for a request that was turned down, 2 for wrong usage. Attribute 11 is
    // read-only, yet "five" gives 2 and not 1: the value is checked against the type before the
    // access matters.
    EXPECT_EQ(dmi("set 1 2 11 5"), 1) << "read-only";
    EXPECT_EQ(dmi("set 1 2 10 'far too long a label'"), 1);
    EXPECT_EQ(dmi("set 1 2 11 five"), 2) << "not an Integer";
    EXPECT_EQ(dmi("get 1 2"), 2);

    // Keys as ID=VALUE take the key attribute's type from the group; what is
    // wrong with the keys is said.
    EXPECT_EQ(dmi("get 1 5 2 --key 1=2", &out), 0);
    EXPECT_EQ(out, "two\n");
    struct key_case {
        const char* keys;
        const char* says;
    } cases[] = {
        {"--key 2=x", "dmi get: no --key for key attribute 1 (the keys of group 5 are attributes 1)\n"},
        {"--key 1=2 --key 1=3", "dmi get: attribute 1 is no key of group 5 or is given twice (its keys are attributes 1)\n"},
        {"--key 1=two", "dmi get: --key 1=two: \"two\" is no Integer value: not a 32-bit integer\n"},
        {"--key 1", "dmi get: --key wants ID=VALUE or ID:TYPE:VALUE, not \"1\"\n"},
    };
    for (const key_case& k : cases) {
        SCOPED_TRACE(k.keys);
        // Standard error is joined to the output, so the comparison covers the whole of what the
        // tool says, and anything printed besides the message would fail it.
        EXPECT_EQ(dmi(std::string("get 1 5 2 ") + k.keys + " 2>&1", &out), 2);
        EXPECT_EQ(out, k.says);
    }
    EXPECT_EQ(dmi("get 1 2 10 --key 1=1 2>&1", &out), 2);
    EXPECT_EQ(out, "dmi get: group 2 has no keys; give no --key\n");

    // A library that is not there is named, as the service would load it.
    EXPECT_EQ(dmi("get 1 4 3 2>&1", &out), 1);
    EXPECT_EQ(out, "dmi get: get: the instrumentation library /usr/lib/zel/ci/libnothing.so (path \"unixonly\") could "
                   "not be loaded or refused the request (the service's log says why): instrumentation library "
                   "refused (status 4097)\n");
}

// Enumerated values by name both ways, dates checked as dates, numbers
// without white space; a refused value is bad usage and nothing is sent.
TEST_F(ValuesTest, ValuesAreCheckedByTheirTypeAndShownByName) {
    kv_client c;
    ASSERT_NE(start(c), 0u);
    std::string out;
    EXPECT_EQ(dmi("get 1 6 1", &out), 0);
    EXPECT_EQ(out, "2 (Up)\n");
    // `shown` holds after each step, and a refused set must leave the former value. Once "0" is
    // stored, for instance, the three refused values after it still read "0 (Unknown)". New cases
    // must therefore fit the value left by the ones before them.
    struct set_case {
        const char* attribute;
        const char* value;
        int exit_code;
        const char* shown;  // what a get shows afterwards
    } cases[] = {
        {"1", "Down", 0, "1 (Down)"},
        {"1", "up", 0, "2 (Up)"},  // case is forgiven where one item fits
        {"1", "0", 0, "0 (Unknown)"},
        {"1", "7", 2, "0 (Unknown)"},
        {"1", "-2147483648", 2, "0 (Unknown)"},
        {"1", "Sideways", 2, "0 (Unknown)"},
        {"2", "19970314120000.000000+060", 0, "19970314120000.000000+060"},
        {"2", "****0314120000.000000+060", 0, "****0314120000.000000+060"},
        {"2", "19971314120000.000000+060", 2, "****0314120000.000000+060"},  // month 13
        {"2", "19970332120000.000000+060", 2, "****0314120000.000000+060"},
        {"2", "19970314250000.000000+060", 2, "****0314120000.000000+060"},
        {"2", "aaaaaaaaaaaaaaaaaaaaaaaaa", 2, "****0314120000.000000+060"},
        {"3", " 1", 2, "1"},
        {"3", "1 ", 2, "1"},
        {"3", "12", 0, "12"},
    };
    for (const set_case& k : cases) {
        SCOPED_TRACE(std::string(k.attribute) + " '" + k.value + "'");
        // The single quotes keep the spaces of " 1" and "1 " and stop the shell from expanding the
        // stars of a date as a file pattern.
        EXPECT_EQ(dmi(std::string("set 1 6 ") + k.attribute + " '" + k.value + "'"), k.exit_code);
        EXPECT_EQ(dmi(std::string("get 1 6 ") + k.attribute, &out), 0);
        EXPECT_EQ(out, std::string(k.shown) + "\n");
    }
    std::string said;
    EXPECT_EQ(dmi("set 1 6 1 7 2>&1", &said), 2);
    EXPECT_EQ(said, "dmi set: \"7\" is no item of the attribute's enumeration: 0=Unknown 1=Down 2=Up\n");
    EXPECT_EQ(dmi("set 1 6 1 Down --json", &out), 0);
    EXPECT_EQ(out, "{\"component\":1,\"group\":6,\"attribute\":1,\"type\":\"Integer\",\"value\":1,\"item\":\"Down\","
                   "\"status\":0}\n");
    EXPECT_EQ(dmi("get 1 6 1 --json", &out), 0);
    EXPECT_EQ(out, "{\"component\":1,\"group\":6,\"attribute\":1,\"type\":\"Integer\",\"value\":1,\"item\":\"Down\"}\n");
    EXPECT_EQ(dmi("rows 1 6", &out), 0);
    // The row shows what the steps above left behind: the item set last, the date with a starred
    // year, and 12.
    EXPECT_NE(out.find("  1 Integer = 1 (Down)\n  2 Date = ****0314120000.000000+060\n  3 Integer = 12\n"), std::string::npos)
        << out;
}

TEST_F(ValuesTest, APausedServiceIsSaidAtOnce) {
    kv_client c;
    ASSERT_NE(start(c), 0u);
    const fs::path status_file = root_ / "run" / "kavel.status";
    // A status file that cannot be read yet gives 0 instead of a failure, and eventually() asks
    // again.
    auto state = [&] {
        svc_status st;
        return svc_read_status_file(status_file.string(), st) == 0 ? st.state : 0u;
    };
    // The signal waits until the service reports that it runs, so the paused state seen next is
    // the result of the signal and not of an unfinished start.
    ASSERT_TRUE(kavel_harness::eventually([&] { return state() == SVC_RUNNING; }));
    kill(pid_, SIGTSTP);
    ASSERT_TRUE(kavel_harness::eventually([&] { return state() == SVC_PAUSED; }));
    std::string out;
    // The steady clock is used because a change of the system time during the test would falsify
    // the measured span.
    const auto began = std::chrono::steady_clock::now();
    EXPECT_EQ(dmi("get 1 2 10 --json 2>&1", &out), 3);
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(30)) << "not the 90 s time-out";
    const std::string pid = std::to_string(pid_);
    EXPECT_NE(out.find("dmi get: the service is paused (pid " + pid + "; continue it with 'kill -CONT " + pid + "'"),
              std::string::npos)
        << out;
    // Both streams are captured together: the message for people and the JSON error have to appear
    // in the same run.
    EXPECT_NE(out.find("{\"error\":{\"command\":\"get\",\"exit\":3,"), std::string::npos) << out;
    kill(pid_, SIGCONT);
    ASSERT_TRUE(kavel_harness::eventually([&] { return state() == SVC_RUNNING; }));
    // The paused get was answered with an error, and the service must serve requests again once it
    // has been continued.
    EXPECT_EQ(dmi("get 1 2 11", &out), 0);
    EXPECT_EQ(out, "42\n");
}

// What a JSON parser makes of a command's standard output: "exit STATUS" of
// the one error document, "ok" for another single document, "invalid" else.
std::string parsed_json(const std::string& out) {
    // mkstemp replaces the X's in place, so the name has to be a writable array. Passing the
    // output through a file avoids quoting it for the shell.
    char name[] = "/tmp/dmi-json-XXXXXX";
    const int fd = mkstemp(name);
    if (fd < 0) return "no temporary file";
    if (write(fd, out.data(), out.size()) != static_cast<ssize_t>(out.size())) return "short write";
    close(fd);
    // json.load refuses text after the first document, so "ok" and "exit" both prove that there is
    // exactly one. A missing status is shown as 0 and a missing name as "-", which gives "exit 2 0
    // -" for bad usage. The script stands in single quotes for the shell and may therefore contain
    // only double ones.
    const std::string cmd = std::string("python3 -c 'import json,sys\n"
                                        "try:\n d=json.load(open(sys.argv[1]))\n"
                                        "except Exception:\n print(\"invalid\"); sys.exit()\n"
                                        "e=d.get(\"error\") if isinstance(d, dict) else None\n"
                                        "print(\"exit %d %d %s\" % (e[\"exit\"], e.get(\"status\", 0), e.get(\"name\", \"-\")) "
                                        "if isinstance(e, dict) else \"ok\")' ") +
                            name;
    std::string got;
    // If the command cannot be started the result stays empty, which equals none of the expected
    // texts.
    if (FILE* p = popen(cmd.c_str(), "r")) {
        char buf[256];
        while (std::fgets(buf, sizeof buf, p)) got += buf;
        pclose(p);
    }
    unlink(name);
    if (!got.empty() && got.back() == '\n') got.pop_back();
    return got;
}

TEST_F(ValuesTest, WithJsonEveryFailureIsOneJsonDocument) {
    kv_client c;
    ASSERT_NE(start(c), 0u);
    // A status of 0 in `parsed` marks failures for which the error document gives no status, such
    // as bad usage or an unknown component name. The delete case reads "ok" because its answer has
    // no "error" object, although the exit code is 1.
    struct json_case {
        const char* args;
        int exit_code;
        const char* parsed;
    } cases[] = {
        {"get 1 2 99 --json", 1, "exit 1 256 attribute not found"},
        {"get 77 2 1 --json", 1, "exit 1 258 component not found"},
        {"set 1 2 11 5 --json", 1, "exit 1 262 attribute is read-only"},
        {"set 1 2 11 five --json", 2, "exit 2 0 -"},
        {"rows 77 2 --json", 1, "exit 1 258 component not found"},
        // What is missing is named: the component, else the group, else the attribute.
        {"groups 77 --json", 1, "exit 1 258 component not found"},
        {"attributes 1 9 --json", 1, "exit 1 260 group not found"},
        {"get 1 9 1 --json", 1, "exit 1 260 group not found"},
        {"get 'No Such Component' 2 1 --json", 1, "exit 1 0 -"},
        {"describe 1 2 10 --json", 1, "exit 1 265 description not found"},
        {"pragma 1 2 --json", 1, "exit 1 270 group has no pragma"},
        {"attributes 1 --json", 2, "exit 2 0 -"},
        {"components --class --json", 2, "exit 2 0 -"},
        {"get --json 1 2 10 --frob", 2, "exit 2 0 -"},
        {"delete 77 --json", 1, "ok"},  // the delete answer carries its status
    };
    for (const json_case& k : cases) {
        SCOPED_TRACE(k.args);
        std::string out;
        // Standard error is not joined in here, so the document has to be on standard output, with
        // nothing else beside it.
        EXPECT_EQ(dmi(k.args, &out), k.exit_code);
        EXPECT_EQ(parsed_json(out), k.parsed) << out;
    }
    std::string said;
    EXPECT_EQ(dmi("get 1 9 1 2>&1", &said), 1);
    EXPECT_EQ(said, "dmi get: component 1: group 9: group not found (status 260)\n");
    EXPECT_EQ(dmi("get 'No Such Component' 2 1 2>&1", &said), 1);
    EXPECT_EQ(said, "dmi get: no component named 'No Such Component'\n");

    // "--" ends the options: a value that looks like one is stored as it is.
    std::string out;
    EXPECT_EQ(dmi("set 1 2 10 -- --json", &out), 0);
    // Empty output shows that the word after "--" was not taken as the option: the set would
    // otherwise have answered in JSON.
    EXPECT_EQ(out, "");
    EXPECT_EQ(dmi("get 1 2 10", &out), 0);
    EXPECT_EQ(out, "--json\n");
    // UTF-8 stays UTF-8; other bytes are shown as \xNN.
    EXPECT_EQ(dmi("set 1 2 10 'h\xc3\xa9llo'"), 0);
    EXPECT_EQ(dmi("get 1 2 10 --json", &out), 0);
    EXPECT_NE(out.find("\"value\":\"h\xc3\xa9llo\""), std::string::npos) << out;
    // The shell's printf turns octal 377 into the byte 0xff, which cannot occur in UTF-8.
    EXPECT_EQ(dmi("set 1 2 10 \"$(printf 'a\\377b')\""), 0);
    EXPECT_EQ(dmi("get 1 2 10 --json", &out), 0);
    // The tool shows the byte as a backslash and "xff", and JSON doubles the backslash; the C++
    // literal doubles it once more, hence four. The parse that follows confirms that the document
    // is still valid.
    EXPECT_NE(out.find("\"value\":\"a\\\\xffb\""), std::string::npos) << out;
    EXPECT_EQ(parsed_json(out), "ok");
}

}  // namespace
