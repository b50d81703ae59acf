// Indications: event blocks delivered to every management application that
// registered an indication routine.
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
// Each receiver gets its own section (message 1029), which stays mapped in the
// service until the receiver hands it back with message 1072 (or goes away).
// A receiver holding 256 sections it has not handed back gets no more events
// until it returns some.
#pragma once

#include <cstdint>

#include "platform/bytes.h"
#include "protocol/event.h"
#include "servicelayer/sl_dispatch.h"

struct sl_view;


// Sends a copy of `event` (exactly its length) to every registration with an
// indication routine whose process is connected. Sets the status to 0 and
// the time stamp when it is empty. Returns how many copies went out.
int sl_deliver_event(zel::bytes_mut event);

// Message 1029 from a client: the event block in section `v` (already
// checked for its tag) is queued for step 6. The status of the call: 0
// queued (the worker releases the section), else the section is released by
// the caller. Only processes holding a component-interface registration may
// send events.
std::uint32_t sl_queue_interface_event(sl_view* v, std::uint32_t sender);
