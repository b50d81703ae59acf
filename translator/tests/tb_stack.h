// What Torbin's process tests share: a DMI directory with the example MIF
// files and examples/torbin.map, a real Kavel on it, the dmi tool, and Torbin
// itself pointed at a DPI agent on loopback. Everything runs in the test's
// private network namespace (kavel_harness), with loopback brought up.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "kavel/tests/kavel_harness.h"
#include "translator/tests/tb_peer.h"

namespace tbtest {

namespace fs = std::filesystem;
using kavel_harness::slurp;

inline std::string source_dir() {
    const char* s = std::getenv("ZEL_SOURCE_DIR");
    return s ? s : "../..";
}
inline std::string bin_dir() {
    const char* s = std::getenv("ZEL_BIN_DIR");
    return s ? s : "../bin";
}

// One "second" of Torbin's fixed waits in the tests, in milliseconds.
inline constexpr int SECOND_MS = 20;

struct run_result {
    int rc = -1;
    std::string out, err;
};

class Stack {
public:
    // The MIF files copied into MIFS before Kavel starts.
    explicit Stack(std::vector<std::string> mifs = {"software.mif", "printer.mif", "disks.mif", "netcard.mif"}) {
        ok = kavel_harness::make_kavel_dir("/tmp/zel-torbin-", false, dir) && loopback_up();
        if (!ok) return;
        for (const auto& m : mifs) fs::copy_file(source_dir() + "/examples/mifs/" + m, dir.dmi / "MIFS" / m);
        fs::create_directories(dir.dmi / "agent");
        fs::copy_file(source_dir() + "/examples/torbin.map", dir.dmi / "agent" / "torbin.map");
    }
    ~Stack() {
        for (pid_t p : running) {
            kill(p, SIGKILL);
            waitpid(p, nullptr, 0);
        }
        std::error_code ec;
        fs::remove_all(dir.root, ec);
    }

    pid_t spawn(const std::string& program, const std::vector<std::string>& args, const std::string& tag,
                const std::vector<std::string>& extra_env = {}) {
        std::vector<std::string> argv{program};
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<std::string> env = dir.env;
        env.insert(env.end(), extra_env.begin(), extra_env.end());
        kavel_harness::spawn_streams io{(dir.root / (tag + ".out")).string(), (dir.root / (tag + ".err")).string()};
        io.null_stdin = true;
        io.append = true;
        pid_t pid = -1;
        if (kavel_harness::spawn_in(argv, env, io, pid) != 0) return -1;
        running.push_back(pid);
        return pid;
    }
    int wait_exit(pid_t pid, int seconds = 60) {
        int status = 0;
        if (!kavel_harness::wait_for_exit(pid, seconds, status)) return -1000;
        std::erase(running, pid);
        return kavel_harness::exit_code(status);
    }
    int stop(pid_t& pid, int sig = SIGTERM) {
        if (pid <= 0) return -1;
        kill(pid, sig);
        int rc = wait_exit(pid, 30);
        if (rc == -1000) {
            kill(pid, SIGKILL);
            rc = wait_exit(pid, 10);
        }
        pid = -1;
        return rc;
    }

    // Kavel in the foreground; true once the dmi tool lists components.
    bool start_kavel() {
        kavel = spawn(bin_dir() + "/Kavel", {"DEBUG"}, "kavel");
        return kavel > 0 && kavel_harness::eventually([&] { return dmi({"components"}).rc == 0; }, 60);
    }

    run_result dmi(const std::vector<std::string>& args) {
        static int n = 0;
        const std::string tag = "dmi" + std::to_string(n++);
        run_result r;
        pid_t pid = spawn(bin_dir() + "/dmi", args, tag);
        if (pid < 0) return r;
        r.rc = wait_exit(pid, 120);
        r.out = slurp(dir.root / (tag + ".out"));
        r.err = slurp(dir.root / (tag + ".err"));
        return r;
    }

    // The id of the component of that name (dmi components), 0 when none.
    std::uint32_t component_id(const std::string& name) {
        run_result r = dmi({"components"});
        std::istringstream in(r.out);
        std::string line;
        while (std::getline(in, line)) {
            if (line.find(name) == std::string::npos) continue;
            return static_cast<std::uint32_t>(std::strtoul(line.c_str(), nullptr, 10));
        }
        return 0;
    }

    // Torbin against an agent whose SNMP port query answers on `snmp_port`.
    pid_t start_torbin(std::uint16_t snmp_port, const std::string& tag = "torbin",
                       std::vector<std::string> args = {}) {
        return spawn(bin_dir() + "/Torbin", args, tag,
                     {"SNMP_PORT=" + std::to_string(snmp_port), "TORBIN_AGENT_HOST=127.0.0.1",
                      "TORBIN_TEST_SECOND_MS=" + std::to_string(SECOND_MS)});
    }

    std::string output(const std::string& tag) { return slurp(dir.root / (tag + ".out")); }

    bool ok = false;
    kavel_harness::kavel_dir dir;
    pid_t kavel = -1;
    std::vector<pid_t> running;
};

// The subtrees of examples/torbin.map that Torbin registers, own subtree first.
inline std::vector<std::string> example_subtrees() {
    return {"1.3.6.1.4.1.38451.5.11.1.1.", "1.3.6.1.4.1.38451.5.11.2.", "1.3.6.1.4.1.38451.5.11.3.",
            "1.3.6.1.4.1.38451.5.11.4.", "1.3.6.1.4.1.38451.5.11.5."};
}

}  // namespace tbtest
