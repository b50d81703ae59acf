// extagent: its command line, the registry list, the conversions, and the whole
// bridge as a real process against a DPI peer over TCP and over shared memory,
// serving two test extension agents.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "extagent/snmp_ext_api.h"
#include "extagent/tests/dpi_peer.h"
#include "platform/registry.h"
#include "transport/ipc/tests/ipc_test_util.h"

namespace {

using dpitest::DpiPeer;
using dpitest::parsed;

// The group names end in a dot, so that a group and an instance join to a full name: kA1 + "1.0"
// is 1.3.6.1.4.1.38451.6.98.1.1.0.
const std::string kA1 = "1.3.6.1.4.1.38451.6.98.1.";
const std::string kA3 = "1.3.6.1.4.1.38451.6.98.3.";
const std::string kB = "1.3.6.1.4.1.38451.6.97.";

std::string program() {
    const char* bin = std::getenv("ZEL_BIN_DIR");
    return std::string(bin ? bin : ".") + "/extagent";
}

// A registry file of the test's own, named by ZEL_REGISTRY for this process and
// the programs it starts.
struct test_registry {
    std::string dir, file;
    test_registry() {
        // mkdtemp() replaces the X characters in place, so the template has to be a writable array
        // and not a string literal.
        char tmpl[] = "/tmp/zel-extagent-XXXXXX";
        dir = ::mkdtemp(tmpl);
        file = dir + "/registry.reg";
        ::setenv("ZEL_REGISTRY", file.c_str(), 1);
    }
    ~test_registry() {
        // The overload with an error code keeps a failed removal from throwing out of the
        // destructor.
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    // Values "n" of the ExtensionAgents key naming agent keys with a Pathname.
    void agents(const std::map<std::string, std::string>& by_value) const {
        // Values written by earlier calls stay, and one with the same name is replaced. A test can
        // therefore fill a gap later: after "1" and "3", a call with only "2" makes the list
        // complete.
        for (const auto& [n, path] : by_value) {
            const std::string key = "SOFTWARE\\ZEL\\TestAgent" + n + "\\CurrentVersion";
            reg_set_string(EXT_AGENTS_KEY, n, key);
            reg_set_string("HKEY_LOCAL_MACHINE\\" + key, "Pathname", path);
        }
    }
};

// extagent as a child process with its standard output collected.
struct proc {
    // Above 0 only while there is a child that has not been reaped. wait() and the destructor go
    // by this.
    pid_t pid = -1;
    // A pidfd of the child, which becomes readable when the child ends.
    int watch = -1;
    int out = -1;
    // Filled by the reader thread, so it may be read only after wait() has joined that thread.
    std::string output;
    std::thread reader;

