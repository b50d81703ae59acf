// Command blocks: the 64-byte header every command starts with, the request
// fields each command family reads behind it, and the answer records the
// service writes into the confirm buffer. All fields are 32-bit little-endian
// words at the byte offsets below; texts are counted strings (base/sl_string.h)
// at offsets stored in the fields. Read and write them only through cb_get /
// cb_put or the zel:: accessors: every offset is checked against the block.
//
// Memory of a block: the command block, its command length (CB_LENGTH) long,
// immediately followed by its confirm buffer, CB_CONFIRM_LENGTH bytes. Answer
// records are written from the start of the confirm buffer (record i at
// i * record size); their variable parts are packed downwards from its end,
// and the records hold the parts' offsets from the confirm buffer's start.
#pragma once

#include <cstdint>

#include "platform/bytes.h"
#include "protocol/codes.h"

// ---------------------------------------------------------------------------
// Header
// ---------------------------------------------------------------------------
inline constexpr std::uint32_t CB_LEVEL_CHECK = 0;
inline constexpr std::uint32_t CB_COMMAND = 4;
inline constexpr std::uint32_t CB_LENGTH = 8;
inline constexpr std::uint32_t CB_MGMT_HANDLE = 12;
inline constexpr std::uint32_t CB_CMD_HANDLE = 16;
inline constexpr std::uint32_t CB_RESERVED = 20;  // 8 bytes
inline constexpr std::uint32_t CB_CONFIRM_LENGTH = 28;
inline constexpr std::uint32_t CB_CONFIRM_ADDRESS = 32;
inline constexpr std::uint32_t CB_REQUEST_COUNT = 36;
inline constexpr std::uint32_t CB_CONFIRM_COUNT = 40;
inline constexpr std::uint32_t CB_STATUS = 44;
inline constexpr std::uint32_t CB_REQUEST_OFFSET = 48;
inline constexpr std::uint32_t CB_VALUE_SPACE = 52;
inline constexpr std::uint32_t CB_VALUE_ADDRESS = 56;
inline constexpr std::uint32_t CB_RESPONSE_ROUTINE = 60;
inline constexpr std::uint32_t CB_HEADER_SIZE = 64;

// A field of a block: one that does not fit reads 0 and is not written.
inline std::uint32_t cb_get(zel::bytes_view block, std::uint64_t off) {
    return zel::get_le32(block, off).value_or(0);
}
inline void cb_put(zel::bytes_mut block, std::uint64_t off, std::uint32_t v) { zel::put_le32(block, off, v); }

// The header fields a client fills in before it sends a block (level check A,
// code, command length, management handle, confirm length); the rest stays as
// it is. False when the block is too short to hold the header.
inline bool cb_init(zel::bytes_mut block, std::uint32_t code, std::uint32_t cmd_len, std::uint32_t confirm_len,
                    std::uint32_t mgmt_handle) {
    return zel::put_le32(block, CB_LEVEL_CHECK, SL_LEVEL_CHECK_A) && zel::put_le32(block, CB_COMMAND, code) &&
           zel::put_le32(block, CB_LENGTH, cmd_len) && zel::put_le32(block, CB_MGMT_HANDLE, mgmt_handle) &&
           zel::put_le32(block, CB_CONFIRM_LENGTH, confirm_len);
}

// ---------------------------------------------------------------------------
// CMD_REGISTER_MGMT and CMD_REGISTER_CI answers
// ---------------------------------------------------------------------------
// Request of CMD_REGISTER_MGMT: the tokens of the confirm and indication routines.
inline constexpr std::uint32_t RM_CONFIRM_ROUTINE = 64, RM_INDICATION_ROUTINE = 68, RM_BLOCK_SIZE = 72;
// The 12-byte answer record of both registrations: offsets of the DMI version
// and the service version texts, and the handle given out.
inline constexpr std::uint32_t REG_DMI_VERSION = 0, REG_SL_VERSION = 4, REG_HANDLE = 8, REG_RECORD_SIZE = 12;

// CMD_REGISTER_CI: component, access and cancel routine tokens, entry count,
// entries of 8 bytes (group id, attribute id; 0 for "all").
inline constexpr std::uint32_t RCI_COMPONENT = 64, RCI_ACCESS = 68, RCI_CANCEL = 72, RCI_COUNT = 76,
                               RCI_ENTRIES = 80, RCI_ENTRY_SIZE = 8;
