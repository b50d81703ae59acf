/*
 * Runs programs as child processes and learns how they are doing from the files their output goes
 * to, polling against deadlines. An agent starts on a UDP port picked by the kernel, and the TCP
 * port it opens for subagents is read back out of its log, so agent::start has to succeed before
 * the other agent methods are of use. Tools and subagents go through process::start as well. A
 * reaped child is marked by pid -1, which leaves the destructor of process nothing to kill.
 */
#include "agent/tests/agent_harness.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace agenttest {

namespace {
// The steady clock does not jump when the system time is set, so a deadline of now() + seconds
// keeps its length.
double now() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}
}  // namespace

temp_dir::temp_dir() {
    const char* base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/zel-agent-XXXXXX";
    // mkdtemp writes the chosen name over the X's in place. If it fails, path stays empty and the
    // destructor deletes nothing.
    if (::mkdtemp(tmpl.data())) path = tmpl;
}

temp_dir::~temp_dir() {
    std::error_code ec;
    // The error_code overload does not throw on a failed removal; an exception leaving a
    // destructor would end the test program.
    if (!path.empty()) std::filesystem::remove_all(path, ec);
}

void temp_dir::write(const std::string& name, const std::string& text) const {
    std::ofstream(file(name)) << text;
}

int free_port(bool tcp) {
    const int fd = ::socket(AF_INET, tcp ? SOCK_STREAM : SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    int port = -1;
    // The address holds port 0, so bind lets the kernel choose and getsockname tells which port it
    // was. After the close another program may take it, hence the retries in agent::start.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    ::close(fd);
    return port;
}

std::string read_file(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

bool wait_for_text(const std::string& path, const std::string& text, double seconds) {
    const double end = now() + seconds;
    while (now() < end) {
        // The whole file is read again on each pass, so text written before the call counts too.
        if (read_file(path).find(text) != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

int count_of(const std::string& hay, const std::string& needle) {
    int n = 0;
    // Searching on from at + 1 counts overlapping matches: "aa" is found twice in "aaa".
    for (std::size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1)) ++n;
    return n;
}

bool process::start(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                    const std::string& log_path) {
    log = log_path;
    // A true result only says that the fork worked; a program that cannot be executed ends with
    // status 127.
    pid = ::fork();
    if (pid < 0) return false;
    if (pid == 0) {
        // Output is appended to an existing file, so old text would satisfy a later search unless
        // the name is new or the file was removed.
        const int fd = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        ::dup2(fd, 1);
        ::dup2(fd, 2);
        const int null = ::open("/dev/null", O_RDONLY);
        ::dup2(null, 0);
        for (const std::string& e : env) ::putenv(const_cast<char*>(e.c_str()));
        std::vector<char*> args;
        for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    return true;
}

bool process::running() const {
    if (pid <= 0) return false;
    int st = 0;
    return ::waitpid(pid, &st, WNOHANG) == 0;
}

// Signal 0 delivers nothing, so stop(0, s) just waits for the program to end. A child ended by
// signal 15 gives 128 + 15 = 143.
int process::stop(int sig, double seconds) {
    if (pid <= 0) return -1;
    ::kill(pid, sig);
    const double end = now() + seconds;
    int st = 0;
    while (now() < end) {
        const pid_t r = ::waitpid(pid, &st, WNOHANG);
        if (r == pid) {
            pid = -1;
            if (WIFEXITED(st)) return WEXITSTATUS(st);
            return 128 + WTERMSIG(st);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill_hard();
    return -1;
}

void process::kill_hard() {
    if (pid <= 0) return;
    ::kill(pid, SIGKILL);
    int st = 0;
    ::waitpid(pid, &st, 0);
    pid = -1;
}

run_result run_tool(const std::vector<std::string>& argv, const std::string& dir, double seconds) {
    static int serial = 0;
    // The serial number gives each run its own file, so the output of an earlier tool is not read
    // as part of this one.
    const std::string out = dir + "/tool-" + std::to_string(++serial) + ".out";
    process p;
    const std::vector<std::string> env = {"SNMPCONFPATH=" + dir, "SNMP_PERSISTENT_DIR=" + dir + "/client",
                                          "MIBS=", "MIBDIRS=" + dir};
    run_result r;
    // The tools announce the state directories they create: have them in place.
    std::error_code ec;
    std::filesystem::create_directories(dir + "/client/cert_indexes", ec);
    if (!p.start(argv, env, out)) return r;
    const double end = now() + seconds;
    int st = 0;
    while (now() < end) {
        if (::waitpid(p.pid, &st, WNOHANG) == p.pid) {
            p.pid = -1;
            r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // After a time-out status is still -1 and out holds what was printed so far; the destructor of
    // p then kills the tool.
    r.out = read_file(out);
    return r;
}

std::string bin(const std::string& name) {
    const char* d = std::getenv("ZEL_BIN_DIR");
    return std::string(d ? d : ".") + "/" + name;
}

bool agent::start(const std::string& config, const std::vector<std::string>& extra) {
    for (int attempt = 0; attempt < 5; ++attempt) {
        snmp_port = free_port();
        std::vector<std::string> argv = {bin("dpiagent"), "--state-dir", dir.file("state"), "-d", "1"};
        if (!config.empty()) {
            dir.write("agent.conf", config);
            argv.insert(argv.end(), {"-c", dir.file("agent.conf")});
        }
        argv.insert(argv.end(), extra.begin(), extra.end());
        const std::string log_path = dir.file("agent-" + std::to_string(attempt) + ".log");
        if (!proc.start(argv, {"SNMP_PORT=" + std::to_string(snmp_port)}, log_path)) return false;
        const double end = now() + 20;
        while (now() < end && proc.running()) {
            const std::string text = proc.output();
            const std::size_t at = text.find("DPI on TCP port ");
            // The newline must be there too, or a half-written line could yield a port cut short.
            // The searched text is 16 characters long, which is where the number begins.
            if (at != std::string::npos && text.find('\n', at) != std::string::npos) {
                dpi_port = std::atoi(text.c_str() + at + 16);
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        proc.kill_hard();   // the port was taken meanwhile, or it did not start: again
    }
    return false;
}

std::string agent::target() const { return "udp:127.0.0.1:" + std::to_string(snmp_port); }

run_result agent::snmp(const std::string& tool, const std::vector<std::string>& opts,
                       const std::vector<std::string>& oids, double seconds) const {
    // The options in opts follow these defaults, so a test's own -t or -r replaces them.
    std::vector<std::string> argv = {"/usr/bin/" + tool, "-On", "-t", "3", "-r", "1"};
    argv.insert(argv.end(), opts.begin(), opts.end());
    argv.push_back(target());
    argv.insert(argv.end(), oids.begin(), oids.end());
    return run_tool(argv, dir.path, seconds);
}

bool agent::subagent(process& p, const std::vector<std::string>& args, const std::string& name) {
    std::vector<std::string> argv = {bin("dpitestsub")};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back("127.0.0.1");
    // The name must be new for this agent: a READY left in an old log would end the wait at once.
    const std::string log_path = dir.file(name + ".log");
    if (!p.start(argv, {"SNMP_PORT=" + std::to_string(snmp_port)}, log_path)) return false;
    // The agent hands the registration to its engine before it answers the next
    // packet, so READY means the subtree is served.
    return wait_for_text(log_path, "READY\n");
}

run_result snmp_walk(const std::string& tool, int port, const std::string& oid, const std::string& dir,
                     int timeout_s, double limit_s) {
    std::vector<std::string> argv = {"/usr/bin/" + tool, "-On", "-v2c", "-c", "public",
                                     "-t", std::to_string(timeout_s), "-r", "0"};
    if (tool == "snmpbulkwalk") argv.push_back("-Cr25");
    argv.push_back("udp:127.0.0.1:" + std::to_string(port));
    argv.push_back(oid);
    return run_tool(argv, dir, limit_s);
}

int walk_objects(const std::string& out) {
    int n = 0;
    for (std::size_t at = 0; at < out.size();) {
        const std::size_t end = out.find('\n', at);
        const std::size_t stop = end == std::string::npos ? out.size() : end;
        const bool end_of_view = out.substr(at, stop - at).find("No more variables left") != std::string::npos;
        // Only lines that begin with a numeric name count, so further lines of a multi-line value
        // are skipped. The end-of-view line begins with a name as well and needs its own check.
        n += out.compare(at, 3, ".1.") == 0 && !end_of_view;
        at = stop == out.size() ? out.size() : stop + 1;
    }
    return n;
}

long rss_kib(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    return -1;
}

}  // namespace agenttest
