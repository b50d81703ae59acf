// The process-wide state of the service: what the frame learns at start-up
// (command line, DMI directory, the threads' ids) and every layer may read.
// Written by the frame before the channel and the worker start.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "protocol/codes.h"  // SL_PARAMETERS_KEY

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
inline constexpr const char* SL_SERVICE_PARAMETERS_KEY =
    "HKEY_LOCAL_MACHINE\\System\\CurrentControlSet\\Services\\Kavel\\Parameters";

// What the status file says besides the service's state: whether an install
// runs, for which client process (the service's own pid for the MIF files of the
// start-up scan), and since when (seconds since the epoch).
struct sl_activity {
    bool install_running = false;
    std::uint32_t install_client = 0;
    std::uint32_t install_started = 0;
};
// The install thread reports an install's start (running) and end; the status
// file is rewritten each time (through the frame's refresher).
void sl_activity_install(bool running, std::uint32_t client);
sl_activity sl_activity_now();
// Set by the frame: writes the status file again with the current activity.
void sl_set_status_refresher(void (*refresh)());

// A path inside the DMI directory ("MIFS/x" when the directory is empty).
std::string sl_dmi_join(std::string_view rel);
