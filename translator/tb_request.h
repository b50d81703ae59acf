// Request translation: the agent's GET, GETNEXT, SET, COMMIT and UNDO turned
// into service-layer commands and answered with one RESPONSE each. Handlers run
// on the main thread under the agent lock and return 0 or a result code.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "dpi/dpi_packet.h"
#include "translator/tb_blocks.h"

namespace tb {

int handle_get(const dpi_packet* p);
int handle_getnext(const dpi_packet* p);
int handle_set_family(const dpi_packet* p);

// The GETNEXT row cache.
bool row_cache_filled();
void drop_row_cache();

// Pending SET reservations.
std::size_t reservations_pending();
// Sends every pending reservation as CMD_RELEASE_ATTRIBUTE and drops it
// (the caller holds the agent lock).
void release_all_reservations();
// Stops the expiry thread (at shutdown, before the reservations are released).
void stop_expiry_thread();

// SNMP version 2 error statuses used in RESPONSE packets.
enum snmp_error : int {
    ERR_NO_ERROR = 0,
    ERR_TOO_BIG = 1,
    ERR_GEN_ERR = 5,
    ERR_NO_ACCESS = 6,
    ERR_WRONG_TYPE = 7,
    ERR_WRONG_LENGTH = 8,
    ERR_WRONG_VALUE = 10,
    ERR_RESOURCE_UNAVAILABLE = 13,
    ERR_COMMIT_FAILED = 14,
    ERR_UNDO_FAILED = 15,
    ERR_NOT_WRITABLE = 17,
};

// A DPI value made from a DMI value: type and the bytes mkDPIset_packet takes
// (host-order integers). Nothing for a type that has no conversion. `own`
// keeps a 64-bit integer's bytes as held (own subtree).
struct tb_dpi_value {
    std::uint8_t type = 0;
    std::vector<std::uint8_t> bytes;
};
std::optional<tb_dpi_value> dmi_to_dpi(const tb_value& v, bool own);

}  // namespace tb
