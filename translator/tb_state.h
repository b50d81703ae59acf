// Torbin's process-wide state: settings, the connection state, the DPI
// handle, the map, the agent lock, and the management entry (Lumora).
//
// Connection state (one integer, moved only by the main loop and shutdown):
//
//     0 nothing set up --register mgmt--> 1 registered --load map--> 2 map loaded
//     2 --connect, OPEN--> 3 open --REGISTER subtrees--> 5 serving
//     5 --agent UNREGISTER--> 3          5/3 --agent CLOSE / no ARE_YOU_THERE--> 2
//     teardown (code ending in 6): 5 -> 3 (unregister) -> 4 (CLOSE) -> disconnect
//                                  -> 1 (map released) -> 0 (mgmt unregistered)
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "translator/tb_blocks.h"
#include "translator/tb_map.h"

namespace tb {

// ---- Settings ----
struct tb_settings {
    std::string agent_host;          // AgentHost / TORBIN_AGENT_HOST, else the machine's host name
    std::string community = "public";  // AgentCommunity / TORBIN_COMMUNITY
    // Test-only: milliseconds one second of the fixed waits and pauses lasts
    // (TORBIN_TEST_SECOND_MS; 1000 unless set).
    int second_ms = 1000;
};
tb_settings& settings();
// Reads the settings from the registry's Parameters key and the environment.
void load_settings();
// A fixed wait of `seconds`, scaled by the test setting, in milliseconds / whole seconds (at least 1).
int scaled_ms(int seconds);
int scaled_s(int seconds);
// Sleeps a scaled pause.
void pause_seconds(int seconds);

// The registry key of the package's settings.
inline constexpr const char* PARAMETERS_KEY = "HKEY_LOCAL_MACHINE\\Software\\ZEL\\FWA\\Parameters";

// ---- Process-wide data ----
extern std::atomic<int> conn_state;
extern int dpi_handle;              // -1 when not connected
extern std::vector<tb_map_entry> map;
// The agent lock: held by whoever makes and sends a DPI packet or talks to
// the service layer. The main thread holds it except while it waits for a packet.
extern std::timed_mutex agent_lock;
inline constexpr int AGENT_LOCK_WAIT_MS = 40000;

// ---- Management entry ----
inline constexpr std::uint32_t CONFIRM_LENGTH = 4076;
inline constexpr std::uint32_t REGISTER_CONFIRM_LENGTH = 1000;
inline constexpr int ANSWER_WAIT_MS = 90000;

// An answered command: the block and its confirm buffer as the service left them.
struct tb_answer {
    std::vector<std::uint8_t> bytes;
    std::uint32_t cmd_len = 0;
    zel::bytes_view block() const { return {bytes.data(), cmd_len}; }
    zel::bytes_view confirm() const { return {bytes.data() + cmd_len, bytes.size() - cmd_len}; }
    std::uint32_t status() const { return cb_get(block(), CB_STATUS); }
    std::uint32_t count() const { return cb_get(block(), CB_CONFIRM_COUNT); }
};

// Creates the answer event (false when it cannot).
bool mgmt_init();
// CMD_REGISTER_MGMT: 0, or 831 (status), 832 (magic), 833 (request id), 838, 863, 866.
int mgmt_register();
// CMD_UNREGISTER_MGMT, sent without waiting.
void mgmt_unregister();
// Sends a command and waits for its answer: 0 with `out` filled, or the
// family's `magic_code` / `id_code`, 863 (wait failed), 866 (no answer in
// time, or the service gone).
int mgmt_request(const tb_command& c, int magic_code, int id_code, tb_answer& out,
                 std::uint32_t confirm_len = CONFIRM_LENGTH);
// The request id the next command gets (for tests and traces).
std::uint32_t mgmt_next_request_id();

// Command family codes (wrong magic, wrong request id).
inline constexpr int F_LIST_COMPONENT[2] = {901, 902};
inline constexpr int F_LIST_GROUP[2] = {911, 912};
inline constexpr int F_LIST_ATTRIBUTE[2] = {921, 922};
inline constexpr int F_DESCRIPTION[2] = {931, 932};
inline constexpr int F_GET_ATTRIBUTE[2] = {941, 942};
inline constexpr int F_ROWS[2] = {951, 952};
inline constexpr int F_SET[2] = {971, 972};

inline int family_request(const tb_command& c, const int (&family)[2], tb_answer& out) {
    return mgmt_request(c, family[0], family[1], out);
}

// The class of a result code: its last decimal digit.
inline int code_class(int code) { return (code < 0 ? -code : code) % 10; }

}  // namespace tb
