// The launcher's parts without a user interface.
#include <gtest/gtest.h>
#include <unistd.h>

#include <X11/keysym.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "launcher/lnch_keys.h"
#include "launcher/lnch_query.h"
#include "launcher/lnch_settings.h"
#include "launcher/lnch_spawn.h"
#include "launcher/tests/test_env.h"

namespace {

// The pattern has to cover the whole name: "tcpip" does not match "Tcpip6", and "T*p" does not
// match "Tcpipx". A star may stand for nothing, a question mark needs exactly one character.
TEST(LauncherWildcard, MatchesInAnyCaseWithStarAndQuestionMark) {
    struct Case {
        const char* pattern;
        const char* name;
        bool match;
    } cases[] = {
        {"Tcpip", "TCPIP", true},      {"tcpip", "Tcpip6", false}, {"*", "", true},
        {"*", "anything", true},        {"T*p", "Tcpip", true},     {"T*p", "Tcpipx", false},
        {"NRV?gent", "NRVAgent", true}, {"NRV?gent", "NRVgent", false}, {"?", "", false},
        {"a*b*c", "aXbYbZc", true},     {"a*b*c", "aXbYbZ", false}, {"**x", "abx", true},
        {"", "", true},                 {"", "a", false},
    };
    for (const auto& c : cases) EXPECT_EQ(WildcardMatch(c.pattern, c.name), c.match) << c.pattern << " / " << c.name;
}

// Googletest builds a new fixture for each test, so no registry text or result carries over.
// Within a test, out and error are reused, and the exact comparisons rely on each query replacing
// the former contents of out.
struct LauncherQuery : ::testing::Test {
    registry_env reg;
    std::vector<std::string> out;
    std::string error;
};

TEST_F(LauncherQuery, KeysMatchComponentByComponentInAnyCase) {
    reg.set("[HKEY_LOCAL_MACHINE\\SOFTWARE\\Brenlo\\NRVAgent]\n"
            "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Brenlo\\NRV Management Console\\Installed]\n"
            "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Other\\NRVBgent]\n"
            "[HKEY_LOCAL_MACHINE\\System\\Tcpip]\n");
    // With a null value name the query returns the paths of the matching keys, without the root
    // and in the spelling of the registry file, not of the pattern.
    ASSERT_EQ(QueryRegistry("HKEY_LOCAL_MACHINE", "software\\brenlo\\nrvagent", nullptr, out, error), LNCH_QUERY_OK);
    EXPECT_EQ(out, std::vector<std::string>{"SOFTWARE\\Brenlo\\NRVAgent"});
    // Both keys fit because the star takes "Brenlo" or "Other" and the question mark takes "A" or
    // "B".
    ASSERT_EQ(QueryRegistry("HKEY_LOCAL_MACHINE", "SOFTWARE\\*\\NRV?gent", nullptr, out, error), LNCH_QUERY_OK);
    EXPECT_EQ(out, (std::vector<std::string>{"SOFTWARE\\Brenlo\\NRVAgent", "SOFTWARE\\Other\\NRVBgent"}));
    // An implied key (only a parent of another) exists too.
    EXPECT_TRUE(RegKeyExists("SOFTWARE\\Brenlo\\NRV Management Console"));
    // The registry text names only the Installed subkey, so this passes through the implied
    // parent.
    EXPECT_TRUE(IsConsoleInstalled());
    EXPECT_FALSE(RegKeyExists("SOFTWARE\\Brenlo\\NRVAgent\\Sub"));
    // A path that ends inside a component is not a key, even though "SOFTWARE\Brenlo" exists.
    EXPECT_FALSE(RegKeyExists("SOFTWARE\\Brenl"));
    EXPECT_FALSE(RegKeyExists(""));
}

TEST_F(LauncherQuery, ValuesReadAsText) {
    reg.set("[HKEY_LOCAL_MACHINE\\SOFTWARE\\A]\n\"V\"=\"text\"\n"
            "[HKEY_LOCAL_MACHINE\\SOFTWARE\\B]\n\"v\"=dword:0000012c\n"
            "[HKEY_LOCAL_MACHINE\\SOFTWARE\\C]\n\"V\"=hex:41,42,43\n"
            "[HKEY_LOCAL_MACHINE\\SOFTWARE\\D]\n\"Other\"=\"x\"\n");
    std::string name = "V";
    // With a value name there is one text for each matching key. The dword 0x12c reads as decimal
    // 300, the bytes 41,42,43 as "ABC", and a key without the value gives "", which keeps the
    // results in step with the keys. Key B spells the name in lower case and is still found.
    ASSERT_EQ(QueryRegistry("HKEY_LOCAL_MACHINE", "SOFTWARE\\?", &name, out, error), LNCH_QUERY_OK);
    EXPECT_EQ(out, (std::vector<std::string>{"text", "300", "ABC", ""}));

    std::string big = "[HKEY_LOCAL_MACHINE\\SOFTWARE\\A]\n\"V\"=hex:";
    // The first byte goes without a comma, giving a list of 300 bytes of 0x61.
    for (int i = 0; i < 300; ++i) big += i ? ",61" : "61";
    reg.set(big + "\n");
    ASSERT_EQ(QueryRegistry("HKEY_LOCAL_MACHINE", "SOFTWARE\\A", &name, out, error), LNCH_QUERY_OK);
    // Long data is cut, not refused: of the 300 bytes 254 come back as text.
    EXPECT_EQ(out, std::vector<std::string>{std::string(254, 'a')});
}

// A direct query returns its status and message to the caller. The probes return just a bool, so
// they leave the message pending until TakeQueryError hands it out and clears it; a second call
// gives "".
TEST_F(LauncherQuery, UnreadableTypesAreRefusedWithTheirMessages) {
    struct Case {
        const char* data;
        const char* message;
    } cases[] = {
        {"hex(2):25,48,00", "Read: Type=ExpandString. Please Email for Implementation!"},
        {"hex(7):61,00,00", "Read: Type=Unknown. Please Email for Implementation!"},
    };
    std::string name = "Path";
    for (const auto& c : cases) {
        reg.set(std::string("[HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\Kavel]\n"
                            "\"Path\"=") + c.data + "\n");
        EXPECT_EQ(QueryRegistry("HKEY_LOCAL_MACHINE", "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\Kavel",
                                &name, out, error),
                  LNCH_QUERY_TYPE);
        EXPECT_EQ(error, c.message);
        // A probe over such a value reports it once, and counts the agent missing.
        EXPECT_TRUE(IsAgentMissing(true));
        EXPECT_EQ(TakeQueryError(), c.message);
        EXPECT_EQ(TakeQueryError(), "");
    }
}

TEST_F(LauncherQuery, ABrokenRegistryFileIsAnErrorNotAnEmptyRegistry) {
    reg.set("[HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\SNMP]\n\"unterminated\n");
    // The SNMP key stands before the broken line, yet the query fails as a whole instead of
    // returning what was read up to there.
    EXPECT_EQ(QueryRegistry("HKEY_LOCAL_MACHINE", "SOFTWARE\\*", nullptr, out, error), LNCH_QUERY_FILE);
    EXPECT_NE(error.find("The registry file cannot be read: "), std::string::npos) << error;
    EXPECT_NE(error.find("registry.reg:4: "), std::string::npos) << error;
    // On a broken file the probes give the answer for "nothing there": SNMP not installed, agent
    // missing. A caller has to look at the pending error to tell this from an empty registry.
    EXPECT_FALSE(IsSnmpInstalled(true));
    // Asking whether an error is pending does not clear it; TakeQueryError below does.
    EXPECT_TRUE(QueryErrorPending());
    EXPECT_TRUE(IsAgentMissing(true));
    EXPECT_EQ(TakeQueryError(), error);   // the first failure is the one kept
    EXPECT_FALSE(QueryErrorPending());
}

// The nt flag picks the set of keys a probe reads. They are the keys that the system and agent
// steps of launcher-setup write, so a change on either side must be made on both. IsAgentMissing
// has the opposite sense of the other two probes: an empty registry gives true.
TEST_F(LauncherQuery, ProbesReadTheKeysOfEachPlatform) {
    struct Case {
        const char* registry;
        bool nt, tcpip, snmp, agent_missing;
    } cases[] = {
        {"", true, false, false, true},
        {"", false, false, false, true},
        {"[HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\TCPIP]\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\SNMP]\n"
         "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\Kavel]\n\"Path\"=\"/usr/sbin\"\n",
         true, true, true, false},
        // The same keys say nothing on Windows 95.
        {"[HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\TCPIP]\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\SNMP]\n"
         "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\Kavel]\n\"Path\"=\"/usr/sbin\"\n",
         false, false, false, true},
        {"[HKEY_LOCAL_MACHINE\\Enum\\Network\\MSTCP]\n[HKEY_LOCAL_MACHINE\\System\\CurrentControlSet\\Services\\SNMP]\n"
         "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\RunServices]\n\"Kavel\"=\"kavel\"\n",
         false, true, true, false},
        // An empty path value counts as missing.
        {"[HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\Kavel]\n\"Path\"=\"\"\n", true,
         false, false, true},
    };
    for (const auto& c : cases) {
        reg.set(c.registry);
        // Adds the registry text to a failure message, as the expectations below are shared by all
        // rows.
        SCOPED_TRACE(c.registry);
        EXPECT_EQ(IsTcpIpInstalled(c.nt), c.tcpip);
        EXPECT_EQ(IsSnmpInstalled(c.nt), c.snmp);
        EXPECT_EQ(IsAgentMissing(c.nt), c.agent_missing);
    }
}

// Outside quotes a backslash is dropped and the next character kept, so an unquoted
// D:\dir\nrv20.hlp loses its backslashes. Inside double quotes it escapes a quote or another
// backslash but stays before an x. Adjacent pieces join into one word, an empty pair of quotes
// makes an empty word, and shell signs such as | and $ are plain text.
TEST(LauncherSplit, WordsAsAShellSplitsThemWithoutExpanding) {
    struct Case {
        const char* line;
        int rc;
        std::vector<std::string> words;
    } cases[] = {
        {"control.exe ncpa.cpl", LNCH_SPLIT_OK, {"control.exe", "ncpa.cpl"}},
        {"  a\t b  ", LNCH_SPLIT_OK, {"a", "b"}},
        {"'a b' \"c d\" e\\ f", LNCH_SPLIT_OK, {"a b", "c d", "e f"}},
        {"\"a\\\"b\\\\c\\x\"", LNCH_SPLIT_OK, {"a\"b\\c\\x"}},
        {"'it''s' x'y'\"z\"", LNCH_SPLIT_OK, {"its", "xyz"}},
        {"\"\" ''", LNCH_SPLIT_OK, {"", ""}},
        {"a|b $HOME *.c ; `x`", LNCH_SPLIT_OK, {"a|b", "$HOME", "*.c", ";", "`x`"}},
        {"D:\\dir\\nrv20.hlp", LNCH_SPLIT_OK, {"D:dirnrv20.hlp"}},
        {"", LNCH_SPLIT_EMPTY, {}},
        {"   ", LNCH_SPLIT_EMPTY, {}},
        {"a 'b", LNCH_SPLIT_UNCLOSED, {}},
        {"a \"b", LNCH_SPLIT_UNCLOSED, {}},
        {"a\\", LNCH_SPLIT_UNCLOSED, {}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> words;
        EXPECT_EQ(SplitCommandLine(c.line, words), c.rc) << c.line;
        // The words are compared only on success; what a failed split leaves in them is not fixed
        // here.
        if (c.rc == LNCH_SPLIT_OK) {
            EXPECT_EQ(words, c.words) << c.line;
        }
    }
    // QuoteWord has to survive a split unchanged. The word "next" shows that the quoting closes
    // where it should, and the empty string must come back as a word rather than vanish.
    for (std::string w : {"plain", "", "a b", "it's", "$x\"y\\z"}) {
        std::vector<std::string> words;
        ASSERT_EQ(SplitCommandLine(QuoteWord(w) + " next", words), LNCH_SPLIT_OK) << w;
        EXPECT_EQ(words, (std::vector<std::string>{w, "next"}));
    }
}

TEST(LauncherSpawn, StartsTheProgramWithItsWordsAndNoShell) {
    temp_dir dir;
    std::string out = dir.file("args");
    // The script writes each argument on a line of its own to the file named by OUT, then exits
    // with 3, a status that a plain success could not produce.
    std::string script = write_file(dir, "setup", "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$OUT\"\nexit 3\n", 0755);
    ::setenv("OUT", out.c_str(), 1);
    // The quotes are removed by the split, and '$HOME' must arrive as those five characters
    // because no shell expands it.
    pid_t pid = StartProgram(QuoteWord(script) + " -fsetupf.ins '$HOME' ';' 'a b'");
    ASSERT_GT(pid, 0);
    // Waits at most 1000 times 10 ms, about ten seconds, so a hanging program fails the test
    // instead of blocking it.
    for (int i = 0; i < 1000 && ProgramRunning(pid); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(ProgramRunning(pid));
    EXPECT_EQ(ProgramExitStatus(pid), 3);
    EXPECT_EQ(slurp(out), "-fsetupf.ins\n$HOME\n;\na b\n");
    ::unsetenv("OUT");

    struct Case {
        std::string line;
        const char* why;
    } failures[] = {
        {dir.file("missing") + " x", "No such file"},
        {write_file(dir, "plain", "#!/bin/sh\n", 0644), "Permission denied"},
        {write_file(dir, "noshebang", "echo hi\n", 0755), "Exec format error"},
        {"'unclosed", "unclosed quote"},
        {"", "empty command line"},
    };
    // A failed start gives pid 0 and a reason, whether the command line cannot be split or the
    // program cannot be executed. The file without a "#!" line shows that there is no fallback to
    // a shell, which would have run it.
    for (const auto& f : failures) {
        std::string error;
        EXPECT_EQ(StartProgram(f.line, &error), 0) << f.line;
        EXPECT_NE(error.find(f.why), std::string::npos) << error;
    }
}

// A prefix applies to the next stroke alone: ~ sets the first flag of key_stroke, ^ the second and
// @ the third, so "~{TAB}{RIGHT}" leaves RIGHT plain. Names in braces are read in any case, and a
// tab or newline in the text equals {TAB} or {ENTER}. Characters up to 0xFF use their code as
// keysym; the euro sign, U+20AC, becomes 0x01000000 plus its code, as X11 defines.
TEST(LauncherKeys, ScriptStringsBecomeStrokes) {
    using K = key_stroke;
    struct Case {
        const char* keys;
        std::vector<key_stroke> strokes;
    } cases[] = {
        {"@n", {K{'n', false, false, true}}},
        {"@{F4}", {K{XK_F4, false, false, true}}},
        {"s@a", {K{'s'}, K{'a', false, false, true}}},
        {"~{TAB}{RIGHT}", {K{XK_Tab, true}, K{XK_Right}}},
        {"^@~x", {K{'x', true, true, true}}},
        {"{enter}{Bksp}{PGUP}{PGDN}{SHIFT}", {K{XK_Return}, K{XK_BackSpace}, K{XK_Prior}, K{XK_Next}, K{XK_Shift_L}}},
        {"D:\\I386{ENTER}", {K{'D'}, K{':'}, K{'\\'}, K{'I'}, K{'3'}, K{'8'}, K{'6'}, K{XK_Return}}},
        {"a\tb\n", {K{'a'}, K{XK_Tab}, K{'b'}, K{XK_Return}}},
        {"\xc3\xa4\xe2\x82\xac", {K{0xE4}, K{0x010020AC}}},
        {"", {}},
    };
    for (const auto& c : cases) {
        std::vector<key_stroke> got;
        EXPECT_EQ(ParseKeyString(c.keys, got), LNCH_KEYS_OK) << c.keys;
        EXPECT_EQ(got, c.strokes) << c.keys;
    }
    std::vector<key_stroke> got;
    ASSERT_EQ(ParseKeyString("~{TAB}{RIGHT}{TAB}Public{TAB}{ENTER}{TAB}{TAB}{TAB}{ENTER}", got), LNCH_KEYS_OK);
    std::string back;
    // FormatStroke is the inverse of the parser for text already in its own spelling. Other
    // spellings do not come back the same: {enter} would return as {ENTER}.
    for (const auto& k : got) back += FormatStroke(k);
    EXPECT_EQ(back, "~{TAB}{RIGHT}{TAB}Public{TAB}{ENTER}{TAB}{TAB}{TAB}{ENTER}");

    // An unclosed brace counts as a bad name, and a prefix with no key after it as dangling. The
    // text errors are control characters and malformed UTF-8: a lone lead byte and the overlong
    // pair C0 AF.
    struct Bad {
        const char* keys;
        int rc;
    } bad[] = {
        {"{F13}", LNCH_KEYS_BAD_NAME}, {"{F0}", LNCH_KEYS_BAD_NAME},   {"{TAB", LNCH_KEYS_BAD_NAME},
        {"{}", LNCH_KEYS_BAD_NAME},    {"ab@", LNCH_KEYS_DANGLING},    {"\x01", LNCH_KEYS_BAD_TEXT},
        {"\xc3", LNCH_KEYS_BAD_TEXT},  {"\xc0\xaf", LNCH_KEYS_BAD_TEXT}, {"\x7f", LNCH_KEYS_BAD_TEXT},
    };
    for (const auto& b : bad) {
        std::string error;
        // Filled beforehand so that the check below proves the parser empties the list on failure.
        // In "ab@" the two valid strokes before the error are dropped as well.
        got = {K{'z'}};
        EXPECT_EQ(ParseKeyString(b.keys, got, &error), b.rc) << b.keys;
        EXPECT_TRUE(got.empty());
        EXPECT_FALSE(error.empty());
    }
}

// Each setting is read through its accessor while the registry text, and once the environment,
// changes underneath.
TEST(LauncherSettings, CommandsDrivesAndRestartComeFromTheRegistry) {
    registry_env reg;
    std::string cd = reg.dir.path + "/cdrom";
    write_file(reg.dir, "cdrom/I386/SNMP.EX_", "x");
    reg.set("[HKEY_LOCAL_MACHINE\\Software\\ZEL\\Launcher]\n\"Restart\"=\"/bin/true reboot\"\n"
            "\"TimeScalePercent\"=dword:0000000a\n"
            "[HKEY_LOCAL_MACHINE\\Software\\ZEL\\Launcher\\Commands]\n\"Control.exe ncpa.cpl\"=\"wine control ncpa.cpl\"\n"
            "[HKEY_LOCAL_MACHINE\\Software\\ZEL\\Launcher\\Drives]\n\"d\"=\"" + cd + "/\"\n");
    // The result carries the spelling found on disk, I386/SNMP.EX_, although the request is in
    // lower case. The drive name matches in any case, and the slash at the end of its value is not
    // doubled.
    EXPECT_EQ(HostPath("D:\\i386\\snmp.ex_"), cd + "/I386/SNMP.EX_");
    EXPECT_TRUE(FileExists(HostPath("d:\\I386\\snmp.EX_")));
    EXPECT_FALSE(FileExists(HostPath("D:\\i386\\other")));
    // A drive without an entry and a path without a drive both give an empty string.
    EXPECT_EQ(HostPath("E:\\i386\\snmp.ex_"), "");
    EXPECT_EQ(HostPath("relative"), "");
    // The whole command line is looked up, in any case; one without an entry is returned
    // unchanged.
    EXPECT_EQ(HostCommand("control.exe NCPA.cpl"), "wine control ncpa.cpl");
    EXPECT_EQ(HostCommand("winhelp.exe tcpip.hlp"), "winhelp.exe tcpip.hlp");
    // TimeScalePercent is 0x0a, or 10 percent, so 5000 becomes 500. Without the setting, as tested
    // further down, times stay as they are.
    EXPECT_EQ(ScaledMs(5000), 500);
    EXPECT_EQ(RestartCommand(), "/bin/true reboot");
    ::setenv("ZEL_RESTART_COMMAND", "/bin/echo restart", 1);
    // The environment variable takes precedence over the registry value, which is still set at
    // this point.
    EXPECT_EQ(RestartCommand(), "/bin/echo restart");
    ::unsetenv("ZEL_RESTART_COMMAND");
    // Replaces the whole registry text, so the defaults show: the built-in restart command and
    // unscaled times.
    reg.set("");
    EXPECT_EQ(RestartCommand(), "systemctl reboot");
    EXPECT_EQ(ScaledMs(5000), 5000);
    // The program is the first word after splitting, so a quoted path keeps its space and loses
    // its quotes.
    EXPECT_EQ(CommandProgram("'/opt/a b/setup' -x"), "/opt/a b/setup");
}

}  // namespace
