// launcher-setup: the package's own setup steps on Linux, the programs the
// launcher starts in place of the Windows setup programs. Each step does its
// work and records it in the registry file, where the launcher's checks read it.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "launcher/lnch_query.h"
#include "launcher/lnch_spawn.h"
#include "platform/os_error.h"
#include "platform/osversion.h"
#include "platform/registry.h"

namespace {

const char USAGE[] =
    "Usage: launcher-setup STEP\n"
    "  agent [KAVEL]   install the service layer (KAVEL INSTALL; default: the Kavel\n"
    "                  next to this program, else on PATH) and register it\n"
    "  admin           register the administration version (console and subagent)\n"
    "  local -fsetupt.ins | -fsetupf.ins\n"
    "                  register the local version, Typical or Full (Full adds the subagent)\n"
    "  system          record what this machine has: TCP/IP and an SNMP agent\n"
    "The registry file is $ZEL_REGISTRY, else /etc/zel/registry.reg.\n";

const char* HKLM = "HKEY_LOCAL_MACHINE\\";

// Keeps the trailing slash, so a file name can be appended directly: /opt/zel/launcher-setup gives
// "/opt/zel/". Returns "" when the link cannot be read.
std::string self_dir() {
    char buf[4096];
    // readlink writes no terminating null, so the string is built from the returned length.
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return "";
    std::string p(buf, static_cast<std::size_t>(n));
    return p.substr(0, p.rfind('/') + 1);
}

bool executable(const std::string& p) { return ::access(p.c_str(), X_OK) == 0; }

// The program's path as the shell would find it on PATH ("" when not found).
std::string on_path(const char* name) {
    const char* path = std::getenv("PATH");
    std::string all = path ? path : "/usr/bin:/bin";
    std::size_t start = 0;
    // For "/usr/bin:/bin" start goes 0, 9, 14 and the loop stops past the size of 13. The step of
    // end + 1 also ends the loop after the last entry, which has no colon.
    while (start <= all.size()) {
        std::size_t end = all.find(':', start);
        if (end == std::string::npos) end = all.size();
        std::string cand = all.substr(start, end - start) + "/" + name;
        // Empty entries, which a shell would take as the current directory, are skipped.
        if (end > start && executable(cand)) return cand;
        start = end + 1;
    }
    return "";
}

// Returns 1 so that a step can report and end in one statement, with the result as its exit code.
int fail(const std::string& what, int rc) {
    std::fprintf(stderr, "launcher-setup: %s: %s (%s)\n", what.c_str(), os_last_error().c_str(), os_status_name(rc));
    return 1;
}

// Takes a key path below HKEY_LOCAL_MACHINE. The result is an exit code, 0 for success, which lets
// callers chain calls with || and stop at the first failure.
int set_key(const std::string& key) {
    int rc = reg_create_key(HKLM + key);
    return rc == OS_OK ? 0 : fail(key, rc);
}

// Blocks until the program ends, polling every 10 ms. A program that cannot be started gives -1,
// so the caller's test for nonzero covers both a failed start and a failed run.
int run_and_wait(const std::string& cmd) {
    std::string error;
    pid_t pid = StartProgram(cmd, &error);
    if (pid == 0) {
        std::fprintf(stderr, "launcher-setup: %s\n", error.c_str());
        return -1;
    }
    while (ProgramRunning(pid)) ::usleep(10000);
    return ProgramExitStatus(pid);
}

// A path given by the user is used as it stands, with no search elsewhere. Without one, the copy
// beside this program wins over one on PATH.
int step_agent(const char* kavel_arg) {
    std::string kavel = kavel_arg ? kavel_arg : self_dir() + "Kavel";
    if (!kavel_arg && !executable(kavel)) kavel = on_path("Kavel");
    if (kavel.empty() || !executable(kavel)) {
        std::fprintf(stderr, "launcher-setup: Kavel not found (next to launcher-setup or on PATH)\n");
        return 1;
    }
    // Quoting keeps a path with spaces one word when StartProgram splits the command line. An exit
    // status of 0 is not enough by itself: the service key must exist too before the agent is
    // registered.
    if (run_and_wait(QuoteWord(kavel) + " INSTALL") != 0) return 1;
    // Kavel INSTALL creates its service key when it succeeds.
    if (reg_key_exists("HKEY_LOCAL_MACHINE\\System\\CurrentControlSet\\Services\\Kavel\\Parameters") != OS_OK) {
        std::fprintf(stderr, "launcher-setup: Kavel INSTALL did not install the service\n");
        return 1;
    }
    std::string dir = kavel.substr(0, kavel.rfind('/'));
    // The two platforms store different things: NT gets the directory in the value "Path", for
    // example /usr/sbin, while the other branch gets the full program path in the value "Kavel".
    // IsAgentMissing looks in the matching place.
    int rc = os_is_nt() ? reg_set_string(std::string(HKLM) + "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\Kavel",
                                         "Path", dir)
                        : reg_set_string(std::string(HKLM) + "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\RunServices",
                                         "Kavel", kavel);
    if (rc != OS_OK) return fail("agent registration", rc);
    std::printf("launcher-setup: agent %s registered\n", kavel.c_str());
    return 0;
}

// A part that is not found is left out without an error, and a key from an earlier run stays. The
// step fails only when a key cannot be written.
int step_system() {
    const bool nt = os_is_nt();
    struct stat st{};
    if (::stat("/proc/net/tcp", &st) == 0) {
        if (set_key(nt ? "SOFTWARE\\Microsoft\\Tcpip" : "Enum\\Network\\MSTCP")) return 1;
        std::printf("launcher-setup: TCP/IP recorded\n");
    }
    // snmpd is looked for only when dpiagent is not on PATH.
    std::string agent = on_path("dpiagent");
    if (agent.empty()) agent = on_path("snmpd");
    if (!agent.empty()) {
        if (set_key(nt ? "SOFTWARE\\Microsoft\\SNMP" : "System\\CurrentControlSet\\Services\\SNMP")) return 1;
        std::printf("launcher-setup: SNMP agent %s recorded\n", agent.c_str());
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2 || !std::strcmp(argv[1], "--help") || !std::strcmp(argv[1], "-h")) {
        std::fputs(USAGE, argc < 2 ? stderr : stdout);
        return argc < 2 ? 2 : 0;
    }
    std::string step = argv[1];
    // Each condition checks the argument count as well, so a known step with wrong arguments, such
    // as "system x", falls through to the usage text and exit code 2.
    if (step == "agent" && argc <= 3) return step_agent(argc == 3 ? argv[2] : nullptr);
    if (step == "system" && argc == 2) return step_system();
    // The || gives 0 only if both keys were written; when the first fails, the second is not
    // tried.
    if (step == "admin" && argc == 2) return set_key(ConsoleKey) || set_key("SOFTWARE\\Brenlo\\NRVAgent");
    if (step == "local" && argc == 3 && !std::strcmp(argv[2], "-fsetupt.ins")) return set_key(ConsoleKey);
    if (step == "local" && argc == 3 && !std::strcmp(argv[2], "-fsetupf.ins"))
        return set_key(ConsoleKey) || set_key("SOFTWARE\\Brenlo\\NRVAgent");
    std::fputs(USAGE, stderr);
    return 2;
}
