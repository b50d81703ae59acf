// Event blocks: indications the service delivers to management applications
// (message 1029), and the events component interfaces send it.
//
// Event block (32-bit little-endian fields):
//   0  level check (0x444D3131 in events the service makes)
//   4  event type: 2 component added, 3 component deleted; others come from
//      component interfaces
//   8  length of the event block
//   12 component id
//   16 time stamp, 28 bytes (filled by the service when its first byte is 0)
//   44 status (0)
//   48 offset of the event data from the block start (80 in the service's own)
#pragma once

#include <cstdint>

inline constexpr std::uint32_t EV_LEVEL_CHECK = 0, EV_TYPE = 4, EV_LENGTH = 8, EV_COMPONENT = 12,
                               EV_TIME_STAMP = 16, EV_STATUS = 44, EV_DATA_OFFSET = 48, EV_HEADER_SIZE = 52,
                               EV_SERVICE_DATA = 80;
inline constexpr std::uint32_t EV_COMPONENT_ADDED = 2, EV_COMPONENT_DELETED = 3;
