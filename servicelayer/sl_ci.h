// Component-interface registrations: processes that serve instrumented values
// of a component through the client channel.
//
// A registration (CMD_REGISTER_CI) keeps its call section mapped while it
// lives; the entries it covers, its access and cancel routines are copied out
// of the section when it registers, so a process that keeps writing into its
// own section cannot change what the service already checked.
//
// Requests to an interface (message 1056): the service attaches the
// command's own section to the message, writes the request fields into its
// call header (24 the service's pid, 76 the value offset in the confirm
// buffer, 80 the access routine), resets the named event and waits up to
// 15 seconds for the interface to take the request (it writes its acceptance
// status at 40 and sets the event). The answer comes back as 1056 with the
// section's arrival token (104) as lParam: level check at 72, status at 44,
// the value in the confirm buffer at the value offset.
//
// Everything here runs under the service lock.
#pragma once

#include <cstdint>

#include "protocol/block.h"
#include "servicelayer/sl_dispatch.h"

struct mq_message;
struct sl_view;

inline constexpr std::uint32_t SL_CI_KIND = 6;
inline constexpr std::uint32_t SL_CI_WAIT_MS = 15000;


// Channel-thread command entries; each returns the status.
std::uint32_t sl_register_ci(const sl_cmd& cmd, std::uint32_t client_pid);
std::uint32_t sl_unregister_ci(const sl_cmd& cmd, std::uint32_t client_pid);

// The newest registration of kind `kind` (6, or 0 for any) whose component is
// `component` and one of whose entries has group 0, or this group with
// attribute 0 or this attribute. Its handle, 0 when none.
std::uint32_t covering_registration(std::uint32_t component, std::uint32_t group, std::uint32_t attribute,
                                    std::uint32_t kind);

// Message 1056 from an interface: the answer to the request it was handed.
// Accepted only from the process the request went to, for the section it got.
void sl_ci_answer(const mq_message& m);

// The disconnect of a process: every registration it made goes, and the
// requests waiting for it end with 65539.
void sl_ci_remove_of(std::uint32_t pid);

// True when `pid` holds at least one registration (events come only from
// component interfaces).
bool sl_ci_is_registered(std::uint32_t pid);

// Number of registrations (for tests).
int sl_ci_count();

// Makes the instrumentation code use these registrations (idempotent).
void sl_ci_install_hooks();