    // args[0] must be a path to the program, because execv() does not search PATH.
    explicit proc(const std::vector<std::string>& args) {
        int p[2];
        // Close-on-exec keeps both pipe ends out of the started program. Its standard output, made
        // by dup2(), does not inherit the flag and stays open.
        if (::pipe2(p, O_CLOEXEC) != 0) return;
        pid = ::fork();
        if (pid < 0) {
            ::close(p[0]);
            ::close(p[1]);
            return;
        }
        if (pid == 0) {
            ::dup2(p[1], 1);
            // The pointers lead into the child's own copy of args, which lasts until execv()
            // replaces the process image.
            std::vector<char*> argv;
            for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        ::close(p[1]);
        out = p[0];
        // Polling a pidfd gives a wait with a time limit, which waitpid() does not offer, and
        // needs no SIGCHLD handler.
        watch = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
        // Reading while the child runs keeps it from blocking on a full pipe. The loop ends when
        // the last write end is closed, which is why the parent closes its own copy first.
        reader = std::thread([this] {
            char buf[4096];
            ssize_t n;
            while ((n = ::read(out, buf, sizeof buf)) > 0) output.append(buf, static_cast<std::size_t>(n));
        });
    }
    // Its exit code once it ended within `timeout_s` (killed and -1 otherwise).
    int wait(int timeout_s) {
        // No child: never kill(-1), which would signal every process of the user.
        if (pid <= 0) return -1;
        // If the pidfd could not be opened, watch is -1. poll() ignores negative descriptors, so
        // it then runs into the time-out and the child is killed.
        pollfd f{watch, POLLIN, 0};
        int code = -1;
        if (::poll(&f, 1, timeout_s * 1000) != 1) ::kill(pid, SIGKILL);
        int st = 0;
        // waitpid() follows in either case, so no zombie is left. A child that was killed has not
        // exited normally, and code stays at -1.
        if (::waitpid(pid, &st, 0) == pid && WIFEXITED(st)) code = WEXITSTATUS(st);
        // The process id may be reused once the child is reaped. Resetting it makes a second
        // wait() return -1 and keeps the destructor from signalling a stranger.
        pid = -1;
        // With the child gone its end of the pipe is closed, so the reader sees the end of the
        // data and output is complete after the join.
        if (reader.joinable()) reader.join();
        return code;
    }
    ~proc() {
        // A limit of 0 kills a child that is still running, for instance after an ASSERT has left
        // the test early.
        if (pid > 0) wait(0);
        if (reader.joinable()) reader.join();
        // The descriptor is closed only after the join, as the reader thread uses it until then.
        if (out >= 0) ::close(out);
        if (watch >= 0) ::close(watch);
    }
};

// The text is compared byte for byte, and prog appears in it twice, exactly as the program was
// called, path included.
std::string usage(const std::string& prog) {
    return "\nUsage: " + prog + " [-d [level]] [-h hostname] [-c community] [-shm]\n" +
           "\nWhere:  -d level     - debug level, default level=1\n" +
           "        -h host      - send request to specified host\n" +
           "        -c community - use specified community name\n" +
           "        -shm         - connect over shared memory, not TCP\n" +
           "\nDefaults: " + prog + " -d 0 -h loopback -c public\n";
}

TEST(ExtagentCommandLine, UsageTexts) {
    const std::string p = program();
    struct {
        std::vector<std::string> args;
        // The message expected ahead of the usage text, empty if only the usage is printed.
        std::string before;
    } cases[] = {
        {{"-x"}, ""},
        {{"-h"}, "Need hostname\n\n"},
        {{"-shm", "-c"}, "Need community name\n\n"},
        {{"-d", "12"}, ""},   // level 1, then "12" is no option
        {{"-d", "3", "stray"}, ""},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args{p};
        args.insert(args.end(), c.args.begin(), c.args.end());
        proc x(args);
        EXPECT_EQ(x.wait(30), 1) << c.args[0];
        // Only descriptor 1 is collected, so this also checks that messages and usage go to
        // standard output and not to standard error.
        EXPECT_EQ(x.output, c.before + usage(p)) << c.args[0];
    }
    proc version({p, "--version"});
    EXPECT_EQ(version.wait(30), 0);
    EXPECT_EQ(version.output, "extagent " ZEL_VERSION "\n");
}

// Calls the parser inside the test process, unlike UsageTexts, so the parsed fields can be
// compared directly. In the fourth case "-d" is followed by another option: the level falls back
// to 1 and "-shm" still takes effect.
TEST(ExtagentCommandLine, OptionsParse) {
    struct {
        std::vector<const char*> args;
        bool ok;
        int debug;
        const char* host;
        bool shm;
    } cases[] = {
        {{}, true, 0, "loopback", false},
        {{"-d"}, true, 1, "loopback", false},
        {{"-d", "7"}, true, 7, "loopback", false},
        {{"-d", "-shm"}, true, 1, "loopback", true},
        {{"-h", "agent.example", "-c", "x", "-shm"}, true, 0, "agent.example", true},
    };
    for (const auto& c : cases) {
        // Unlike main's argv, this vector has no closing null pointer, so only the count tells the
        // parser where the arguments end.
        std::vector<char*> argv{const_cast<char*>("extagent")};
        for (const char* a : c.args) argv.push_back(const_cast<char*>(a));
        bridge_options o;
        // Stops at the first mismatch, since the fields of o mean nothing after a wrong result.
        ASSERT_EQ(parse_bridge_options(static_cast<int>(argv.size()), argv.data(), o), c.ok);
        EXPECT_EQ(o.debug, c.debug);
        EXPECT_EQ(o.host, c.host);
        EXPECT_EQ(o.shm, c.shm);
    }
}

TEST(ExtagentLoading, PathExpansion) {
    ::setenv("ZEL_T_DIR", "/opt/agents", 1);
    ::unsetenv("ZEL_T_NONE");
    // An unset variable expands to nothing, and so does the empty name in "%%", which leaves just
    // "x". A percent sign without its partner gives no path at all.
    struct {
        const char* in;
        std::optional<std::string> out;
    } cases[] = {
        {"/usr/lib/a.so", "/usr/lib/a.so"},
        {"%ZEL_T_DIR%/a.so", "/opt/agents/a.so"},
        {"%ZEL_T_NONE%/a.so", "/a.so"},
        {"%ZEL_T_DIR%%ZEL_T_DIR%", "/opt/agents/opt/agents"},
        {"%%x", "x"},
        {"/lib/%ZEL_T_DIR", std::nullopt},   // unclosed
    };
    for (const auto& c : cases) EXPECT_EQ(expand_path_vars(c.in), c.out) << c.in;
    // 511 characters are the longest path accepted. In the last check the variable becomes the 11
    // characters of "/opt/agents", so 11 + 505 = 516 is too long.
    EXPECT_TRUE(expand_path_vars(std::string(511, 'a')).has_value());
    EXPECT_FALSE(expand_path_vars(std::string(512, 'a')).has_value());
    EXPECT_FALSE(expand_path_vars("%ZEL_T_DIR%" + std::string(505, 'a')).has_value());
}

// The values are counted up from "1", and a gap makes the whole list empty rather than cutting it
// short. In a complete list the highest number comes first, which later decides the order of
// registration.
TEST(ExtagentLoading, RegistryList) {
    test_registry reg;
    EXPECT_TRUE(read_ext_agent_paths().empty());   // no key
    reg.agents({{"1", "/a.so"}, {"3", "/c.so"}});
    EXPECT_TRUE(read_ext_agent_paths().empty());   // "2" missing: nothing is served
    reg.agents({{"2", "%ZEL_T_UNSET_X%/b.so"}});
    ext_agent_list l = read_ext_agent_paths();
    std::vector<std::string> paths;
    // The second path also shows that Pathname is expanded while the list is read: the unset
    // variable vanishes and "/b.so" remains.
    for (const auto& a : l) paths.push_back(a->path);
    EXPECT_EQ(paths, (std::vector<std::string>{"/c.so", "/b.so", "/a.so"}));   // value "1" last

    // Loading keeps only libraries with the three entry points.
    reg.agents({{"1", ZEL_TEST_AGENT_SO}, {"2", "/nonexistent/x.so"}, {"3", "libc.so.6"}});
    l = read_ext_agent_paths();
    // Entries are removed from the list itself. One file does not exist and the C library loads
    // but lacks the entry points, so one of three is left.
    load_ext_agents(l);
    ASSERT_EQ(l.size(), 1u);
    EXPECT_EQ(l.front()->path, ZEL_TEST_AGENT_SO);
    EXPECT_NE(l.front()->init_ex, nullptr);
}

TEST(ExtagentConversions, ObjectIdentifiersAndValues) {
    // 4294967295 is the largest sub-identifier that fits 32 bits, and one more is refused. A
    // single dot at the end is accepted and dropped, while an empty part, as in "1..3" or "1.3..",
    // is an error.
    struct {
        const char* text;
        bool ok;
        std::string back;
    } cases[] = {
        {"1.3.6.1", true, "1.3.6.1"},
        {"1.3.6.1.", true, "1.3.6.1"},
        {"4294967295.0", true, "4294967295.0"},
        {"4294967296", false, ""},
        {"1..3", false, ""},
        {"1.x", false, ""},
        {"", false, ""},
        {"1.3.", true, "1.3"},
        {"1.3..", false, ""},
    };
    for (const auto& c : cases) {
        // Starts zeroed because it is freed below even when the conversion has failed.
        snmp_ext_oid o{};
        EXPECT_EQ(text_to_oid(c.text, o), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(oid_to_text(o), c.back);
        }
        snmp_ext_oid_free(&o);
    }
    // DPI SET values to extension-agent values.
    const std::uint32_t five = 5;
    // Several DPI types share one tag: both string types become octet strings, and UNSIGNED32
    // becomes INTEGER. COUNTER64 has no counterpart here and arrives as NULL.
    struct {
        int type;
        std::uint8_t tag;
    } sets[] = {{DPI_TYPE_OCTET_STRING, SNMP_EXT_OCTET_STRING}, {DPI_TYPE_DISPLAY_STRING, SNMP_EXT_OCTET_STRING},
                {DPI_TYPE_IP_ADDRESS, SNMP_EXT_IPADDRESS},      {DPI_TYPE_OPAQUE, SNMP_EXT_OPAQUE},
                {DPI_TYPE_INTEGER32, SNMP_EXT_INTEGER},         {DPI_TYPE_UNSIGNED32, SNMP_EXT_INTEGER},
                {DPI_TYPE_COUNTER32, SNMP_EXT_COUNTER},         {DPI_TYPE_GAUGE32, SNMP_EXT_GAUGE},
                {DPI_TYPE_TIME_TICKS, SNMP_EXT_TIMETICKS},      {DPI_TYPE_NULL, SNMP_EXT_NULL},
                {DPI_TYPE_COUNTER64, SNMP_EXT_NULL}};
    // Two words make up the 8 bytes that a COUNTER64 needs.
    const std::uint32_t wide[2] = {0, 5};
    for (const auto& s : sets) {
        // Only for types from 129 on is the value read back as a number. An octet string or an IP
        // address gets the same four bytes, but just its tag is checked.
        const bool word = s.type >= 129;
        // The length has to match what val points to: nothing for NULL, 8 bytes for COUNTER64, and
        // the 4 bytes of five for all others.
        const long len = s.type == DPI_TYPE_NULL ? 0 : s.type == DPI_TYPE_COUNTER64 ? 8 : 4;
        const void* val = s.type == DPI_TYPE_NULL ? nullptr : s.type == DPI_TYPE_COUNTER64 ? static_cast<const void*>(wide) : &five;
        dpi_varbind* vb = mkDPIset_packet(nullptr, "1.3.", "1", s.type, len, val);
        ASSERT_NE(vb, nullptr) << s.type;
        snmp_ext_value v = value_from_dpi(*vb);
        EXPECT_EQ(v.tag, s.tag) << s.type;
        if (word) {
            EXPECT_EQ(v.u.unsigned32, 5u);
        }
        // The converted value and the varbind are released separately, each by its own function.
        snmp_ext_value_free(&v);
        freeDPI_varbinds(vb);
    }
    dpi_varbind* vb = mkDPIset_packet(nullptr, "1.3.", "1", DPI_TYPE_OBJECT_ID, 8, "1.3.6.1");
    snmp_ext_value v = value_from_dpi(*vb);
    ASSERT_EQ(v.tag, SNMP_EXT_OBJECT_ID);
    EXPECT_EQ(oid_to_text(v.u.oid), "1.3.6.1");
    snmp_ext_value_free(&v);
    freeDPI_varbinds(vb);
}

// ---- The bridge as a process ----

class ExtagentBridge : public ::testing::TestWithParam<DpiPeer::Mode> {
protected:
    void SetUp() override {
        // Has to precede the start of extagent, which is to share this test's IPC objects.
        // TearDown removes what is left of them.
        ipctest::use_private_namespace();
        // Agent A is value "1" and agent B value "2". As the list is read from the highest number
        // down, B registers first.
        reg_.agents({{"1", ZEL_TEST_AGENT_SO}, {"2", ZEL_TEST_AGENT_B_SO}});
    }
    void TearDown() override { ipctest::remove_all_objects(); }
    bool shm() const { return GetParam() == DpiPeer::Mode::shm; }
    // TCP without -h: the default host "loopback" reaches 127.0.0.1.
    std::vector<std::string> args(std::vector<std::string> extra = {}) const {
        std::vector<std::string> a{program()};
        if (shm()) a.push_back("-shm");
        a.insert(a.end(), extra.begin(), extra.end());
        return a;
    }
    // Must be called before the proc is created, because the child gets its environment at the
    // fork. Over shared memory there is no port to announce.
    void point_at(const DpiPeer& peer) {
        if (!shm()) ::setenv("SNMP_PORT", peer.snmp_port().c_str(), 1);
    }
    // Created before SetUp() runs, so ZEL_REGISTRY already names its file when the agents are
    // written.
    test_registry reg_;
};

// Gives nullptr for a time-out and for a packet that is no response, so that one check covers all
// of these. The pointer leads into p and is valid only as long as p is.
const dpi_varbind* first_vb(const parsed& p) {
    return p && p->packet_type == DPI_RESPONSE && p->data.response ? p->data.response->varbinds : nullptr;
}

TEST_P(ExtagentBridge, ServesBothAgents) {
    // The listener has to exist before extagent starts, or there would be nothing for it to
    // connect to.
    DpiPeer peer(GetParam());
    ASSERT_TRUE(peer.ok());
    point_at(peer);
    proc x(args());
    ASSERT_TRUE(peer.accept(30));
    // The agent of value "2" comes first in the list; agent A has a second subtree.
    EXPECT_EQ(peer.serve_startup(3), (std::vector<std::string>{kB, kA1, kA3}));

    // One request and its expected answer. A type of 0 marks an error response, for which only the
    // code, the index and perhaps the missing bindings are checked.
    struct get_case {
        bool next;
        std::string group, instance;
        int code, index;
        std::uint8_t type;
        std::string value;   // bytes, or the decimal of a 32-bit value
        std::string out_instance;
    };
    // Values containing zero bytes are given with their length. The object identifier, for
    // example, is 17 characters and its closing zero, 18 in all.
    const get_case gets[] = {
        {false, kA1, "1.0", 0, 0, DPI_TYPE_INTEGER32, "42", "1.0"},
        {false, kA1, "2.0", 0, 0, DPI_TYPE_OCTET_STRING, "hello", "2.0"},
        {false, kA1, "4.0", 0, 0, DPI_TYPE_OBJECT_ID, std::string("1.3.6.1.4.1.38451\0", 18), "4.0"},
        {false, kA1, "5.0", 0, 0, DPI_TYPE_COUNTER32, "1000", "5.0"},
        {false, kA1, "6.0", 0, 0, DPI_TYPE_IP_ADDRESS, std::string("\x7f\x00\x00\x01", 4), "6.0"},
        {false, kA1, "7.0", 0, 0, DPI_TYPE_TIME_TICKS, "360000", "7.0"},
        {false, kA1, "8.0", 0, 0, DPI_TYPE_GAUGE32, "77", "8.0"},
        {false, kA1, "9.0", 0, 0, DPI_TYPE_OPAQUE, "\x01\x02", "9.0"},
        {false, kA3, "1.0", 0, 0, DPI_TYPE_INTEGER32, "7", "1.0"},
        {false, kB, "1.0", 0, 0, DPI_TYPE_OCTET_STRING, "agent b", "1.0"},
        {true, kA1, "", 0, 0, DPI_TYPE_INTEGER32, "42", "1.0"},
        {true, kA1, "1.0", 0, 0, DPI_TYPE_OCTET_STRING, "hello", "2.0"},
        // The next object lies in another subtree: end of the view, with the request's names.
        {true, kA1, "9.0", 0, 0, DPI_TYPE_END_OF_MIB_VIEW, "", "9.0"},
        {false, kA1, "50.0", 2, 1, 0, "", ""},     // the agent's noSuchName (its bindings come along)
        {false, kA1, "66.0", 5, 1, 0, "", ""},     // the agent refused the query: genErr, no bindings
        {false, "1.3.6.1.4.1.38451.6.96.", "1.0", 0, 0, DPI_TYPE_NO_SUCH_OBJECT, "", "1.0"},   // nobody's
        {true, "1.3.6.1.4.1.38451.6.96.", "1.0", 0, 0, DPI_TYPE_END_OF_MIB_VIEW, "", "1.0"},
    };
    for (const get_case& g : gets) {
        SCOPED_TRACE(g.group + g.instance + (g.next ? " next" : ""));
        // An empty instance is passed as a null pointer. A GETNEXT then starts at the group itself
        // and finds its first object, 1.0.
        const char* inst = g.instance.empty() ? nullptr : g.instance.c_str();
        parsed r = peer.ask(g.next ? mkDPInext_packet("public", g.group.c_str(), inst)
                                   : mkDPIget_packet("public", g.group.c_str(), inst),
                            30);
        ASSERT_TRUE(r && r->packet_type == DPI_RESPONSE);
        EXPECT_EQ(r->data.response->error_code, g.code);
        EXPECT_EQ(r->data.response->error_index, g.index);
        const dpi_varbind* vb = first_vb(r);
        if (g.type == 0) {
            // Only a genErr has to come without bindings. With noSuchName they are allowed and not
            // looked at.
            if (g.code == 5) {
                EXPECT_EQ(vb, nullptr);
            }
            continue;
        }
        ASSERT_NE(vb, nullptr);
        // One name was asked for, so exactly one binding may come back.
        EXPECT_EQ(vb->next, nullptr);
        EXPECT_EQ(vb->value_type, g.type);
        EXPECT_STREQ(vb->group_id, g.group.c_str());
        EXPECT_EQ(std::string(vb->instance_id ? vb->instance_id : ""), g.out_instance);
        // Types with the high bit set hold a 32-bit number and are compared in decimal. The rest
        // are compared as bytes over their full length, so zeros inside count too.
        if (g.type & 0x80) {
            EXPECT_EQ(std::to_string(dpi_value_u32(vb)), g.value);
        } else {
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(vb->value), vb->value_length), g.value);
        }
    }

