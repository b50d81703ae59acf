// DPI 2.0 packets (RFC 1592): the records a parsed packet becomes, the operations
// that make packets from arguments, the parser and the object-identifier validator.
//
// Made packets live in one process-wide 4096-byte buffer until the next make
// operation: make and send them as one step, under one lock when several threads
// make packets. A made packet is at most 4095 bytes long; its total length is its
// first two bytes read big-endian plus 2 (DPI_PACKET_LEN).
//
// Parsed packets are zero-filled heap trees owned by the caller and released with
// freeDPI_packet. Parsing touches only the caller's bytes and may run on any thread.
//
// Object-identifier text is ASCII decimal arcs separated by single dots:
//   group_id / subtree_id  the registered subtree, ending with a dot ("1.3.6.1.4.1.")
//   instance_id            the rest of the name, no leading dot, may be absent
//   object_id              group_id followed by instance_id, one trailing dot removed
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

inline constexpr std::size_t DPI_PACKET_BUFFER_SIZE = 4096;

// Packet types.
inline constexpr std::uint8_t DPI_GET = 1;
inline constexpr std::uint8_t DPI_GETNEXT = 2;
inline constexpr std::uint8_t DPI_SET = 3;
inline constexpr std::uint8_t DPI_TRAP = 4;
inline constexpr std::uint8_t DPI_RESPONSE = 5;
inline constexpr std::uint8_t DPI_REGISTER = 6;
inline constexpr std::uint8_t DPI_UNREGISTER = 7;
inline constexpr std::uint8_t DPI_OPEN = 8;
inline constexpr std::uint8_t DPI_CLOSE = 9;
inline constexpr std::uint8_t DPI_COMMIT = 10;
inline constexpr std::uint8_t DPI_UNDO = 11;
inline constexpr std::uint8_t DPI_GETBULK = 12;   // never made, refused by the parser
inline constexpr std::uint8_t DPI_TRAPV2 = 13;    // not supported
inline constexpr std::uint8_t DPI_INFORM = 14;    // not supported
inline constexpr std::uint8_t DPI_ARE_YOU_THERE = 15;

// Value types. Bit 0x80 marks a 32-bit integer that travels as 4 big-endian bytes
// and is held in host order in memory.
inline constexpr std::uint8_t DPI_TYPE_OCTET_STRING = 2;
inline constexpr std::uint8_t DPI_TYPE_OBJECT_ID = 3;
inline constexpr std::uint8_t DPI_TYPE_NULL = 4;
inline constexpr std::uint8_t DPI_TYPE_IP_ADDRESS = 5;
inline constexpr std::uint8_t DPI_TYPE_DISPLAY_STRING = 9;
inline constexpr std::uint8_t DPI_TYPE_BIT_STRING = 10;
inline constexpr std::uint8_t DPI_TYPE_NSAP_ADDRESS = 11;
inline constexpr std::uint8_t DPI_TYPE_COUNTER64 = 13;   // two host-order words, high first
inline constexpr std::uint8_t DPI_TYPE_OPAQUE = 14;
inline constexpr std::uint8_t DPI_TYPE_NO_SUCH_OBJECT = 15;
inline constexpr std::uint8_t DPI_TYPE_NO_SUCH_INSTANCE = 16;
inline constexpr std::uint8_t DPI_TYPE_END_OF_MIB_VIEW = 17;
inline constexpr std::uint8_t DPI_TYPE_INTEGER32 = 129;
inline constexpr std::uint8_t DPI_TYPE_IP_ADDRESS_V1 = 133;  // version 1 code of an IP address
inline constexpr std::uint8_t DPI_TYPE_COUNTER32 = 134;
inline constexpr std::uint8_t DPI_TYPE_GAUGE32 = 135;
inline constexpr std::uint8_t DPI_TYPE_TIME_TICKS = 136;
inline constexpr std::uint8_t DPI_TYPE_UNSIGNED32 = 140;

struct dpi_name {
    char* object_id;
    char* group_id;
    char* instance_id;   // absent when empty
    dpi_name* next;
};

struct dpi_varbind {
    char* object_id;
    char* group_id;
    char* instance_id;   // absent when empty
    std::uint8_t value_type;
    std::uint16_t value_length;
    unsigned char* value;   // value_length bytes, absent when 0 (see the value types above)
    dpi_varbind* next;
};

struct dpi_trap {
    std::int32_t generic;
    std::int32_t specific;
    dpi_varbind* varbinds;
    char* enterprise_id;   // may be absent
};

struct dpi_response {
    std::uint8_t error_code;
    std::int32_t error_index;
    dpi_varbind* varbinds;
};

struct dpi_register_entry {
    std::uint16_t timeout;
    std::int32_t priority;
    char* subtree_id;
    dpi_register_entry* next;
    std::uint8_t view_selection;
    std::uint8_t bulk_selection;
};

struct dpi_unregister_entry {
    std::uint8_t reason;
    char* subtree_id;
    dpi_unregister_entry* next;
};

struct dpi_open {
    char* subagent_id;
    char* description;
    std::uint16_t timeout;
    std::uint16_t max_varbinds;
    std::uint8_t character_set;
    std::uint16_t password_length;
    unsigned char* password;
};

