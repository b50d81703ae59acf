// Installing components from MIF files or MIF texts (CMD_INSTALL_COMPONENT,
// step 7), deleting them (CMD_DELETE_COMPONENT, step 8), and the event data
// that announces either.
//
// CMD_INSTALL_COMPONENT: component id of the last installed component (64,
// written by the service), item count (68), items of 8 bytes from 72: item
// type, offset of a counted string from the block start. Types 2 and 4: the
// string is the path of a MIF file, opened only when the client itself could
// open it (its kernel-reported uid, gid and groups). Types 3 and 5: the string
// is MIF text, written to a private temporary file (mkstemp in
// <DMI>/.kavel-tmp, mode 0700); after a successful type-3 install the text is
// kept as BACKUP/component-<id>.mif (component-<id>-<n>.mif when taken; never
// overwritten). Temporary files never stay behind.
//
// CMD_DELETE_COMPONENT: component id (64).
#pragma once

#include <cstdint>

#include "protocol/block.h"
#include "servicelayer/sl_dispatch.h"


// A service-made event block of the listing of a component: an 80-byte header
// area and the complete CMD_LIST_COMPONENT answer behind it. Freed with
// sl_event_free.
struct sl_event_data {
    std::uint8_t* data = nullptr;
    std::uint32_t size = 0;  // 80 + the listing's confirm buffer
    zel::bytes_mut bytes() const { return {data, size}; }
};

// Lists the component into a buffer that grows by 512 bytes until the answer
// fits. `out` is empty when memory is short or the listing failed (status in
// `status`).
bool gather_component_event_data(std::uint32_t component, sl_event_data& out, std::uint32_t* status = nullptr);
void sl_event_free(sl_event_data& e);

// Writes the event header into a gathered block and delivers it.
void sl_announce_component(sl_event_data& e, std::uint32_t event_type, std::uint32_t component);

// Whether the process `pid` (whose kernel-reported ids are uid and gid) could
// open `path` for reading itself; on success `fd` is the file opened for
// reading (a regular file). 0 or an errno.
int sl_open_as_client(const char* path, std::uint32_t pid, unsigned uid, unsigned gid, int& fd);
