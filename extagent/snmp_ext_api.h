// The extension-agent bridge: loads the extension agents listed in the registry,
// serves their subtrees to a DPI agent, and turns their traps into DPI traps.
//
//   start --options--> loaded --open_dpi_connection--> opened --register_ext_agents-->
//   serving (main loop + receive thread) --CLOSE, unexpected packet, failed wait--> ended
//
// Two threads while serving. The receive thread only awaits packets; it hands each
// to the main loop through the event "DPIEvent" and waits on a semaphore until the
// main loop is done with it, so the DPI library's receive buffer is never
// overwritten while it is parsed. The main thread parses, calls the extension
// agents and sends every packet.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dpi/snmp_dpi.h"
#include "include/snmp_ext.h"
#include "platform/dynlib.h"

// The key whose values "1".."N" name the keys of the extension agents.
inline constexpr const char* EXT_AGENTS_KEY =
    "HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\SNMP\\Parameters\\ExtensionAgents";
inline constexpr std::size_t EXT_MAX_PATH = 511;         // characters of an expanded path
inline constexpr std::size_t EXT_MAX_REG_DATA = 512;     // bytes of a registry value read

// One loaded extension agent.
struct ext_agent {
    std::string path;                       // expanded
    dl_library module;
    snmp_ext_init_fn init = nullptr;
    snmp_ext_query_fn query = nullptr;
    snmp_ext_trap_fn trap = nullptr;
    snmp_ext_init_ex_fn init_ex = nullptr;  // may be absent
    int trap_event = -1;                    // given by the agent at initialisation
    std::vector<std::string> subtrees;      // dotted text with a final "."
};

// Registry value order reversed: the agent of value "1" comes last.
using ext_agent_list = std::list<std::unique_ptr<ext_agent>>;

struct bridge_options {
    int debug = 0;
    std::string host = "loopback";
    std::string community = "public";
    bool shm = false;
};

// Parses the command line. On a bad one prints the usage text (and "Need hostname"
// / "Need community name" first where that is the fault) and returns false.
bool parse_bridge_options(int argc, char** argv, bridge_options& out);
void print_bridge_usage(const char* program);

// ---- Loading ----
ext_agent_list read_ext_agent_paths();
// %NAME% references replaced by the environment; nullopt for an unclosed "%" or a
// result longer than EXT_MAX_PATH characters (that agent is skipped).
std::optional<std::string> expand_path_vars(std::string_view path);
void load_ext_agents(ext_agent_list& agents);

// ---- Object identifiers and values ----
std::string oid_to_text(const snmp_ext_oid& oid);
// Splits at "." and reads each piece as a decimal number (a final "." is allowed).
bool text_to_oid(std::string_view text, snmp_ext_oid& out);
// An extension agent's binding value to a DPI var-bind appended to `chain`
// (nullptr when mkDPIset_packet refuses; the chain is then freed).
dpi_varbind* append_converted(dpi_varbind* chain, const char* group_id, const char* instance_id,
                              const snmp_ext_value& v);
// A DPI SET var-bind's value to an extension agent's value (bytes point into the var-bind).
snmp_ext_value value_from_dpi(const dpi_varbind& vb);

// ---- The bridge (process-wide state) ----
struct bridge_state;
bridge_state& bridge();

int open_dpi_connection(const bridge_options& o);
void register_ext_agents(ext_agent_list& agents);
int register_subtree(const std::string& subtree);
void answer_get(const dpi_packet* packet, const dpi_name* first, std::uint8_t request_type);
void answer_set(const dpi_packet* packet, const dpi_varbind* first);
int forward_ext_traps(ext_agent& agent);
void drop_subtree(ext_agent_list& agents, const std::string& subtree);
int bridge_main_loop();

// Runs the program: options, loading, connection, registration, serving.
int extagent_main(int argc, char** argv);
