// The service process frame: command line, DMI directory, service states and
// controls, the main thread's loop, the worker's start-up and the error
// reporter.
//
// The service states the frame reports (report_service_status), and what
// moves it from one to the next:
//
//   (start) --service_main--> START_PENDING --worker thread started--> RUNNING
//              checkpoints 1, 2                                       |   ^
//                                                       SIGTSTP: pause |   | SIGCONT: continue
//                                                 (the worker holds    v   |  (the worker goes on)
//                                                  between messages)  PAUSED
//   RUNNING or PAUSED --SIGTERM/SIGINT--> STOP_PENDING --main loop ends,
//                                          database flushed--> STOPPED (exit code 0)
//   any state --report_fatal_error: the main loop ends--> STOPPED (exit code: the saved error)
//
// Without a control handler (ZEL_PLATFORM=95) nothing is reported and the
// state is RUNNING from the start. Controls other than these, and pause or
// continue from a state they do not fit, only report the state again.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "kavel/core/sl_process.h"

// Program entry: returns the process exit code.
int kavel_main(int argc, char** argv);

// DMI directory + "/" + the program's file name from argv[0].
std::string build_service_path(std::string_view argv0, std::string_view dmi_path);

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
