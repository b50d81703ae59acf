/* dmi_ci.h: the C interface of instrumentation libraries of the DMI service
 * layer (Kavel).
 *
 * An instrumentation library is a shared object named by a MIF path (the
 * Unix entry of a "Start Path" block, else its Win32 entry; attributes whose value is an overlay of
 * that path's name are served by it). The service loads it with dlopen when a
 * command first needs one of its values and calls it on the service's worker
 * thread. It exports two functions:
 *
 *   uint32_t DmiCiInvoke(void *block);
 *       A request. Return 0 when accepted: the answer then comes through
 *       DmiCiRespond, from this call or later from any thread. Return
 *       DMI_CI_GONE when the instrumentation can no longer serve anything.
 *       Any other value ends the request at once with that value as its
 *       status (for example DMI_CI_ATTRIBUTE_NOT_FOUND).
 *
 *   void DmiCiCancel(void);
 *       Withdraws the request in progress. Once it returns the library must
 *       not touch that request's block any more. It runs on the service's
 *       worker thread while the service holds its lock: it must not wait for
 *       a thread that may be calling DmiCiRespond.
 *
 * The service hands over one request at a time: DmiCiInvoke is not called
 * again before the previous request was answered (or cancelled).
 *
 * The block. `block` points at the command block (the 64-byte header and the
 * command's own fields, its length at offset 8) immediately followed by its
 * confirm buffer (length at offset 28). It is the library's to read and write
 * until it answers. Every field is a 32-bit little-endian word; read and write
 * them with dmi_ci_get32 / dmi_ci_put32 (the block is not aligned for structs).
 *
 * No field of the block holds an address. The fields the service sets for a
 * request:
 *   48  request offset: offset, from the block start, of the request entry
 *       being served (get: 16-byte entries group, key count, key list offset,
 *       attribute id; set, reserve, release: 20-byte entries, the fifth word
 *       the offset of the new value from the block start); 0 for row commands
 *   52  value space: bytes the library may write at the value place
 *   56  value place: offset FROM THE BLOCK START where the value goes
 *       (dmi_ci_value_place resolves it; it lies inside the confirm buffer)
 *   60  response routine: a token; pass it back to DmiCiRespond unchanged
 * The command code is at offset 4 (0x300 get, 0x301 set, 0x302 reserve,
 * 0x303 release, 0x304 to 0x306 rows); the component id at 64.
 *
 * The request area, which the service writes at the value place before the
 * call (offsets from the start of the confirm buffer, which begins at the
 * block's command length):
 *    0  group id            4  attribute id        8  value type
 *   16  offset of the overlay name (counted string), 0 when none
 *   24  environment code (4 for a Unix path, 6 for a Win32 one)
 *   28  offset of the library path (counted string)
 * A counted string is a 32-bit length followed by that many bytes.
 * Read what you need from it before writing the value over it.
 *
 * The value. For a get or row command write the value at the value place: 4
 * bytes for DT_COUNTER, DT_GAUGE and DT_INTEGER, 8 for DT_COUNTER64 and
 * DT_INTEGER64, 28 for DT_DATE, and for DT_OCTETSTRING and DT_DISPLAYSTRING a
 * counted string (its length word included), never more than the value space.
 * The service moves it into the answer. For a set the new value is in the
 * block at the offset the request entry names; store it and answer 0.
 *
 * The answer: fill a DmiCiAnswer (level check DMI_CI_LEVEL_CHECK, the block
 * given to DmiCiInvoke, the status: 0 or a status code) and call
 * DmiCiRespond(token at offset 60, &answer). The service copies what it needs
 * before DmiCiRespond returns; the block is not the library's after that.
 * DmiCiRespond is provided by the service process that loaded the library.
 */
#ifndef DMI_CI_H
#define DMI_CI_H

#include <stdint.h>
#include <string.h>

