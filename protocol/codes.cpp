/*
 * Turns a numeric status into fixed English text by searching one constant table from top to
 * bottom. Nothing is allocated, formatted or changed, so calls from several threads do not affect
 * each other, and a returned text stays valid for the life of the program.
 */
#include "protocol/codes.h"

const char* sl_status_name(std::uint32_t status) {
    struct Row { std::uint32_t code; const char* name; };
    // The codes are sparse, running from 0 to 65539, so each row carries its own code instead of
    // being found by index. A status added to sl_status needs a row here too; without one the code
    // still compiles but the status has no text.
    static constexpr Row rows[] = {
        {SL_OK, "success"},
        {SL_MORE_DATA, "more data"},
        {SL_ATTRIBUTE_NOT_FOUND, "attribute not found"},
        {SL_VALUE_TOO_LONG, "value longer than the attribute's maximum size"},
        {SL_COMPONENT_NOT_FOUND, "component not found"},
        {SL_ENUM_NO_NAME, "enumeration element has no name"},
        {SL_GROUP_NOT_FOUND, "group not found"},
        {SL_KEYS_NO_ROW, "keys do not select a row"},
        {SL_READ_ONLY, "attribute is read-only"},
        {SL_WRITE_ONLY, "attribute is write-only"},
        {SL_NO_DESCRIPTION, "description not found"},
        {SL_NO_MORE, "no further attribute or row"},
        {SL_NO_CI_REGISTERED, "no component interface registered for the attribute"},
        {SL_UNSUPPORTED, "attribute access unsupported"},
        {SL_NO_PRAGMA, "group has no pragma"},
        {SL_ACCESS_UNKNOWN, "attribute access unknown"},
        {SL_CONFIRM_TOO_SMALL, "confirm buffer too small"},
        {SL_BAD_BUFFER, "bad buffer or offset"},
        {SL_UNKNOWN_COMMAND, "command not recognised"},
        {SL_BAD_MGMT_HANDLE, "management handle not registered"},
        {SL_OUT_OF_MEMORY, "out of memory or queue refused"},
        {SL_NO_RESPONSE_ROUTINE, "no response routine"},
        {SL_NO_CONFIRM_BUFFER, "no confirm buffer"},
        {SL_BAD_LEVEL_CHECK, "level check not recognised"},
        {SL_CI_NOT_FOUND, "component interface not found"},
        {SL_NO_ACCESS_ROUTINE, "no access routine"},
        {SL_CANNOT_WRITE, "cannot write MIF text or delete component"},
        {SL_BAD_INSTALL_TYPE, "install item of unrecognised type"},
        {SL_NO_CANCEL_ROUTINE, "no cancel routine"},
        {SL_LIBRARY_REFUSED, "instrumentation library refused"},
        {SL_FAULT, "fault while the command ran"},
        {SL_NOT_PERMITTED, "not permitted"},
        {SL_CI_HANDOFF_FAILED, "request cannot be handed to the component interface"},
        {SL_CI_CANCELLED, "instrumentation cancelled or gone"},
    };
    for (const Row& r : rows)
        if (r.code == status) return r.name;
    // A gap such as 263 matches no row and ends here, so callers must test for null before using
    // the result.
    return nullptr;
}