    // SET: one response with the agent's status and index; COMMIT and UNDO get 0.
    auto set = [&](const std::string& inst, std::uint32_t v) {
        dpi_varbind* vb = mkDPIset_packet(nullptr, kA1.c_str(), inst.c_str(), DPI_TYPE_INTEGER32, 4, &v);
        return peer.ask(mkDPIrequest_packet(DPI_SET, "private", vb), 30);
    };
    parsed s = set("1.0", 1);
    ASSERT_TRUE(s && s->packet_type == DPI_RESPONSE);
    // Code 4 is readOnly in SNMPv1, and index 1 points at the only binding of the request.
    EXPECT_EQ(s->data.response->error_code, 4);   // read-only
    EXPECT_EQ(s->data.response->error_index, 1);
    s = set("3.0", 12);
    ASSERT_TRUE(s && s->packet_type == DPI_RESPONSE);
    EXPECT_EQ(s->data.response->error_code, 0);
    std::uint32_t v12 = 12;
    // The UNDO is acknowledged but takes nothing back: the GET that follows still reads 12.
    parsed c = peer.ask(mkDPIrequest_packet(DPI_UNDO, "private",
                                            mkDPIset_packet(nullptr, kA1.c_str(), "3.0", DPI_TYPE_INTEGER32, 4, &v12)),
                        30);
    ASSERT_TRUE(c && c->packet_type == DPI_RESPONSE);
    EXPECT_EQ(c->data.response->error_code, 0);
    parsed g = peer.ask(mkDPIget_packet("public", kA1.c_str(), "3.0"), 30);
    EXPECT_EQ(dpi_value_u32(first_vb(g)), 12u);   // the set took effect at once