#ifdef __cplusplus
extern "C" {
#endif

#define DMI_CI_LEVEL_CHECK 0x444D4931u

/* Header offsets of the command block. */
#define DMI_CI_COMMAND 4
#define DMI_CI_LENGTH 8
#define DMI_CI_CONFIRM_LENGTH 28
#define DMI_CI_REQUEST_OFFSET 48
#define DMI_CI_VALUE_SPACE 52
#define DMI_CI_VALUE_PLACE 56
#define DMI_CI_RESPONSE 60
#define DMI_CI_COMPONENT 64

/* Request area offsets (from the confirm buffer start). */
#define DMI_CI_RA_GROUP 0
#define DMI_CI_RA_ATTRIBUTE 4
#define DMI_CI_RA_TYPE 8
#define DMI_CI_RA_OVERLAY 16
#define DMI_CI_RA_ENVIRONMENT 24
#define DMI_CI_RA_LIBRARY 28

/* Command codes. */
#define DMI_CI_GET 0x300u
#define DMI_CI_SET 0x301u
#define DMI_CI_RESERVE 0x302u
#define DMI_CI_RELEASE 0x303u
#define DMI_CI_GET_ROW 0x304u
#define DMI_CI_GET_FIRST_ROW 0x305u
#define DMI_CI_GET_NEXT_ROW 0x306u

/* Value types. */
#define DMI_CI_COUNTER 1u
#define DMI_CI_COUNTER64 2u
#define DMI_CI_GAUGE 3u
#define DMI_CI_INTEGER 5u
#define DMI_CI_INTEGER64 6u
#define DMI_CI_OCTETSTRING 7u
#define DMI_CI_DISPLAYSTRING 8u
#define DMI_CI_DATE 11u

/* Statuses a library commonly answers with. */
#define DMI_CI_OK 0u
#define DMI_CI_ATTRIBUTE_NOT_FOUND 256u
#define DMI_CI_VALUE_TOO_LONG 257u
#define DMI_CI_READ_ONLY 262u
#define DMI_CI_NO_SPACE 512u
#define DMI_CI_GONE 65539u

typedef struct DmiCiAnswer {
    uint32_t level_check; /* DMI_CI_LEVEL_CHECK */
    uint32_t status;      /* 0 or the status the command ends with */
    void *block;          /* the block given to DmiCiInvoke */
} DmiCiAnswer;

/* Exported by the library. */
uint32_t DmiCiInvoke(void *block);
void DmiCiCancel(void);

/* Provided by the service. */
void DmiCiRespond(uint32_t response_routine, const DmiCiAnswer *answer);

static inline uint32_t dmi_ci_get32(const void *base, uint32_t off) {
    const uint8_t *p = (const uint8_t *)base + off;
    return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
}
static inline void dmi_ci_put32(void *base, uint32_t off, uint32_t v) {
    uint8_t *p = (uint8_t *)base + off;
    p[0] = (uint8_t)v;
    p[1] = (uint8_t)(v >> 8);
    p[2] = (uint8_t)(v >> 16);
    p[3] = (uint8_t)(v >> 24);
}
/* The confirm buffer of a block. */
static inline uint8_t *dmi_ci_confirm(void *block) { return (uint8_t *)block + dmi_ci_get32(block, DMI_CI_LENGTH); }
/* The value place of a request. */
static inline uint8_t *dmi_ci_value_place(void *block) {
    return (uint8_t *)block + dmi_ci_get32(block, DMI_CI_VALUE_PLACE);
}
/* Writes a counted string of `len` bytes at the value place; 0 when it does
 * not fit the value space. */
static inline int dmi_ci_put_string(void *block, const char *text, uint32_t len) {
    if (dmi_ci_get32(block, DMI_CI_VALUE_SPACE) < 4 || len > dmi_ci_get32(block, DMI_CI_VALUE_SPACE) - 4) return 0;
    uint8_t *at = dmi_ci_value_place(block);
    dmi_ci_put32(at, 0, len);
    memcpy(at + 4, text, len);
    return 1;
}
/* Answers the request in `block` with `status`. */
static inline void dmi_ci_answer(void *block, uint32_t status) {
    DmiCiAnswer a;
    a.level_check = DMI_CI_LEVEL_CHECK;
    a.status = status;
    a.block = block;
    DmiCiRespond(dmi_ci_get32(block, DMI_CI_RESPONSE), &a);
}

#ifdef __cplusplus
}
#endif

#endif /* DMI_CI_H */
