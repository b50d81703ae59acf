// launcher-setup, the package's setup steps, run as a program.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "launcher/lnch_query.h"
#include "launcher/lnch_spawn.h"
#include "launcher/tests/test_env.h"

namespace {

int run(const std::string& args) {
    const char* bin = std::getenv("ZEL_BIN_DIR");
    pid_t pid = StartProgram(QuoteWord(std::string(bin ? bin : ".") + "/launcher-setup") + " " + args);
    if (pid == 0) return -1;
    while (ProgramRunning(pid)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return ProgramExitStatus(pid);
}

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
    std::string kavel = reg.dir.write(
        "sbin/Kavel",
        "#!/bin/sh\n[ \"$1\" = INSTALL ] || exit 9\n"
        "printf '[HKEY_LOCAL_MACHINE\\\\System\\\\CurrentControlSet\\\\Services\\\\Kavel\\\\Parameters]\\n' >> \"$ZEL_REGISTRY\"\n",
        0755);
    std::string failing = reg.dir.write("bad/Kavel", "#!/bin/sh\nexit 0\n", 0755);
    EXPECT_TRUE(IsAgentMissing(true));
    EXPECT_EQ(run(QuoteWord(failing)), 2);                       // not a step
    EXPECT_EQ(run("agent " + QuoteWord(failing)), 1);            // no service key: not registered
    EXPECT_TRUE(IsAgentMissing(true));
    EXPECT_EQ(run("agent " + QuoteWord(reg.dir.file("none"))), 1);
    EXPECT_EQ(run("agent " + QuoteWord(kavel)), 0);
    EXPECT_FALSE(IsAgentMissing(true));
    EXPECT_EQ(run("local -x"), 2);
}

}  // namespace