    // Setting 99 makes agent A raise a trap with three bindings.
    s = set("3.0", 99);
    ASSERT_TRUE(s && s->packet_type == DPI_RESPONSE);
    // ask() has already returned the response to the SET, so the trap must arrive after it. The
    // other way round, the packet type check on s would fail.
    parsed trap = peer.next(30);
    ASSERT_TRUE(trap);
    ASSERT_EQ(trap->packet_type, DPI_TRAP);
    // Generic type 6 means enterprise-specific, so the specific number and the enterprise together
    // identify the trap.
    EXPECT_EQ(trap->data.trap->generic, 6);
    EXPECT_EQ(trap->data.trap->specific, 1);
    EXPECT_STREQ(trap->data.trap->enterprise_id, "1.3.6.1.4.1.38451.6.98");
    std::vector<std::string> names;
    // The names are collected in the order of the bindings, so a changed order fails as well as a
    // missing one.
    for (const dpi_varbind* vb = trap->data.trap->varbinds; vb; vb = vb->next) names.push_back(vb->object_id);
    EXPECT_EQ(names, (std::vector<std::string>{kA1 + "1.0", kA1 + "2.0", kA1 + "3.0"}));

    // UNREGISTER with reason 5 changes nothing; another reason drops that subtree
    // (agent B served only it), while agent A is still served.
    ASSERT_TRUE(peer.send(mkDPIunregister_packet(5, kB.c_str())));
    // An UNREGISTER gets no answer. If it did, ask() would return that packet in place of the
    // response to this GET.
    g = peer.ask(mkDPIget_packet("public", kB.c_str(), "1.0"), 30);
    ASSERT_NE(first_vb(g), nullptr);
    EXPECT_EQ(first_vb(g)->value_type, DPI_TYPE_OCTET_STRING);
    ASSERT_TRUE(peer.send(mkDPIunregister_packet(2, kB.c_str())));
    g = peer.ask(mkDPIget_packet("public", kB.c_str(), "1.0"), 30);
    ASSERT_NE(first_vb(g), nullptr);
    // The dropped subtree now gets the same answer as the one that was nobody's from the start,
    // and not an error code.
    EXPECT_EQ(first_vb(g)->value_type, DPI_TYPE_NO_SUCH_OBJECT);
    g = peer.ask(mkDPIget_packet("public", kA1.c_str(), "1.0"), 30);
    ASSERT_NE(first_vb(g), nullptr);
    EXPECT_EQ(first_vb(g)->value_type, DPI_TYPE_INTEGER32);

