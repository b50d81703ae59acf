// Console control for console programs: SIGINT, SIGTERM and SIGHUP call a
// handler on a thread of its own (not in signal context).
#pragma once

#include <cstdint>
#include <functional>

// Control events, numbered like the console control events of the original platform.
enum con_event : std::uint32_t {
    CON_CTRL_C = 0,          // SIGINT
    CON_CTRL_CLOSE = 2,      // SIGHUP
    CON_CTRL_SHUTDOWN = 6,   // SIGTERM
};

// Returns true when it handled the event; false lets the signal take its
// default action (the program ends).
using con_handler = std::function<bool(std::uint32_t event)>;

// Installs (or replaces) the handler and starts its thread on first use.
// An empty handler restores the default actions.
int con_set_handler(con_handler handler);
