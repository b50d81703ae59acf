// Service control: the unit file, the control dispatcher and status reports.
//
// A service runs in the foreground under systemd (Type=notify). Controls arrive
// as signals, read on a dispatcher thread through a signalfd and handed to the
// control handler:
//   SIGTERM, SIGINT -> SVC_CONTROL_STOP      SIGTSTP -> SVC_CONTROL_PAUSE
//   SIGCONT         -> SVC_CONTROL_CONTINUE  SIGUSR1 -> SVC_CONTROL_INTERROGATE
// Every status report is written to the status file and, when NOTIFY_SOCKET is
// set, sent to systemd with the sd_notify datagram protocol.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

// Service states, numbered as the service control manager of the original
// platform numbers them.
enum svc_state : std::uint32_t {
    SVC_STOPPED = 1,
    SVC_START_PENDING = 2,
    SVC_STOP_PENDING = 3,
    SVC_RUNNING = 4,
    SVC_CONTINUE_PENDING = 5,
    SVC_PAUSE_PENDING = 6,
    SVC_PAUSED = 7,
};

enum svc_control : std::uint32_t {
    SVC_CONTROL_STOP = 1,
    SVC_CONTROL_PAUSE = 2,
    SVC_CONTROL_CONTINUE = 3,
    SVC_CONTROL_INTERROGATE = 4,
};

// Bits of controls_accepted.
inline constexpr std::uint32_t SVC_ACCEPT_STOP = 1;
inline constexpr std::uint32_t SVC_ACCEPT_PAUSE_CONTINUE = 2;

// "STOPPED", "RUNNING", ...; "UNKNOWN" for other numbers.
const char* svc_state_name(std::uint32_t state);

// The service status record.
struct svc_status {
    std::uint32_t service_type = 16;   // own process
    std::uint32_t state = SVC_STOPPED;
    std::uint32_t controls_accepted = 0;
    std::uint32_t exit_code = 0;
    std::uint32_t specific_exit_code = 0;
    std::uint32_t checkpoint = 0;
    std::uint32_t wait_hint = 0;       // milliseconds
    pid_t pid = 0;                     // filled by svc_report_status
    // What the service is busy with (Kavel: a component install runs, for the
    // client process install_client, since install_started, seconds since the epoch).
    std::uint32_t install_running = 0;
    std::uint32_t install_client = 0;
    std::uint32_t install_started = 0;
};

// ---- Unit file ----

struct svc_unit {
    std::string name;                  // service name, e.g. "Kavel"; unit file <name>.service
    std::string description;
    std::string exec_path;             // absolute path of the program
    std::vector<std::string> args;     // arguments after the program
    std::string working_directory;     // empty: none
    std::vector<std::pair<std::string, std::string>> environment;
};

// Directory of unit files: $ZEL_UNIT_DIR or /etc/systemd/system.
std::string svc_unit_dir();
// Full path of the unit file of service `name`.
std::string svc_unit_path(std::string_view name);
// The unit file text (Type=notify, ExecStart quoted for systemd, RuntimeDirectory=zel).
// OS_E_INVALID for a name or path that a unit file cannot carry safely.
int svc_unit_text(const svc_unit& u, std::string& out);
// Writes the unit file atomically (mode 0644). OS_E_EXISTS when one is there.
int svc_install(const svc_unit& u);
// Deletes the unit file. OS_E_NOT_FOUND when there is none.
int svc_remove(std::string_view name);

// ---- Control dispatcher ----

using svc_handler = std::function<void(std::uint32_t control)>;

struct svc_dispatcher_state;

// The dispatcher thread; stopped and joined when it goes away.
class svc_dispatcher {
public:
    svc_dispatcher() noexcept;
    ~svc_dispatcher();
    svc_dispatcher(const svc_dispatcher&) = delete;
    svc_dispatcher& operator=(const svc_dispatcher&) = delete;
    bool running() const noexcept { return state_ != nullptr; }
    std::unique_ptr<svc_dispatcher_state> state_;
};

// Blocks the control signals in the calling thread (threads it creates later
// inherit the mask) and starts the dispatcher thread, which calls `handler`
// for every control signal, one at a time. Call it before the process starts
// other threads, or those threads must block the signals themselves
// (svc_block_signals), else a signal may take its default action there.
int svc_dispatcher_start(svc_dispatcher& d, svc_handler handler);
// Stops and joins the thread; the signals stay blocked.
void svc_dispatcher_stop(svc_dispatcher& d);
// Blocks the control signals in the calling thread.
int svc_block_signals();

// ---- Status ----

// Status file of service `name`: <dir>/<lower-case name>.status, dir from
// $ZEL_RUNTIME_DIR, else the first entry of $RUNTIME_DIRECTORY, else /run/zel.
std::string svc_status_path(std::string_view name);

// Reports a status: sets pid, writes the status file atomically (key=value
// lines: name, state, state_name, controls_accepted, checkpoint, wait_hint,
// exit_code, specific_exit_code, service_type, pid, install_running,
// install_client, install_started) and, when NOTIFY_SOCKET is
// set, notifies systemd (READY=1 on RUNNING, STOPPING=1 on STOP_PENDING,
// EXTEND_TIMEOUT_USEC for pending states with a wait hint, STATUS=<state>,
// ERRNO=<exit code> on STOPPED with an exit code). OS_OK when both worked.
int svc_report_status(std::string_view name, const svc_status& st);
// Writes the status file only (no notification): a change of what the service
// is busy with, its state unchanged.
int svc_write_status(std::string_view name, const svc_status& st);

// Reads a status file written by svc_report_status.
int svc_read_status_file(const std::string& path, svc_status& out);
int svc_read_status(std::string_view name, svc_status& out);

// Sends one sd_notify datagram ("READY=1\nSTATUS=..."). OS_OK without doing
// anything when NOTIFY_SOCKET is not set.
int svc_notify(std::string_view text);