// CMD_UNREGISTER_CI: the handle of the registration.
inline constexpr std::uint32_t UCI_HANDLE = 64;

// ---------------------------------------------------------------------------
// List commands (0x200 to 0x20C)
// ---------------------------------------------------------------------------
// Request fields. The component listings take a class filter (offset of a
// counted string, 0 for none) and keys; the "next" forms continue after the id
// in the component, group or attribute field, which the service advances.
inline constexpr std::uint32_t RQ_COMPONENT = 64;
inline constexpr std::uint32_t RQ_GROUP = 68;
inline constexpr std::uint32_t RQ_ATTRIBUTE = 72;
inline constexpr std::uint32_t RQ_CLASS_FILTER = 68;     // component listings
inline constexpr std::uint32_t RQ_KEY_COUNT = 72;        // component listings
inline constexpr std::uint32_t RQ_KEY_LIST = 76;         // component listings
inline constexpr std::uint32_t RQ_DESC_POSITION = 76;    // description texts
inline constexpr std::uint32_t RQ_PRAGMA_POSITION = 72;  // CMD_LIST_GROUP_PRAGMA
// Block sizes that hold every field of a family.
inline constexpr std::uint32_t RQ_COMPONENT_BLOCK = 80, RQ_GROUP_BLOCK = 72, RQ_ATTRIBUTE_BLOCK = 76,
                               RQ_TEXT_BLOCK = 80;

// The "first" listings are the "next" listings from id 0: rewrites the code and
// clears the id field of a first form. False (nothing changed) for other codes.
inline bool cb_first_to_next(zel::bytes_mut block) {
    std::uint32_t next = 0, field = 0;
    switch (cb_get(block, CB_COMMAND)) {
    case CMD_LIST_FIRST_COMPONENT: next = CMD_LIST_NEXT_COMPONENT, field = RQ_COMPONENT; break;
    case CMD_LIST_FIRST_GROUP: next = CMD_LIST_NEXT_GROUP, field = RQ_GROUP; break;
    case CMD_LIST_FIRST_ATTRIBUTE: next = CMD_LIST_NEXT_ATTRIBUTE, field = RQ_ATTRIBUTE; break;
    default: return false;
    }
    cb_put(block, CB_COMMAND, next);
    cb_put(block, field, 0);
    return true;
}

// Key entries (request key lists and the key arrays of answers): attribute id,
// data type, offset of the value (from the block start in requests, from the
// confirm buffer start in answers).
inline constexpr std::uint32_t KEY_ATTRIBUTE = 0, KEY_TYPE = 4, KEY_VALUE = 8, KEY_ENTRY_SIZE = 12;

// Component record (28 bytes): id, instrumented (1 when the class filter was
// passed by an instrumented value), name offset, group count, offset of the
// group array (8 bytes an entry: group id, class string offset), 0, unused.
inline constexpr std::uint32_t CREC_ID = 0, CREC_INSTRUMENTED = 4, CREC_NAME = 8, CREC_GROUP_COUNT = 12, CREC_GROUPS = 16,
                               CREC_ZERO = 20, CREC_RECORD_SIZE = 28;
inline constexpr std::uint32_t CREC_GROUP_ID = 0, CREC_GROUP_CLASS = 4, CREC_GROUP_ENTRY_SIZE = 8;

// Group record (20 bytes): id, name offset, class string offset, key count,
// offset of the key array (key entries, value offset 0).
inline constexpr std::uint32_t GREC_ID = 0, GREC_NAME = 4, GREC_CLASS = 8, GREC_KEY_COUNT = 12, GREC_KEYS = 16,
                               GREC_RECORD_SIZE = 20;

// Attribute record (28 bytes): id, name offset, access, data type, maximum
// size, enumeration count, offset of the enumeration (8 bytes an element:
// value, name offset).
inline constexpr std::uint32_t AREC_ID = 0, AREC_NAME = 4, AREC_ACCESS = 8, AREC_TYPE = 12, AREC_SIZE = 16,
                               AREC_ENUM_COUNT = 20, AREC_ENUMS = 24, AREC_RECORD_SIZE = 28;
inline constexpr std::uint32_t AREC_ENUM_VALUE = 0, AREC_ENUM_NAME = 4, AREC_ENUM_ENTRY_SIZE = 8;

