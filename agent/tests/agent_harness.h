// Process harness of the dpiagent tests: a private directory per test, dpiagent
// and test subagents started there on free loopback ports, and net-snmp's tools
// run against them with no system configuration.
#pragma once

#include <string>
#include <vector>

#include <sys/types.h>

namespace agenttest {

// A fresh directory, removed with its contents.
struct temp_dir {
    std::string path;
    temp_dir();
    ~temp_dir();
    std::string file(const std::string& name) const { return path + "/" + name; }
    void write(const std::string& name, const std::string& text) const;
};

// A free UDP (or TCP) port on 127.0.0.1 at the time of asking.
int free_port(bool tcp = false);

std::string read_file(const std::string& path);
// Waits until `path` contains `text` (up to `seconds`).
bool wait_for_text(const std::string& path, const std::string& text, double seconds = 20);
int count_of(const std::string& hay, const std::string& needle);
// Resident memory of a process in KiB (VmRSS), -1 when it cannot be read.
long rss_kib(pid_t pid);

// A child process with its output (stdout and stderr) in a file.
struct process {
    pid_t pid = -1;
    std::string log;
    process() = default;
    process(const process&) = delete;
    process& operator=(const process&) = delete;
    process(process&& o) noexcept : pid(o.pid), log(std::move(o.log)) { o.pid = -1; }
    ~process() { kill_hard(); }
    bool start(const std::vector<std::string>& argv, const std::vector<std::string>& env,
               const std::string& log_path);
    std::string output() const { return read_file(log); }
    // SIGTERM, then waits; the exit status or 128 + signal; -1 on time-out (then killed).
    int stop(int sig = 15, double seconds = 20);
    void kill_hard();
    bool running() const;
};

// Result of a tool run.
struct run_result {
    int status = -1;
    std::string out;   // stdout and stderr
};
run_result run_tool(const std::vector<std::string>& argv, const std::string& dir, double seconds = 60);
// Walks `oid` at udp:127.0.0.1:PORT with net-snmp's `tool` (snmpwalk, or snmpbulkwalk
// with 25 repetitions), v2c community public, numeric names, one try of `timeout_s`.
run_result snmp_walk(const std::string& tool, int port, const std::string& oid, const std::string& dir,
                     int timeout_s, double limit_s);
// The var-bind lines of a walk's output (numeric names); the end-of-view line that a walk
// prints when nothing follows the table does not count.
int walk_objects(const std::string& out);

std::string bin(const std::string& name);   // a program of this build

// One dpiagent on free ports in its own directory.
struct agent {
    temp_dir dir;
    process proc;
    int snmp_port = 0;
    int dpi_port = 0;
    // `config` is written to agent.conf unless empty (then no -c at all).
    bool start(const std::string& config, const std::vector<std::string>& extra = {});
    std::string log() const { return proc.output(); }
    // A net-snmp tool against this agent: options, the agent's address, OIDs.
    run_result snmp(const std::string& tool, const std::vector<std::string>& opts,
                    const std::vector<std::string>& oids, double seconds = 60) const;
    std::string target() const;
    // A test subagent (dpitestsub) with `args`; waits for it to be registered.
    bool subagent(process& p, const std::vector<std::string>& args, const std::string& name);
};

}  // namespace agenttest
