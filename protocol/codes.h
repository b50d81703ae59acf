// Command codes, command-block status codes and the level-check words shared by
// the service, its client library, the tools and the translator.
#pragma once

#include <cstdint>

// Level-check word at offset 0 of every command and event block: the bytes
// "1IMD" or "11MD" in memory. Anything else is refused with SL_BAD_LEVEL_CHECK.
inline constexpr std::uint32_t SL_LEVEL_CHECK_A = 0x444D4931u;
inline constexpr std::uint32_t SL_LEVEL_CHECK_B = 0x444D3131u;

constexpr bool sl_level_check_ok(std::uint32_t w) { return w == SL_LEVEL_CHECK_A || w == SL_LEVEL_CHECK_B; }

enum sl_command : std::uint32_t {
    CMD_REGISTER_MGMT = 0x100,
    CMD_UNREGISTER_MGMT = 0x101,
    CMD_CANCEL = 0x102,
    CMD_LIST_COMPONENT = 0x200,
    CMD_LIST_FIRST_COMPONENT = 0x201,
    CMD_LIST_NEXT_COMPONENT = 0x202,
    CMD_LIST_COMPONENT_DESC = 0x203,
    CMD_LIST_GROUP = 0x204,
    CMD_LIST_FIRST_GROUP = 0x205,
    CMD_LIST_NEXT_GROUP = 0x206,
    CMD_LIST_GROUP_DESC = 0x207,
    CMD_LIST_ATTRIBUTE = 0x208,
    CMD_LIST_FIRST_ATTRIBUTE = 0x209,
    CMD_LIST_NEXT_ATTRIBUTE = 0x20A,
    CMD_LIST_ATTRIBUTE_DESC = 0x20B,
    CMD_LIST_GROUP_PRAGMA = 0x20C,
    CMD_GET_ATTRIBUTE = 0x300,
    CMD_SET_ATTRIBUTE = 0x301,
    CMD_RESERVE_ATTRIBUTE = 0x302,
    CMD_RELEASE_ATTRIBUTE = 0x303,
    CMD_GET_ROW = 0x304,
    CMD_GET_FIRST_ROW = 0x305,
    CMD_GET_NEXT_ROW = 0x306,
    CMD_REGISTER_CI = 0x400,
    CMD_UNREGISTER_CI = 0x401,
    CMD_INSTALL_COMPONENT = 0x402,
    CMD_DELETE_COMPONENT = 0x403,
};

// Families of command codes.
constexpr bool sl_is_value_command(std::uint32_t code) { return code >= CMD_GET_ATTRIBUTE && code <= CMD_RELEASE_ATTRIBUTE; }
constexpr bool sl_is_set_type(std::uint32_t code) { return code >= CMD_SET_ATTRIBUTE && code <= CMD_RELEASE_ATTRIBUTE; }
constexpr bool sl_is_row_command(std::uint32_t code) { return code >= CMD_GET_ROW && code <= CMD_GET_NEXT_ROW; }

// Status codes written to offset 44 of a command block; 0 is success.
enum sl_status : std::uint32_t {
    SL_OK = 0,
    SL_MORE_DATA = 1,
    SL_ATTRIBUTE_NOT_FOUND = 256,
    SL_VALUE_TOO_LONG = 257,
    SL_COMPONENT_NOT_FOUND = 258,
    SL_ENUM_NO_NAME = 259,
    SL_GROUP_NOT_FOUND = 260,
    SL_KEYS_NO_ROW = 261,
    SL_READ_ONLY = 262,
    SL_WRITE_ONLY = 264,
    SL_NO_DESCRIPTION = 265,
    SL_NO_MORE = 266,
    SL_NO_CI_REGISTERED = 267,
    SL_UNSUPPORTED = 269,
    SL_NO_PRAGMA = 270,
    SL_ACCESS_UNKNOWN = 271,
    SL_CONFIRM_TOO_SMALL = 512,
    SL_BAD_BUFFER = 513,
    SL_UNKNOWN_COMMAND = 514,
    SL_BAD_MGMT_HANDLE = 515,
    SL_OUT_OF_MEMORY = 516,
    SL_NO_RESPONSE_ROUTINE = 517,
    SL_NO_CONFIRM_BUFFER = 518,
    SL_BAD_LEVEL_CHECK = 520,
    SL_CI_NOT_FOUND = 521,
    SL_NO_ACCESS_ROUTINE = 524,
    SL_CANNOT_WRITE = 525,
    SL_BAD_INSTALL_TYPE = 528,
    SL_NO_CANCEL_ROUTINE = 532,
    SL_LIBRARY_REFUSED = 4097,
    SL_FAULT = 24581,
    SL_CI_HANDOFF_FAILED = 24584,
    // The sender may not change: not root, not the service's user, not in the admin group.
    SL_NOT_PERMITTED = 24590,
    SL_CI_CANCELLED = 65539,
};

// A short English name of a status code for tools ("attribute not found"), or
// nullptr for a code the table does not know.
const char* sl_status_name(std::uint32_t status);

// The service's parameters key in the registry, read by the service and its tools.
inline constexpr const char* SL_PARAMETERS_KEY = "HKEY_LOCAL_MACHINE\\Software\\ZEL\\FWA\\Parameters";

// The registry value (under the service's parameters key) naming the group
// whose members may change what the service holds, and its default.
inline constexpr const char* SL_ADMIN_GROUP_VALUE = "AdminGroup";
inline constexpr const char* SL_ADMIN_GROUP_DEFAULT = "zel-dmi";
