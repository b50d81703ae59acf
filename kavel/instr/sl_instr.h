// Instrumentation: values that the MIF database does not hold but that an
// instrumentation library (a shared object loaded into the service, exporting
// DmiCiInvoke and DmiCiCancel, see include/dmi_ci.h) or a registered component
// interface (another process) supplies.
//
// A command whose value is instrumented leaves step 0 with a request: the
// request area written into its confirm buffer, and an sl_ci_request that
// carries what the answer needs. Steps 1 to 4 choose the instrumentation entry
// (loading the library, or attaching the interface's registration) and hand the
// command over; the answer comes back through instrumentation_response on any
// thread, which applies it and re-posts the command to step 0 (or 5).
//
// Each instrumentation entry serves one request at a time: the others wait in
// its first-in first-out list and are handed over one after the other, on the
// worker thread.
//
// The life of an instrumentation entry (one per library and overlay of a
// component, or one per interface registration):
//
//   step 1 builds a library entry ("fresh", outside the table)
//      |  step 2: the same library and overlay are in the table already:
//      |          the fresh one is freed and the request uses that one
//      v  step 2: loaded and checked (else freed, 4097)
//   +--------+   step 3 makes an interface entry on first use
//   |  IDLE  |<-----------------------------------------------+
//   +--------+  every request taken: use count 0              |
//      | step 4: a request joins the waiting list               | answered (any thread),
//      v                                                        | cancelled or forgotten:
//   +--------+ the first waiting request is handed over         | the next waiting one
//   |  BUSY  |------------------------------------------------->+ is posted to step 4
//   +--------+
//   IDLE, use count 0 --idle timer (sweep)--> freed, library unloaded
//   any state --its interface unregisters or its process ends, or a
//               library answers 65539 at the hand-over--> every waiting
//               request ends with 65539, the entry is freed
//
// Everything here runs under the service lock.
#pragma once

#include <cstdint>
#include <string_view>

#include "platform/bytes.h"
#include "protocol/block.h"
#include "kavel/engine/sl_engine.h"

// Environment whose paths name the libraries when a path has no Unix entry (Win32).
inline constexpr std::uint32_t SL_CI_ENVIRONMENT = 6;

// The environment of the path named `overlay` that this system loads: Unix
// when the path block has a Unix entry, else Win32.
std::uint32_t sl_ci_path_environment(std::uint32_t component, std::string_view overlay);

// Key slot of a request that fills an attribute record (not a key entry).
inline constexpr std::uint32_t SL_CI_ATTRIBUTE_SLOT = 0xFFFFFFFFu;

// Reasons of cancel_instrumentation_requests.
enum sl_ci_cancel_reason : std::uint32_t {
    SL_CI_CANCEL_COMMAND = 0x102,  // one command of a management handle (CMD_CANCEL)
    SL_CI_CANCEL_HANDLE = 336,     // every command of a management handle
    SL_CI_CANCEL_INTERFACE = 337,  // a component interface unregistered or its process ended
};

// What the value or row step found instrumented.
struct sl_ci_target {
    std::uint32_t group = 0;
    std::uint32_t attribute = 0;
    std::uint32_t type = 0;
    std::uint32_t row = 0;                         // row commands: the step argument to come back with
    std::uint32_t key_slot = SL_CI_ATTRIBUTE_SLOT; // row commands: the key entry to fill
    std::string_view overlay;                      // the overlay name, empty when none
    std::uintptr_t registration = 0;               // a covering component interface, 0 when none
};

// Prepares the request area for `t` and moves the command to step 1. Chooses
// the path (a covering interface wins; else the Unix, or Win32, library path of the
// overlay: a direct-interface path gives 267, no name or no path 256) and
// writes the area at the start of the free space (get, rows) or of the confirm
// buffer (set, reserve, release). Returns the step result.
int sl_route_value(sl_pending& p, const sl_ci_target& t);

// The answer of an instrumentation request.
//   level_check  as in command blocks; any other value gets 520 on the block
//   block        the block the instrumentation answered on: the copy the
//                service handed to a library, or the command's own block
//   confirm      that block's confirm buffer
//   status       0, or the status the command ends with
// Called by a library (through DmiCiRespond) on any thread, or by the channel
// thread for an interface's answer (message 1056). Takes the service lock.
void instrumentation_response(std::uint32_t level_check, zel::bytes_mut block, zel::bytes_view confirm,
                              std::uint32_t status);

// Applies an answer to the waiting command (status, counts, records, the
// variable area kept contiguous). Under the service lock.
struct sl_ci_request;
void apply_instrumentation_answer(sl_pending& p, const sl_ci_request& r, std::uint32_t status);

// Ends waiting requests with 65539: those of management handle `handle` with
// command handle `cmd_handle` (reason 0x102), or any command of the handle
// (336); for 337 every request of the entry of registration `handle`.
void cancel_instrumentation_requests(std::uint32_t reason, std::uintptr_t handle, std::uint32_t cmd_handle);

// Removes every entry without waiting requests and without users, unloading
// its library. Run by the worker's idle timer.
void idle_instrumentation_sweep();

// Whether the library at `path` may be loaded by this service: the file and
// its directory owned by root or by the service's user, writable by neither
// group nor others, on a local file system. Applied whenever the service runs
// as root, and otherwise only when `secure` is set.
bool library_owner_check(const char* path, bool secure);

// The request of a command that is finishing is released (finish_command).
void sl_instr_forget(const sl_pending* p);

// The component-interface side, supplied by the registration code. Without
// hooks no interface covers anything and calls to one end with 65539.
struct sl_ci_hooks {
    // The registration covering (component, group, attribute), 0 when none.
    std::uintptr_t (*covering_registration)(std::uint32_t component, std::uint32_t group, std::uint32_t attribute);
    // The component id a registration serves; 0 when it is gone.
    std::uint32_t (*registration_component)(std::uintptr_t registration);
    // Hands the command to the interface; the result is as DmiCiInvoke's
    // (0 accepted, 65539 gone, other values end the request with that status).
    std::uint32_t (*invoke)(std::uintptr_t registration, sl_pending& p);
    // Withdraws the request handed over.
    void (*cancel)(std::uintptr_t registration);
};
void sl_set_ci_hooks(const sl_ci_hooks& hooks);
// The covering registration through the hook, 0 without one.
std::uintptr_t sl_ci_covering(std::uint32_t component, std::uint32_t group, std::uint32_t attribute);

// Counters for tests: entries in the table, libraries loaded.
int sl_ci_entry_count();

// Steps 1 to 4: choose the instrumentation entry (the library's, loading it
// when needed, or a covering interface's registration) and hand the request
// over. Each returns a step result.
int route_to_instrumentation(sl_pending& p);
int load_ci_library(sl_pending& p);
int attach_registered_ci(sl_pending& p);
int invoke_instrumentation(sl_pending& p);