// The body of a packet; the member that holds it is chosen by packet_type.
union dpi_body {
    dpi_name* names;                    // GET, GETNEXT
    dpi_varbind* varbinds;              // SET, COMMIT, UNDO
    dpi_trap* trap;                     // TRAP
    dpi_response* response;             // RESPONSE
    dpi_register_entry* registers;      // REGISTER
    dpi_unregister_entry* unregisters;  // UNREGISTER
    dpi_open* open;                     // OPEN
    std::uint8_t* close_reason;         // CLOSE (one byte)
    void* any;                          // ARE_YOU_THERE: none
};

struct dpi_packet {
    std::uint8_t protocol;       // always 2
    std::uint8_t version;        // 2 when made; 1 or 2 when parsed
    std::uint8_t release;        // 0 (1 is allowed for version 1)
    std::uint16_t packet_id;     // version 2 only; 0 in version 1
    std::uint8_t packet_type;
    dpi_body data;
    std::uint16_t community_length;   // GET, GETNEXT, SET, COMMIT, UNDO in version 2
    unsigned char* community;         // community_length bytes, not terminated
};

// Total length of a made or received packet: its first two bytes plus 2.
inline std::size_t DPI_PACKET_LEN(const unsigned char* packet) {
    return packet ? ((std::size_t{packet[0]} << 8) | packet[1]) + 2 : 0;
}

// Packet id of a made or received version 2 packet (bytes 5 and 6); 0 for a
// version 1 packet, which has none, or one too short to hold it.
inline std::uint16_t DPI_PACKET_ID(const unsigned char* packet) {
    if (!packet || DPI_PACKET_LEN(packet) < 8 || packet[3] != 2) return 0;
    return static_cast<std::uint16_t>((packet[5] << 8) | packet[6]);
}

// Host-order views of a var-bind value (the caller checks value_type first).
inline std::uint32_t dpi_value_u32(const dpi_varbind* vb) {
    std::uint32_t v = 0;
    if (vb && vb->value && vb->value_length == 4) std::memcpy(&v, vb->value, 4);
    return v;
}
inline std::uint64_t dpi_value_counter64(const dpi_varbind* vb) {
    std::uint32_t w[2] = {0, 0};
    if (vb && vb->value && vb->value_length == 8) std::memcpy(w, vb->value, 8);
    return (std::uint64_t{w[0]} << 32) | w[1];
}

// ---- Making packets. Each returns the packet in the packet buffer, or nullptr when
// it refuses (silently: the caller decides what to report).

unsigned char* mkDPIopen_packet(const char* subagent_id, const char* description,
                                unsigned long timeout, unsigned long max_varbinds,
                                int character_set, unsigned long password_length,
                                const unsigned char* password);
unsigned char* mkDPIregister_packet(int timeout, long priority, const char* subtree_id,
                                    int bulk_selection, int view_selection);
unsigned char* mkDPIunregister_packet(int reason, const char* subtree_id);
// Answers `request` with its version, release and packet id. Takes `varbinds` once the
// argument checks pass and releases it before returning, made or not.
unsigned char* mkDPIresponse_packet(const dpi_packet* request, long error_code,
                                    long error_index, dpi_varbind* varbinds);
// Same ownership of `varbinds` as mkDPIresponse_packet.
unsigned char* mkDPItrap_packet(long generic, long specific, dpi_varbind* varbinds,
                                const char* enterprise_id);
unsigned char* mkDPIclose_packet(int reason);
unsigned char* mkDPIare_you_there_packet();

// Agent side (test agents, the master agent): requests to a subagent, version 2.
// `community` may be nullptr (no community bytes).
unsigned char* mkDPIget_packet(const char* community, const char* group_id,
                               const char* instance_id);
unsigned char* mkDPInext_packet(const char* community, const char* group_id,
                                const char* instance_id);
// SET, COMMIT or UNDO carrying `varbinds`, with the ownership rule of mkDPIresponse_packet.
unsigned char* mkDPIrequest_packet(int packet_type, const char* community,
                                   dpi_varbind* varbinds);

// Appends one var-bind (copies of everything) to `chain` and returns the head, or
// nullptr when it refuses; a refused call leaves the chain unchanged and the caller's.
// Integer types pass a host-order 32-bit value, DPI_TYPE_COUNTER64 two host-order
// 32-bit words, high first. Length and type agreement is checked when the chain is
// written into a packet.
dpi_varbind* mkDPIset_packet(dpi_varbind* chain, const char* group_id,
                             const char* instance_id, int value_type, long value_length,
                             const void* value);

// Parses the packet at `packet`. `available` is how many bytes the caller holds
// there: a length field claiming more refuses the packet, bytes behind the packet's
// own length are ignored. Returns a new tree or nullptr.
dpi_packet* parseDPI_packet(const unsigned char* packet, std::size_t available);
void freeDPI_packet(dpi_packet* packet);
void freeDPI_varbinds(dpi_varbind* chain);

// Whether `text` is acceptable object-identifier text; `prefix_check` also asks for a
// valid first arc (0, 1 or 2) and second arc (at most 39 under 0 and 1).
bool checkDPI_oid(const char* text, bool prefix_check);