// Descriptions and pragmas answer one counted string at the confirm buffer's
// start (a piece of the text from the position field on).
inline constexpr std::uint32_t DESC_TEXT = 0;

// ---------------------------------------------------------------------------
// Values (0x300 to 0x303)
// ---------------------------------------------------------------------------
// Component id at 64; request entries from 68, one per CB_REQUEST_COUNT: group
// id, key count (low 16 bits), key list offset, attribute id, and for set,
// reserve and release the offset of the new value from the block start.
inline constexpr std::uint32_t RQ_VALUE_COMPONENT = 64, RQ_ENTRIES = 68;
inline constexpr std::uint32_t VE_GROUP = 0, VE_KEY_COUNT = 4, VE_KEY_LIST = 8, VE_ATTRIBUTE = 12, VE_VALUE = 16;
inline constexpr std::uint32_t GET_ENTRY_SIZE = 16, SET_ENTRY_SIZE = 20;
inline constexpr std::uint32_t VE_KEY_COUNT_MASK = 0xFFFF;

// Answer record of CMD_GET_ATTRIBUTE (16 bytes): group, attribute, data type,
// value offset.
inline constexpr std::uint32_t GA_GROUP = 0, GA_ATTRIBUTE = 4, GA_TYPE = 8, GA_VALUE = 12, GA_RECORD_SIZE = 16;

// ---------------------------------------------------------------------------
// Rows (0x304 to 0x306)
// ---------------------------------------------------------------------------
// Request: component, group, key count, key list offset, and the attribute id
// to continue after (advanced by the service).
inline constexpr std::uint32_t RQ_ROW_COMPONENT = 64, RQ_ROW_GROUP = 68, RQ_ROW_KEY_COUNT = 72,
                               RQ_ROW_KEY_LIST = 76, RQ_ROW_AFTER = 80, RQ_ROW_BLOCK = 84;
// The row record at the confirm buffer's start: group id, key entries filled,
// offset of the key-entry array, attribute records written, then the attribute
// records of 16 bytes (group id, attribute id, type, value offset; 0 for a
// write-only attribute).
inline constexpr std::uint32_t ROW_GROUP = 0, ROW_KEYS_FILLED = 4, ROW_KEY_ARRAY = 8, ROW_ATTR_COUNT = 12,
                               ROW_ATTRS = 16, ROW_ATTR_SIZE = 16, ROW_KEY_ENTRY_SIZE = KEY_ENTRY_SIZE,
                               ROW_RECORD_SIZE = 32;
inline constexpr std::uint32_t RAT_GROUP = 0, RAT_ATTRIBUTE = 4, RAT_TYPE = 8, RAT_VALUE = 12;

// ---------------------------------------------------------------------------
// Install and delete (0x402, 0x403)
// ---------------------------------------------------------------------------
// CMD_INSTALL_COMPONENT: component id of the last installed component (written
// by the service), item count, items of 8 bytes: item type, offset of a counted
// string from the block start (a path for the file types, MIF text otherwise).
inline constexpr std::uint32_t IC_COMPONENT = 64, IC_COUNT = 68, IC_ITEMS = 72, IC_ITEM_SIZE = 8;
inline constexpr std::uint32_t IC_ITEM_TYPE = 0, IC_ITEM_TEXT = 4;
enum sl_install_item : std::uint32_t {
    ITEM_FILE = 2,
    ITEM_TEXT = 3,
    ITEM_FILE_ALT = 4,
    ITEM_TEXT_ALT = 5,
};
// CMD_DELETE_COMPONENT: component id.
inline constexpr std::uint32_t DC_COMPONENT = 64;

// ---------------------------------------------------------------------------
// Instrumentation requests
// ---------------------------------------------------------------------------
// Request area, written at the value place (offsets from the confirm buffer
// start): group id, attribute id, value type, (12 not written), overlay name
// offset, 0, environment code, library path offset; the strings follow at 32.
inline constexpr std::uint32_t RA_GROUP = 0, RA_ATTRIBUTE = 4, RA_TYPE = 8, RA_OVERLAY = 16, RA_ZERO = 20,
                               RA_ENVIRONMENT = 24, RA_LIBRARY = 28, RA_STRINGS = 32, RA_MIN_SPACE = 48;
