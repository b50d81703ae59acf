// Indications to traps: the intake on Lumora's thread, the queue, the worker
// that turns each event block into one DPI TRAP under the agent lock, and the
// start trap.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/bytes.h"

namespace tb {

inline constexpr std::size_t TRAP_MAX_VARBINDS = 20;
inline constexpr std::size_t TRAP_MAX_VALUE = 1200;

// One var-bind of a trap record; `kind` is one of the value kinds (2 integer,
// 4 octet string, 7 display string, 65 counter, 66 gauge, ...).
struct tb_trap_varbind {
    std::string group, instance;
    int kind = 0;
    std::vector<std::uint8_t> value;
};

struct tb_trap_record {
    int generic = 6, specific = 0;
    std::vector<tb_trap_varbind> varbinds;
};

// Checks an event block: 0, or 20 (magic), 21 (status, data offset), 22 (type).
int event_check(zel::bytes_view ev);

// What a component-interface event (type 1) carries, as the translator reads it.
struct tb_ci_value {
    std::uint32_t attr = 0, type = 0;
    std::vector<std::uint8_t> raw;  // fixed-size bytes, or the string's bytes
};
struct tb_ci_event {
    std::uint32_t comp = 0, group = 0;
    std::vector<std::string> classes;   // class text of every group entry, in order
    std::vector<std::uint32_t> rows_declared;
    std::vector<tb_ci_value> values;    // of the first row of the first group entry
};
// Reads a checked type-1 event; false when an offset points outside the block.
bool read_ci_event(zel::bytes_view ev, tb_ci_event& out);

// The var-bind of one DMI value of an event trap, or false for a type that stops the trap.
bool event_value_varbind(const tb_ci_value& v, tb_trap_varbind& out);
// The trap record of a component-added (2) or -deleted (3) event, without the
// ComponentID values; false when the listing does not hold the component.
bool component_trap(zel::bytes_view ev, tb_trap_record& out, std::uint32_t& comp, std::string& name);

// Makes and sends a trap record on the DPI connection (agent lock held).
// False when a var-bind's kind stops it or the make or send fails.
bool send_trap(const tb_trap_record& t);

// Lumora's indication function: copies the block to the queue.
void indication_intake(void* event_block);
// Starts the worker thread (once).
bool start_indication_worker();
// Handles one event block (the worker does this under the agent lock).
void handle_event(zel::bytes_view ev);
// The start trap: generic 0 the first time in the process, then 1.
void send_start_trap();

}  // namespace tb
