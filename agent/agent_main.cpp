// dpiagent: an SNMP agent on net-snmp's agent engine that serves the subtrees of
// DPI 2.0 subagents (RFC 1592), as a master agent of its own or as an AgentX
// subagent of a running snmpd.
#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>
#include <net-snmp/agent/net-snmp-agent-includes.h>
#include <net-snmp/library/large_fd_set.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "agent/agent_settings.h"
#include "agent/dpi_master.h"
#include "agent/dpi_shm.h"
#include "platform/service.h"

// snmpd's own modules for the standard groups (libnetsnmpmibs).
extern "C" {
// These are declared by hand and have to match the C linkage and names in libnetsnmpmibs. They are
// called in run() only when the agent is its own master.
void init_system_mib(void);
void init_sysORTable(void);
void init_snmp_mib(void);
void init_snmpEngine(void);
void init_snmpMPDStats(void);
void init_usmStats(void);
}

namespace dpiagent {
namespace {

constexpr const char* DEFAULT_COMMUNITY_LINE = "rocommunity public 127.0.0.1";
// netsnmp_register_scalar() appends the instance 0, so a manager or subagent asks for
// 1.3.6.1.4.1.2.2.1.1.1.0.
const oid DPI_PORT_FOR_TCP[] = {1, 3, 6, 1, 4, 1, 2, 2, 1, 1, 1};

// Both flags are written in the signal handler and polled by serve(), hence the type that is read
// and written in one piece.
volatile sig_atomic_t g_stop = 0;
volatile sig_atomic_t g_reload = 0;
// Pipe from the signal handler to serve(): index 0 sits in the select set, index 1 is written by
// on_signal(). Without it, a signal landing after the flags were tested but before select() would
// go unnoticed until some other event.
int g_wake[2] = {-1, -1};

// Does only what is permitted in a signal handler: set a flag and write one byte. The result of
// the write is ignored because a full pipe already wakes the loop.
void on_signal(int sig) {
    if (sig == SIGHUP) g_reload = 1;
    else g_stop = 1;
    // The handler may interrupt code between a failed call and its look at errno, so write() must
    // not leave a trace there.
    const int saved = errno;
    const char b = 1;
    (void)!::write(g_wake[1], &b, 1);
    errno = saved;
}

void usage(FILE* out) {
    std::fprintf(out,
        "Usage: dpiagent [OPTIONS]\n"
        "       dpiagent INSTALL [OPTIONS] | REMOVE\n"
        "SNMP agent that serves the subtrees of DPI 2.0 subagents (RFC 1592).\n"
        "\n"
        "  -c FILE[,FILE]      configuration in snmpd.conf syntax (default %s;\n"
        "                      without any, read-only community public on loopback)\n"
        "  -p TRANSPORTS       SNMP listening addresses, net-snmp syntax\n"
        "                      (default udp:127.0.0.1:$SNMP_PORT, else port 161)\n"
        "  --dpi-port PORT     DPI TCP port (0 = any free port; default from the file, else 0)\n"
        "  --dpi-address ADDR  DPI listener address (default 127.0.0.1)\n"
        "  -shm                also serve DPI subagents on shared-memory queue 1\n"
        "  --agentx [SOCKET]   serve through a running snmpd as its AgentX subagent\n"
        "  --state-dir DIR     persistent engine state (default %s)\n"
        "  -d LEVEL            log detail: 0 notices (default), 1 information, 2 debug,\n"
        "                      3 debug with the engine's own trace\n"
        "  --syslog            log to syslog (daemon) instead of standard error\n"
        "  -h, --help          this text\n"
        "  -V, --version       the version\n"
        "\n"
        "  INSTALL             write the systemd unit dpiagent.service ($ZEL_UNIT_DIR)\n"
        "                      that runs dpiagent with the options that follow\n"
        "  REMOVE              delete the unit\n"
        "\n"
        "Signals: SIGTERM/SIGINT stop (subagents get CLOSE first), SIGHUP rereads the\n"
        "configuration.\n",
        DEFAULT_CONFIG, DEFAULT_STATE_DIR);
}

// Appends to `out` without clearing it, so several -c options add up. Empty items vanish: "a,,b"
// gives a and b.
void split_list(const std::string& s, std::vector<std::string>& out) {
    std::stringstream ss(s);
    for (std::string item; std::getline(ss, item, ',');)
        if (!item.empty()) out.push_back(item);
}

// Accepts a decimal number only if the whole text is consumed and it lies in lo..hi; "161x" fails
// because `end` stops at the x. `out` stays untouched on failure, so the caller's default
// survives.
bool to_int(const char* s, long lo, long hi, int& out) {
    char* end = nullptr;
    errno = 0;
    const long v = std::strtol(s, &end, 10);
    if (!*s || errno || *end || v < lo || v > hi) return false;
    out = static_cast<int>(v);
    return true;
}

enum class command { run, install, remove, help, bad };

// Fills `s` from the command line and records in `unit_args` each argument it consumes, values
// included, so that INSTALL can put the same options into the unit. INSTALL and REMOVE count only
// as the first argument, and REMOVE takes nothing after it.
command parse_args(int argc, char** argv, agent_settings& s, std::vector<std::string>& unit_args) {
    command cmd = command::run;
    int i = 1;
    if (argc > 1 && std::strcmp(argv[1], "INSTALL") == 0) cmd = command::install, i = 2;
    else if (argc > 1 && std::strcmp(argv[1], "REMOVE") == 0) return argc == 2 ? command::remove : command::bad;
    for (; i < argc; ++i) {
        const std::string a = argv[i];
        unit_args.push_back(a);
        // Takes the argument behind the current option and advances `i`, so the loop does not read
        // the value as an option of its own. Null means the command line ended.
        const auto value = [&]() -> const char* {
            if (i + 1 >= argc) return nullptr;
            unit_args.push_back(argv[i + 1]);
            return argv[++i];
        };
        // Parsing is left to right: help wins over whatever follows it, but a bad argument before
        // it has already ended the parse.
        if (a == "-h" || a == "--help") return command::help;
        if (a == "-c") {
            const char* v = value();
            if (!v) return command::bad;
            split_list(v, s.config_files);
            // Set even when the list turns out empty, so -c "" switches off the default file as
            // well.
            s.config_given = true;
        } else if (a == "-p") {
            const char* v = value();
            if (!v || !*v) return command::bad;
            s.transports = v;
        } else if (a == "-d") {
            const char* v = value();
            // Levels 4 to 9 are accepted and act like 3, see setup_logging().
            if (!v || !to_int(v, 0, 9, s.debug_level)) return command::bad;
        } else if (a == "-shm") {
            s.shm = true;
        } else if (a == "--syslog") {
            s.syslog = true;
        } else if (a == "--agentx") {
            s.agentx = true;
            // The socket is optional: a following word is taken as its path unless it starts with
            // a dash, so "--agentx -shm" leaves the engine's default socket in place.
            if (i + 1 < argc && argv[i + 1][0] != '-') s.agentx_socket = value();
        } else if (a == "--dpi-port") {
            const char* v = value();
            if (!v || !to_int(v, 0, 65535, s.dpi_port)) return command::bad;
        } else if (a == "--dpi-address") {
            const char* v = value();
            if (!v || !*v) return command::bad;
            s.dpi_address = v;
        } else if (a == "--state-dir") {
            const char* v = value();
            if (!v || !*v) return command::bad;
            s.state_dir = v;
        } else {
            std::fprintf(stderr, "dpiagent: unknown argument \"%s\"\n", a.c_str());
            return command::bad;
        }
    }
    return cmd;
}

// readlink() adds no terminating null, so the string is built from the returned length. A failure
// gives an empty string.
std::string self_exe() {
    char buf[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

// Receives arguments that parse_args() has already accepted, so an unknown option or a number out
// of range is reported at INSTALL and not at the first start of the unit.
int do_install(const std::vector<std::string>& args) {
    svc_unit u;
    u.name = APP_NAME;
    u.description = "ZEL DPI SNMP agent";
    u.exec_path = self_exe();
    u.args = args;
    const int rc = svc_install(u);
    if (rc != 0) {
        std::printf("dpiagent: cannot write %s (error %d)\n", svc_unit_path(APP_NAME).c_str(), rc);
        return 1;
    }
    std::printf("dpiagent: unit %s written\n", svc_unit_path(APP_NAME).c_str());
    return 0;
}

int do_remove() {
    const int rc = svc_remove(APP_NAME);
    if (rc != 0) {
        std::printf("dpiagent: cannot remove %s (error %d)\n", svc_unit_path(APP_NAME).c_str(), rc);
        return 1;
    }
    std::printf("dpiagent: unit %s removed\n", svc_unit_path(APP_NAME).c_str());
    return 0;
}

// Whether any of the files grants SNMP access; without one the agent adds the
// read-only loopback community.
bool grants_access(const std::vector<std::string>& files) {
    // Compared without regard to case against the first word of each line, so "#rocommunity
    // public" does not count. A file that cannot be opened contributes no lines and thus grants
    // nothing.
    static const char* const TOKENS[] = {"rocommunity", "rwcommunity", "rocommunity6", "rwcommunity6",
                                         "rouser", "rwuser", "com2sec", "com2sec6", "access",
                                         "authcommunity"};
    for (const std::string& f : files) {
        std::ifstream in(f);
        for (std::string line; std::getline(in, line);) {
            std::istringstream ls(line);
            std::string word;
            ls >> word;
            for (const char* t : TOKENS)
                if (strcasecmp(word.c_str(), t) == 0) return true;
        }
    }
    return false;
}

// Must run before the engine reads its configuration, since the remembered line is processed along
// with the files: run() calls it ahead of init_snmp(), serve() ahead of update_config(). The files
// are scanned anew each time, so once a community has been added to them, a reload no longer
// supplies the default one.
void remember_defaults(const std::vector<std::string>& files) {
    if (grants_access(files)) return;
    static char line[] = "rocommunity public 127.0.0.1";
    netsnmp_config_remember(line);   // the engine frees what it processed; give it a copy
    snmp_log(LOG_NOTICE, "no access configured: read-only community \"public\" from loopback only (%s)\n",
             DEFAULT_COMMUNITY_LINE);
}

// Looks at the text alone and resolves nothing. "udp:161" carries none of the marks and is
// therefore reported as open, which fits, as it listens on all interfaces.
bool loopback_transport(const std::string& t) {
    return t.find("127.") != std::string::npos || t.find("[::1]") != std::string::npos ||
           t.find("localhost") != std::string::npos || t.rfind("unix:", 0) == 0 || t[0] == '/';
}

// Reads the engine's port setting and not the command line, so it judges the list that
// init_master_agent() was given. It only warns; the listener stays open.
void warn_open_transports() {
    const char* ports = netsnmp_ds_get_string(NETSNMP_DS_APPLICATION_ID, NETSNMP_DS_AGENT_PORTS);
    std::vector<std::string> list;
    if (ports) split_list(ports, list);
    for (const std::string& t : list)
        if (!loopback_transport(t))
            snmp_log(LOG_WARNING, "SNMP listener %s is reachable from other hosts\n", t.c_str());
}

// Asks dpi_master_port() on each query, so with port 0 the manager learns the port really in use.
int dpi_port_handler(netsnmp_mib_handler*, netsnmp_handler_registration*,
                     netsnmp_agent_request_info* reqinfo, netsnmp_request_info* requests) {
    if (reqinfo->mode != MODE_GET) return SNMP_ERR_NOERROR;
    for (netsnmp_request_info* r = requests; r; r = r->next)
        snmp_set_var_typed_integer(r->requestvb, ASN_INTEGER, dpi_master_port());
    return SNMP_ERR_NOERROR;
}

bool register_local_objects() {
    netsnmp_handler_registration* reg = netsnmp_create_handler_registration(
        "dpiPortForTCP", dpi_port_handler, DPI_PORT_FOR_TCP, OID_LENGTH(DPI_PORT_FOR_TCP),
        HANDLER_CAN_RONLY);
    return reg && netsnmp_register_scalar(reg) == MIB_REGISTERED_OK;
}

// Called first in run(), because isolate() already reports its errors through snmp_log(). Level 0
// maps to notices, 1 to information, 2 and up to debug; from 3 on the engine's trace is added.
void setup_logging(const agent_settings& s) {
    const int level = s.debug_level >= 2 ? LOG_DEBUG : s.debug_level == 1 ? LOG_INFO : LOG_NOTICE;
    if (s.syslog) {
        // What snmpd's -Ls does: a syslog handler with our ident and facility daemon.
        if (netsnmp_log_handler* h = netsnmp_register_loghandler(NETSNMP_LOGHANDLER_SYSLOG, level)) {
            h->token = strdup(APP_NAME);
            h->magic = reinterpret_cast<void*>(static_cast<std::intptr_t>(LOG_DAEMON));
        }
        snmp_enable_syslog_ident(APP_NAME, LOG_DAEMON);
    } else {
        netsnmp_register_loghandler(NETSNMP_LOGHANDLER_STDERR, level);
    }
    if (s.debug_level >= 3) snmp_set_do_debugging(1);
}

// The engine's files: the configuration, the persistent state, and nothing of
// the system's unless named.
bool isolate(agent_settings& s) {
    // A missing default file is no error, whereas a file named with -c must exist. A default file
    // that exists but is unreadable stops the start in the loop below.
    if (!s.config_given && ::access(DEFAULT_CONFIG, F_OK) == 0) s.config_files.push_back(DEFAULT_CONFIG);
    for (std::string& f : s.config_files) {
        if (::access(f.c_str(), R_OK) != 0) {
            snmp_log(LOG_ERR, "cannot read configuration %s: %s\n", f.c_str(), std::strerror(errno));
            return false;
        }
        // The paths are used again on each SIGHUP, so they are made independent of the working
        // directory.
        f = std::filesystem::absolute(f).string();
    }
    std::error_code ec;
    const std::filesystem::path state = std::filesystem::absolute(s.state_dir, ec);
    std::filesystem::create_directories(state, ec);
    if (ec || !std::filesystem::is_directory(state)) {
        snmp_log(LOG_ERR, "cannot use state directory %s\n", s.state_dir.c_str());
        return false;
    }
    s.state_dir = state.string();
    // The engine names its state file after the application and rewrites it itself, so a
    // configuration in the same place would get mixed up with saved state. The check below
    // compares the files and not their names, which also catches a link. On a first start the
    // state file does not exist and nothing matches.
    const std::string persistent = s.state_dir + "/" + APP_NAME + ".conf";
    for (const std::string& f : s.config_files)
        if (std::filesystem::equivalent(f, persistent, ec)) {
            snmp_log(LOG_ERR, "%s is where the engine keeps its state: use another configuration file name\n",
                     f.c_str());
            return false;
        }
    std::string files;
    for (const std::string& f : s.config_files) files += (files.empty() ? "" : ",") + f;
    // With the standard search switched off, the engine would not find its own state file, so it
    // is added explicitly, and last. A typical result is
    // "/etc/zel/dpiagent.conf,/var/lib/zel/dpiagent/dpiagent.conf".
    if (::access(persistent.c_str(), R_OK) == 0) files += (files.empty() ? "" : ",") + persistent;

    // An empty MIBS makes the library load no MIB modules. It is read from the environment during
    // init_snmp(), so it has to be set by then.
    setenv("MIBS", "", 1);
    setenv("MIBDIRS", s.state_dir.c_str(), 1);
    // Turns off the search for the standard configuration files; the list in OPTIONALCONFIG is
    // still read.
    netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DONT_READ_CONFIGS, 1);
    netsnmp_ds_set_string(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_OPTIONALCONFIG, files.c_str());
    netsnmp_ds_set_string(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_PERSISTENT_DIR, s.state_dir.c_str());
    netsnmp_ds_set_string(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_CONFIGURATION_DIR, s.state_dir.c_str());
    netsnmp_ds_set_boolean(NETSNMP_DS_APPLICATION_ID, NETSNMP_DS_AGENT_DONT_LOG_TCPWRAPPERS_CONNECTS, 1);
    // The leading minus excludes the module. The entry has to be in the list before init_agent()
    // starts the modules.
    static char no_smux[] = "-smux";
    add_to_init_list(no_smux);
    return true;
}

std::string default_transport() {
    std::string port = "161";
    if (const char* env = std::getenv("SNMP_PORT"); env && *env) {
        int v = 0;
        if (to_int(env, 1, 65535, v)) port = std::to_string(v);
        else snmp_log(LOG_WARNING, "SNMP_PORT \"%s\" is no port number; using 161\n", env);
    }
    return "udp:127.0.0.1:" + port;
}

// The agent's single event loop. Each pass handles a pending reload, gathers the descriptors of
// engine, DPI master, shared memory and wake pipe, waits, serves what is ready, and then runs
// alarms and follow-up work. g_stop is tested only between passes, so a pass that has begun is
// completed.
void serve(const agent_settings& s) {
    netsnmp_large_fd_set readable, writable;
    netsnmp_large_fd_set_init(&readable, FD_SETSIZE);
    netsnmp_large_fd_set_init(&writable, FD_SETSIZE);
    while (!g_stop) {
        if (g_reload) {
            // Cleared before the work starts: a SIGHUP that arrives while the files are being read
            // sets it again and causes another reload.
            g_reload = 0;
            svc_notify("RELOADING=1");
            snmp_log(LOG_NOTICE, "SIGHUP: reading the configuration again\n");
            // The order matters: the default community is queued first, update_config() then
            // refills dpi_file(), and only after that is the DPI master told to reconfigure.
            remember_defaults(s.config_files);
            update_config();
            dpi_master_reconfigure();
            svc_notify("READY=1");
        }
        // snmp_select_info2() lowers the timeout to the next retransmission or alarm, or sets
        // `block` when there is neither. In that case select() gets no timeout and sleeps until a
        // descriptor, possibly the wake pipe, becomes ready.
        int numfds = 0, block = 0;
        timeval tv{INT_MAX, 0};
        NETSNMP_LARGE_FD_ZERO(&readable);
        NETSNMP_LARGE_FD_ZERO(&writable);
        snmp_select_info2(&numfds, &readable, &tv, &block);
        dpi_master_fds(numfds, &readable, &writable);
        dpi_shm_fds(numfds, &readable);
        NETSNMP_LARGE_FD_SET(g_wake[0], &readable);
        // select() needs the highest descriptor plus one over all contributors, so each of them
        // may only raise numfds.
        numfds = std::max(numfds, g_wake[0] + 1);
        const int n = netsnmp_large_fd_set_select(numfds, &readable, &writable, nullptr,
                                                  block ? nullptr : &tv);
        if (n == 0) {
            // Expired SNMP requests are resent or given up here; this is needed only when the wait
            // ran out.
            snmp_timeout();
        } else if (n > 0) {
            if (NETSNMP_LARGE_FD_ISSET(g_wake[0], &readable)) {
                char b[64];
                // Empties the pipe, so several signals collapse into one wake-up. The loop ends
                // because the read end is non-blocking; on a blocking pipe it would hang here.
                while (::read(g_wake[0], b, sizeof b) > 0) {}
                NETSNMP_LARGE_FD_CLR(g_wake[0], &readable);
            }
            dpi_master_serve(&readable, &writable);
            dpi_shm_serve(&readable);
            // Anything but an interrupted wait ends the loop, and run() proceeds to the orderly
            // shutdown.
            snmp_read2(&readable);
        } else if (errno != EINTR) {
            snmp_log(LOG_ERR, "select: %s\n", std::strerror(errno));
            break;
        }
        // From here on the steps run on each pass, also after a timeout or an interruption.
        // Settling is repeated after run_alarms() so that what the alarms changed is dealt with in
        // the same pass, before the engine checks its delegated requests.
        dpi_master_settle();
        run_alarms();
        dpi_master_settle();
        netsnmp_check_outstanding_agent_requests();
        dpi_master_sync();
    }
    netsnmp_large_fd_set_cleanup(&readable);
    netsnmp_large_fd_set_cleanup(&writable);
}

// Brings the agent up in a fixed order: logging, files, signals, role, engine, tokens, local
// objects, configuration, listeners, DPI. Once init_snmp() is done, a failure only sets `rc`, so
// the shutdown at the end runs in that case too.
int run(agent_settings& s) {
    setup_logging(s);
    if (!isolate(s)) return 1;
    // The pipe must exist before the handlers are installed, as on_signal() writes to it.
    // Non-blocking mode keeps the handler from stalling on a full pipe.
    if (::pipe2(g_wake, O_NONBLOCK | O_CLOEXEC) != 0) return 1;
    struct sigaction sa{};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGHUP, &sa, nullptr);
    // A write to a connection whose peer has gone then fails with EPIPE and does not kill the
    // process.
    signal(SIGPIPE, SIG_IGN);

    if (s.agentx) {
        // The role has to be fixed before init_agent(), which sets the engine up as master or
        // subagent accordingly.
        netsnmp_ds_set_boolean(NETSNMP_DS_APPLICATION_ID, NETSNMP_DS_AGENT_ROLE, 1);
        if (!s.agentx_socket.empty())
            netsnmp_ds_set_string(NETSNMP_DS_APPLICATION_ID, NETSNMP_DS_AGENT_X_SOCKET, s.agentx_socket.c_str());
    } else {
        netsnmp_ds_set_string(NETSNMP_DS_APPLICATION_ID, NETSNMP_DS_AGENT_PORTS, default_transport().c_str());
    }
    init_agent(APP_NAME);
    // The handlers must be known before init_snmp() reads the files, or the engine would complain
    // about the dpi tokens as unknown.
    register_dpi_tokens();
    // As an AgentX subagent these groups are left to the snmpd in front, which has its own.
    if (!s.agentx) {
        init_system_mib();
        init_sysORTable();
        init_snmp_mib();
        init_snmpEngine();
        init_snmpMPDStats();
        init_usmStats();
    }
    if (!register_local_objects()) {
        snmp_log(LOG_ERR, "cannot register dpiPortForTCP\n");
        return 1;
    }
    remember_defaults(s.config_files);
    init_snmp(APP_NAME);
    // Set only after the configuration has been read, so -p replaces whatever the default or the
    // files put there, and before init_master_agent() opens the listeners.
    if (!s.transports.empty())
        netsnmp_ds_set_string(NETSNMP_DS_APPLICATION_ID, NETSNMP_DS_AGENT_PORTS, s.transports.c_str());
    int rc = 0;
    if (!s.agentx) {
        if (init_master_agent() != 0) {
            snmp_log(LOG_ERR, "cannot open the SNMP listener(s) %s\n",
                     netsnmp_ds_get_string(NETSNMP_DS_APPLICATION_ID, NETSNMP_DS_AGENT_PORTS));
            rc = 1;
        } else {
            warn_open_transports();
        }
    }
    if (rc == 0 && !dpi_master_start(s)) rc = 1;
    if (rc == 0 && s.shm && !dpi_shm_start()) rc = 1;
    if (rc == 0) {
        snmp_log(LOG_NOTICE, "dpiagent %s: SNMP on %s, DPI on TCP port %d\n",
                 s.agentx ? "AgentX subagent" : "master agent",
                 s.agentx ? "the master's ports"
                          : netsnmp_ds_get_string(NETSNMP_DS_APPLICATION_ID, NETSNMP_DS_AGENT_PORTS),
                 dpi_master_port());
        // Reported only once the SNMP and DPI listeners are open, so units ordered after this one
        // find them there.
        svc_notify("READY=1");
        serve(s);
        svc_notify("STOPPING=1");
        snmp_log(LOG_NOTICE, "stopping: closing the subagents\n");
    }
    // Reached after failed starts too, so dpi_master_shutdown() must cope with a master that never
    // started, and dpi_shm_stop() with a run without -shm. Subagents are closed while the engine
    // still works, then the requests that depended on them are finished; snmp_shutdown() saves the
    // persistent state before the agent is taken down.
    dpi_master_shutdown(DPI_CLOSE_GOING_DOWN);
    dpi_shm_stop();
    netsnmp_check_outstanding_agent_requests();
    dpi_master_sync();
    snmp_shutdown(APP_NAME);
    if (!s.agentx) shutdown_master_agent();
    shutdown_agent();
    return rc;
}

}  // namespace
}  // namespace dpiagent

int main(int argc, char** argv) {
    using namespace dpiagent;
    // The version option is recognised only as the sole argument; beside others, parse_args()
    // rejects it as unknown.
    if (argc == 2 && (std::strcmp(argv[1], "--version") == 0 || std::strcmp(argv[1], "-V") == 0)) {
        std::printf("dpiagent %s\n", ZEL_VERSION);
        return 0;
    }
    agent_settings s;
    std::vector<std::string> unit_args;
    switch (parse_args(argc, argv, s, unit_args)) {
    case command::help: usage(stdout); return 0;
    // Exit status 2 marks a wrong command line, 1 a failure while installing, removing or
    // starting.
    case command::bad: usage(stderr); return 2;
    case command::install: return do_install(unit_args);
    case command::remove: return do_remove();
    case command::run: break;
    }
    return run(s);
}