    // CLOSE ends the bridge, which closes its side.
    ASSERT_TRUE(peer.send(mkDPIclose_packet(2)));
    // Being closed by the agent is an ordinary end, hence exit code 0.
    EXPECT_EQ(x.wait(30), 0);
    // Still works after the process has ended, because the close is waiting at the listener's end
    // of the transport and await() picks it up now.
    EXPECT_TRUE(peer.peer_closed(5));
    // Without -d the bridge writes nothing to standard output, not even about the trap or the
    // dropped subtree.
    EXPECT_EQ(x.output, "");
    if (shm()) {
        EXPECT_EQ(ipctest::objects(".private."), std::vector<std::string>{});   // its queue went with it
    }
}

TEST_P(ExtagentBridge, EndingsAndDebugLevel) {
    // -d 7: the banner, transport lines, and the OPEN asks for 16 seconds.
    {
        ::setenv("ZEL_REGISTRY", (reg_.dir + "/none.reg").c_str(), 1);   // no registry file: no agent at all
        DpiPeer peer(GetParam());
        point_at(peer);
        // Started after ZEL_REGISTRY has been pointed at a file that does not exist, since the
        // child takes over the environment as it is now.
        proc x(args({"-d", "7"}));
        ASSERT_TRUE(peer.accept(30));
        parsed open = peer.next(30);
        ASSERT_TRUE(open && open->packet_type == DPI_OPEN);
        EXPECT_EQ(open->data.open->timeout, 16);
        EXPECT_STREQ(open->data.open->subagent_id, "1.3.6.1.2");
        EXPECT_STREQ(open->data.open->description, "DPI Extension subAgent");
        // The bridge asks for one binding per packet, and the requests in ServesBothAgents keep to
        // that.
        EXPECT_EQ(open->data.open->max_varbinds, 1);
        ASSERT_TRUE(peer.send(mkDPIresponse_packet(open.get(), 0, 0, nullptr)));
        // No registration follows; an unexpected packet type ends the bridge.
        ASSERT_TRUE(peer.send(mkDPIare_you_there_packet()));
        // Even after a packet it does not expect, the bridge ends with 0. The wait also completes
        // x.output for the searches below.
        EXPECT_EQ(x.wait(30), 0);
        EXPECT_NE(x.output.find("DPI Debug turned ON (level 7)\n"), std::string::npos);
        EXPECT_NE(x.output.find("Unexpected DPI packet type 15\n"), std::string::npos);
        EXPECT_NE(x.output.find("await_snmp_communication_data() request"), std::string::npos);
        ::setenv("ZEL_REGISTRY", reg_.file.c_str(), 1);
    }
    // A refused OPEN ends it with 1; an agent that goes away ends it with 0.
    for (int open_error : {1, 0}) {
        SCOPED_TRACE(open_error);
        // Held by pointer so that the peer can be destroyed while extagent is still running.
        std::unique_ptr<DpiPeer> peer = std::make_unique<DpiPeer>(GetParam());
        point_at(*peer);
        proc x(args());
        ASSERT_TRUE(peer->accept(30));
        parsed open = peer->next(30);
        ASSERT_TRUE(open && open->packet_type == DPI_OPEN);
        ASSERT_TRUE(peer->send(mkDPIresponse_packet(open.get(), open_error, 0, nullptr)));
        if (open_error == 0) {
            // Agent B's subtree is taken; agent A's first is refused, so its second is never asked.
            for (int i = 0; i < 2; ++i) {
                parsed reg = peer->next(30);
                ASSERT_TRUE(reg && reg->packet_type == DPI_REGISTER);
                // The first REGISTER, agent B's, is accepted with 0, and the second, agent A's
                // first subtree, is refused with 2. The refusal does not end the bridge.
                ASSERT_TRUE(peer->send(mkDPIresponse_packet(reg.get(), i == 0 ? 0 : 2, 0, nullptr)));
            }
            // The destructor closes the handles without sending a DPI CLOSE, so the bridge has to
            // notice the loss from the transport alone.
            peer.reset();   // the agent closes
        }
        EXPECT_EQ(x.wait(30), open_error);
    }
}

// The private namespace holds no queue of an agent, so the connection over shared memory fails at
// once. The bridge must then end with 1, print nothing and leave no IPC object behind.
TEST(ExtagentBridgeStart, NoAgentToConnectTo) {
    ipctest::use_private_namespace();
    test_registry reg;
    proc shm({program(), "-shm"});
    EXPECT_EQ(shm.wait(30), 1);
    EXPECT_EQ(shm.output, "");
    EXPECT_TRUE(ipctest::objects().empty());
}

// Runs each test of the fixture once per transport, with the transport as the suffix of its name,
// as in Transports/ExtagentBridge.ServesBothAgents/tcp.
INSTANTIATE_TEST_SUITE_P(Transports, ExtagentBridge, ::testing::Values(DpiPeer::Mode::tcp, DpiPeer::Mode::shm),
                         [](const auto& i) { return i.param == DpiPeer::Mode::tcp ? "tcp" : "shm"; });

}  // namespace
