// launcher-setup, the package's setup steps, run as a program.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "launcher/lnch_query.h"
#include "launcher/lnch_spawn.h"
#include "launcher/tests/test_env.h"

namespace {

std::string program(const char* name) {
    const char* bin = std::getenv("ZEL_BIN_DIR");
    return QuoteWord(std::string(bin ? bin : ".") + "/" + name);
}

// The exit status; -2 when the program still ran after 20 s (it is then killed).
int wait_for(pid_t pid) {
    if (pid == 0) return -1;
    for (int i = 0; i < 4000 && ProgramRunning(pid); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (!ProgramRunning(pid)) return ProgramExitStatus(pid);
    ::kill(pid, SIGKILL);
    while (ProgramRunning(pid)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return -2;
}

int run(const std::string& args) { return wait_for(StartProgram(program("launcher-setup") + " " + args)); }

TEST(LauncherSetup, StepsRecordWhatTheLauncherChecks) {
    registry_env reg;
    reg.set("");
    EXPECT_EQ(run("local -fsetupt.ins"), 0);
    EXPECT_TRUE(IsConsoleInstalled());
    EXPECT_FALSE(RegKeyExists("SOFTWARE\\Brenlo\\NRVAgent"));
    EXPECT_EQ(run("admin"), 0);
    EXPECT_TRUE(RegKeyExists("SOFTWARE\\Brenlo\\NRVAgent"));
    EXPECT_EQ(run("system"), 0);
    EXPECT_TRUE(IsTcpIpInstalled(true));   // /proc/net/tcp is there on Linux

    // The agent: a stand-in Kavel whose INSTALL creates the service key.
    std::string kavel = write_file(reg.dir, 
        "sbin/Kavel",
        "#!/bin/sh\n[ \"$1\" = INSTALL ] || exit 9\n"
        "printf '[HKEY_LOCAL_MACHINE\\\\System\\\\CurrentControlSet\\\\Services\\\\Kavel\\\\Parameters]\\n' >> \"$ZEL_REGISTRY\"\n",
        0755);
    std::string failing = write_file(reg.dir, "bad/Kavel", "#!/bin/sh\nexit 0\n", 0755);
    EXPECT_TRUE(IsAgentMissing(true));
    EXPECT_EQ(run(QuoteWord(failing)), 2);                       // not a step
    EXPECT_EQ(run("agent " + QuoteWord(failing)), 1);            // no service key: not registered
    EXPECT_TRUE(IsAgentMissing(true));
    EXPECT_EQ(run("agent " + QuoteWord(reg.dir.file("none"))), 1);
    EXPECT_EQ(run("agent " + QuoteWord(kavel)), 0);
    EXPECT_FALSE(IsAgentMissing(true));
    EXPECT_EQ(run("local -x"), 2);
}

TEST(LauncherProgram, OneAtATimeForEachDisplay) {
    registry_env reg;
    temp_dir dir;
    std::string display = ":zel-test-" + std::to_string(::getpid());
    ::setenv("DISPLAY", display.c_str(), 1);
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    ::setenv("XDG_RUNTIME_DIR", dir.path.c_str(), 1);
    pid_t first = StartProgram(program("launcher"));
    ASSERT_GT(first, 0);
    // The first one holds the lock (an abstract socket) as soon as it runs;
    // looked for where the kernel lists such sockets, not by taking it.
    std::string token = display.substr(1);
    bool held = false;
    for (int i = 0; i < 1000 && !held && ProgramRunning(first); ++i) {
        std::ifstream unix_sockets("/proc/net/unix");
        std::stringstream ss;
        ss << unix_sockets.rdbuf();
        held = ss.str().find(token) != std::string::npos;
        if (!held) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(held);
    EXPECT_EQ(wait_for(StartProgram(program("launcher") + " 1")), 0);   // ends at once
    EXPECT_TRUE(ProgramRunning(first));
    ::kill(first, SIGTERM);
    wait_for(first);

    EXPECT_EQ(wait_for(StartProgram(program("launcher") + " --help")), 0);
    ::unsetenv("QT_QPA_PLATFORM");
    ::unsetenv("DISPLAY");
    EXPECT_EQ(wait_for(StartProgram(program("launcher"))), 1);   // no display to show on
    EXPECT_EQ(wait_for(StartProgram(program("launcher") + " --version")), 0);   // needs none
    ::unsetenv("XDG_RUNTIME_DIR");
}

}  // namespace
