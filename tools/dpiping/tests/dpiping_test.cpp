// dpiping against a DPI agent on loopback: each step is printed and a failing step
// names itself and sets the exit status.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "dpi/tests/fake_agent.h"

using dpitest::FakeAgent;

namespace {

// Runs the dpiping binary as a child process and checks what a user sees: exit status and printed
// text. The helper forks, points the child at the fake agent through the SNMP_PORT environment
// variable, collects its output through a pipe and then reaps it. The tests take that result and,
// for the healthy case, also look at the packets and the query the agent recorded. Failure cases
// are table-driven, pairing one agent behaviour or argument list with the status and message
// expected for it.
struct ToolRun {
    // Stays -1 unless the child ended by a normal exit, so a crash or a failed pipe cannot pass
    // for a real exit code.
    int status = -1;
    std::string out;
};

// Runs dpiping with `args` and SNMP_PORT pointing at `agent`; stdout and stderr together.
ToolRun dpiping(const std::vector<std::string>& args, const FakeAgent* agent) {
    std::string path = DPIPING_PATH;
    int pipefd[2];
    if (pipe(pipefd) != 0) return {};
    pid_t pid = fork();
    if (pid == 0) {
        dup2(pipefd[1], 1);
        dup2(pipefd[1], 2);
        close(pipefd[0]);
        // With no agent the variable is removed, so a value inherited from the test's own
        // environment cannot leak into the child.
        if (agent)
            setenv("SNMP_PORT", std::to_string(agent->snmp_port()).c_str(), 1);
        else
            unsetenv("SNMP_PORT");
        std::vector<char*> argv = {path.data()};
        // execv wants writable char pointers while args is const. The copy is not resized after
        // its pointers are taken, so they stay valid.
        std::vector<std::string> copy = args;
        for (std::string& a : copy) argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(path.c_str(), argv.data());
        // Reached only when execv fails. _exit skips the exit handlers and stdio buffers inherited
        // from the test process, and 127 matches none of the statuses expected below.
        _exit(127);
    }
    // The parent must drop its write end, or the read loop would never see end of file.
    close(pipefd[1]);
    ToolRun r;
    char buf[4096];
    // Output is drained before waitpid; the other way round, a child that filled the pipe would
    // block while the parent waited for it.
    for (ssize_t n; (n = read(pipefd[0], buf, sizeof buf)) > 0;) r.out.append(buf, static_cast<std::size_t>(n));
    close(pipefd[0]);
    int st = 0;
    waitpid(pid, &st, 0);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

bool has(const std::string& out, const std::string& text) { return out.find(text) != std::string::npos; }

}  // namespace

TEST(Dpiping, HealthyAgentAnswersEveryStep) {
    FakeAgent agent;
    const ToolRun r = dpiping({"-c", "s3cret", "127.0.0.1"}, &agent);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(has(r.out, "DPI port is " + std::to_string(agent.dpi_port()))) << r.out;
    EXPECT_TRUE(has(r.out, "answer to OPEN: RESPONSE")) << r.out;
    EXPECT_TRUE(has(r.out, "answer to ARE_YOU_THERE: RESPONSE")) << r.out;
    EXPECT_TRUE(has(r.out, "CLOSE sent")) << r.out;
    EXPECT_FALSE(has(r.out, "s3cret")) << "the community is a password";

    // The agent saw OPEN with our own identity, then ARE_YOU_THERE, then CLOSE (which
    // nothing answers, so the agent may still be reading it when dpiping has ended).
    for (int i = 0; i < 1000 && agent.packets().size() < 3; ++i) usleep(10000);
    // The wait above ends after at most 1000 sleeps of 10 ms, about 10 seconds, so a missing CLOSE
    // fails the count below instead of hanging.
    const auto got = agent.packets();
    // ASSERT rather than EXPECT, because the following lines index the three packets.
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0][7], 8);
    EXPECT_NE(std::string(got[0].begin(), got[0].end()).find("dpiping diagnostic subAgent"), std::string::npos);
    EXPECT_EQ(got[1][7], 15);
    EXPECT_EQ(got[2][7], 9);
    // The community went out in the port query.
    const auto q = agent.last_query();
    EXPECT_NE(std::string(q.begin(), q.end()).find("s3cret"), std::string::npos);
}

TEST(Dpiping, FailingStepIsNamedInOutputAndStatus) {
    struct Case {
        const char* what;
        FakeAgent::Options agent;
        int status;
        const char* text;
    };
    const Case cases[] = {
        {"port query answered with NULL", {.reply = FakeAgent::Reply::Null}, 2, "port query failed"},
        {"no SNMP answer", {.reply = FakeAgent::Reply::Silent}, 2, "port query failed"},
        {"port that takes no connection", {.port = 1}, 3, "connect failed"},
        {"OPEN refused", {.open_error = 106}, 4, "error_code 106 (notAuthorized)"},
        {"ARE_YOU_THERE not answered", {.answer_ayt = false}, 5, "failed at ARE_YOU_THERE"},
        {"ARE_YOU_THERE answered with an error", {.ayt_error = 5}, 5, "error_code 5 (genErr)"},
        {"agent gone after OPEN", {.close_after_open = true}, 5, "ARE_YOU_THERE: no answer"},
    };
    for (const Case& c : cases) {
        // The cases share the same EXPECT lines, so the trace is what tells which one failed.
        SCOPED_TRACE(c.what);
        FakeAgent agent(c.agent);
        const ToolRun r = dpiping({"-t", "1", "127.0.0.1"}, &agent);
        EXPECT_EQ(r.status, c.status) << r.out;
        EXPECT_TRUE(has(r.out, c.text)) << r.out;
    }
}

TEST(Dpiping, UsageErrorsAndHelp) {
    const ToolRun help = dpiping({"--help"}, nullptr);
    EXPECT_EQ(help.status, 0);
    EXPECT_TRUE(has(help.out, "Usage: dpiping [-c COMMUNITY]")) << help.out;
    // The 93-character community in the table is one byte over the limit of 92 named in the
    // expected message.
    struct Case { std::vector<std::string> args; const char* text; };
    const Case cases[] = {
        {{}, "Usage:"},
        {{"-x", "host"}, "unknown option -x"},
        {{"-c"}, "-c needs a value"},
        {{"-t", "soon", "host"}, "wants a number"},
        {{"-c", std::string(93, 'c'), "host"}, "at most 92 bytes"},
        {{"a", "b"}, "one HOST only"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const ToolRun r = dpiping(c.args, nullptr);
        EXPECT_EQ(r.status, 1) << r.out;
        EXPECT_TRUE(has(r.out, c.text)) << r.out;
    }
}
