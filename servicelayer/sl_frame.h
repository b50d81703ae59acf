// The service process frame: command line, DMI directory, service states and
// controls, the main thread's loop, the worker's start-up and the error
// reporter.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>

// Process-wide values of the service.
struct service_state {
    char environment[12] = "WIN32";  // environment whose component paths are used
    bool stop_event_created = false;  // NT service mode only
    bool win95_mode = false;          // ZEL_PLATFORM=95
    bool service_mode = false;        // control handler registered
    std::uint16_t debug_mode = 0;     // command line begins with DEBUG
    bool stop_at_entry = false;
    bool install_requested = false;
    bool remove_requested = false;
};

// Ids of the service's threads (each thread records its own when it starts).
struct sl_process_record {
    std::uint32_t process_id = 0;
    std::uint32_t reserved = 0;
    pid_t channel_thread_id = 0;
    pid_t main_thread_id = 0;
    pid_t disconnect_thread_id = 0;
    char version[28] = "ZEL WIN32 SL Ver. 01.03.02";
};

extern service_state g_service;
extern sl_process_record* g_process;
// The DMI directory ("" is used as given: relative paths).
extern std::string g_dmi_path;

// The Windows service name, unit name and event-log source.
inline constexpr const char* SL_SERVICE_NAME = "Kavel";
inline constexpr const char* SL_PARAMETERS_KEY = "HKEY_LOCAL_MACHINE\\Software\\ZEL\\FWA\\Parameters";
inline constexpr const char* SL_SERVICE_PARAMETERS_KEY =
    "HKEY_LOCAL_MACHINE\\System\\CurrentControlSet\\Services\\Kavel\\Parameters";

// Program entry: returns the process exit code.
int kavel_main(int argc, char** argv);

// DMI directory + "/" + the program's file name from argv[0].
std::string build_service_path(std::string_view argv0, std::string_view dmi_path);

// A path inside the DMI directory ("MIFS/x" when the directory is empty).
std::string sl_dmi_join(std::string_view rel);

void service_main();
void service_control_handler(std::uint32_t control);
int report_service_status(std::uint32_t state, std::uint32_t exit_code, std::uint32_t checkpoint,
                          std::uint32_t wait_hint);
// Writes "Kavel error: %d" (the saved error code) and `text` to the event log
// and stops the service; the saved code becomes the exit code.
void report_fatal_error(std::string_view text);

void worker_main();
// 0 (the command loop's result), 516, 24577 or 527.
std::uint32_t worker_startup(const std::string& dmi_path);
// Installs every file of MIFS matching `pattern` (case-insensitive, "*" any
// run of characters) and moves each installed file to BACKUP. Returns how
// many were installed.
int install_pending_mifs(std::string_view pattern);

// Case-insensitive match of a file name against a pattern with "*" and "?".
bool sl_name_matches(std::string_view pattern, std::string_view name);
