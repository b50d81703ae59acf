/* snmp_ext.h: the C interface of SNMP extension agents served by extagent.
 *
 * An extension agent is a shared object that serves one or more MIB subtrees.
 * extagent loads it with dlopen (the path comes from the registry file, see
 * docs/extagent.md), asks it for its subtrees, registers them with the DPI
 * agent, and then passes it every GET, GETNEXT and SET that falls into one of
 * them. All four entry points are called from extagent's main thread only, one
 * call at a time.
 *
 * Entry points (export them with default visibility and C linkage):
 *
 *   snmp_ext_bool SnmpExtensionInit(uint32_t uptime_reference, int *trap_event,
 *                                   snmp_ext_oid *first_subtree);
 *       Called once. uptime_reference is 0. Store in *trap_event a descriptor
 *       that becomes readable when traps are waiting (an eventfd, a pipe's read
 *       end), or -1 for none. Fill *first_subtree with the first subtree served.
 *       Return SNMP_EXT_TRUE to be used; any other value leaves the agent loaded
 *       (its trap event is still watched) but serving nothing.
 *
 *   snmp_ext_bool SnmpExtensionInitEx(snmp_ext_oid *next_subtree);   (optional)
 *       Called after a successful SnmpExtensionInit until it returns
 *       SNMP_EXT_FALSE; each TRUE gives one more subtree in *next_subtree.
 *
 *   snmp_ext_bool SnmpExtensionQuery(uint8_t request_type,
 *                                    snmp_ext_varbind_list *bindings,
 *                                    int32_t *error_status, int32_t *error_index);
 *       request_type is SNMP_EXT_REQ_GET, SNMP_EXT_REQ_GETNEXT or SNMP_EXT_REQ_SET.
 *       GET: each binding names an object and holds an SNMP_EXT_NULL value; put
 *       the object's value in its place. GETNEXT: replace each binding's name by
 *       the next object in the agent's order and give its value (a name beyond
 *       the subtree is fine: extagent answers end of MIB view for it). SET: the
 *       values to write; apply them. Set *error_status to an SNMPv1 status
 *       (SNMP_EXT_ERR_*) and *error_index to the 1-based binding it concerns
 *       (0 with no error). Return SNMP_EXT_TRUE when the request was processed,
 *       even if its status is an error; SNMP_EXT_FALSE when the agent could not
 *       process it at all (extagent then answers genErr).
 *
 *   snmp_ext_bool SnmpExtensionTrap(snmp_ext_oid *enterprise, int32_t *generic_trap,
 *                                   int32_t *specific_trap, uint32_t *time_stamp,
 *                                   snmp_ext_varbind_list *bindings);
 *       Called when the trap event is readable, again and again until it returns
 *       SNMP_EXT_FALSE. Each TRUE gives one trap: its enterprise, generic and
 *       specific numbers and its bindings (time_stamp is not used). Before
 *       returning FALSE, make the trap event unreadable again (read the eventfd),
 *       or extagent calls again at once.
 *
 * Memory: who allocates and frees what.
 *   - Everything reachable from a snmp_ext_varbind_list is allocated with
 *     malloc (or realloc): the list array, each name's ids, each object
 *     identifier value's ids, and octet bytes whose `owned` flag is non-zero.
 *     Octet bytes with owned == 0 belong to somebody else (extagent points SET
 *     values into its request this way) and are never freed through the list.
 *   - The lists extagent passes to SnmpExtensionQuery are extagent's; it frees
 *     them with snmp_ext_varbind_list_free after the answer is made. An agent
 *     that replaces a name or value frees the old one first
 *     (snmp_ext_oid_free, snmp_ext_value_free) and stores malloc'd copies (the
 *     helpers below make them). It may realloc the array to change the count.
 *   - The enterprise identifier and the binding list that SnmpExtensionTrap fills
 *     are handed to extagent, which frees them after sending the trap.
 *   - Subtree identifiers given by SnmpExtensionInit / InitEx stay the agent's:
 *     extagent copies them and never frees them.
 */
#ifndef ZEL_SNMP_EXT_H
#define ZEL_SNMP_EXT_H

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef int snmp_ext_bool;
#define SNMP_EXT_TRUE 1
#define SNMP_EXT_FALSE 0

/* Value kinds (the tag of a value). */
#define SNMP_EXT_INTEGER 0x02      /* u.integer */
#define SNMP_EXT_OCTET_STRING 0x04 /* u.octets */
#define SNMP_EXT_NULL 0x05         /* no value */
#define SNMP_EXT_OBJECT_ID 0x06    /* u.oid */
#define SNMP_EXT_IPADDRESS 0x40    /* u.octets, 4 bytes in network order */
#define SNMP_EXT_COUNTER 0x41      /* u.unsigned32 */
#define SNMP_EXT_GAUGE 0x42        /* u.unsigned32 */
#define SNMP_EXT_TIMETICKS 0x43    /* u.unsigned32, hundredths of a second */
#define SNMP_EXT_OPAQUE 0x44       /* u.octets */

/* Request types. */
#define SNMP_EXT_REQ_GET 0xA0
#define SNMP_EXT_REQ_GETNEXT 0xA1
#define SNMP_EXT_REQ_SET 0xA3

/* Error statuses (SNMPv1). */
#define SNMP_EXT_ERR_NONE 0
#define SNMP_EXT_ERR_TOO_BIG 1
#define SNMP_EXT_ERR_NO_SUCH_NAME 2
#define SNMP_EXT_ERR_BAD_VALUE 3
#define SNMP_EXT_ERR_READ_ONLY 4
#define SNMP_EXT_ERR_GEN_ERR 5

/* An object identifier: `count` arcs in `ids` (NULL when count is 0). */
typedef struct snmp_ext_oid {
    uint32_t count;
    uint32_t *ids;
} snmp_ext_oid;

typedef struct snmp_ext_octets {
    uint32_t length;
    uint8_t *bytes;
    int owned; /* non-zero: malloc'd and freed with the value */
} snmp_ext_octets;

typedef struct snmp_ext_value {
    uint8_t tag; /* SNMP_EXT_* value kind */
    union {
        int32_t integer;
        uint32_t unsigned32;
        snmp_ext_octets octets;
        snmp_ext_oid oid;
    } u;
} snmp_ext_value;

typedef struct snmp_ext_varbind {
    snmp_ext_oid name;
    snmp_ext_value value;
} snmp_ext_varbind;

typedef struct snmp_ext_varbind_list {
    snmp_ext_varbind *list;
    uint32_t count;
} snmp_ext_varbind_list;

/* The entry points, as extagent looks them up. */
typedef snmp_ext_bool (*snmp_ext_init_fn)(uint32_t, int *, snmp_ext_oid *);
typedef snmp_ext_bool (*snmp_ext_init_ex_fn)(snmp_ext_oid *);
typedef snmp_ext_bool (*snmp_ext_query_fn)(uint8_t, snmp_ext_varbind_list *, int32_t *, int32_t *);
typedef snmp_ext_bool (*snmp_ext_trap_fn)(snmp_ext_oid *, int32_t *, int32_t *, uint32_t *,
                                          snmp_ext_varbind_list *);

/* ---- Helpers (header only) ---- */

static inline void snmp_ext_oid_free(snmp_ext_oid *oid) {
    free(oid->ids);
    oid->ids = NULL;
    oid->count = 0;
}

/* Makes `oid` a malloc'd copy of `count` arcs; 0, or -1 when memory ran out. */
static inline int snmp_ext_oid_set(snmp_ext_oid *oid, const uint32_t *ids, uint32_t count) {
    uint32_t *copy = NULL;
    if (count > 0) {
        copy = (uint32_t *)malloc(sizeof(uint32_t) * count);
        if (copy == NULL) return -1;
        memcpy(copy, ids, sizeof(uint32_t) * count);
    }
    oid->ids = copy;
    oid->count = count;
    return 0;
}

/* <0, 0, >0 as `a` orders before, equal to, after `b` (arc by arc, shorter first). */
static inline int snmp_ext_oid_compare(const snmp_ext_oid *a, const snmp_ext_oid *b) {
    uint32_t n = a->count < b->count ? a->count : b->count;
    for (uint32_t i = 0; i < n; ++i)
        if (a->ids[i] != b->ids[i]) return a->ids[i] < b->ids[i] ? -1 : 1;
    return a->count == b->count ? 0 : (a->count < b->count ? -1 : 1);
}

/* Non-zero when `oid` lies inside `prefix` (starts with all its arcs). */
static inline int snmp_ext_oid_in(const snmp_ext_oid *oid, const snmp_ext_oid *prefix) {
    if (oid->count < prefix->count) return 0;
    for (uint32_t i = 0; i < prefix->count; ++i)
        if (oid->ids[i] != prefix->ids[i]) return 0;
    return 1;
}

static inline void snmp_ext_value_free(snmp_ext_value *v) {
    switch (v->tag) {
    case SNMP_EXT_OCTET_STRING:
    case SNMP_EXT_IPADDRESS:
    case SNMP_EXT_OPAQUE:
        if (v->u.octets.owned) free(v->u.octets.bytes);
        break;
    case SNMP_EXT_OBJECT_ID:
        free(v->u.oid.ids);
        break;
    default:
        break;
    }
    memset(v, 0, sizeof *v);
    v->tag = SNMP_EXT_NULL;
}

/* Makes `v` an owned copy of `length` bytes of kind `tag`; 0 or -1. */
static inline int snmp_ext_value_set_octets(snmp_ext_value *v, uint8_t tag, const void *bytes,
                                            uint32_t length) {
    uint8_t *copy = (uint8_t *)malloc(length > 0 ? length : 1);
    if (copy == NULL) return -1;
    if (length > 0) memcpy(copy, bytes, length);
    v->tag = tag;
    v->u.octets.bytes = copy;
    v->u.octets.length = length;
    v->u.octets.owned = 1;
    return 0;
}

static inline void snmp_ext_varbind_list_free(snmp_ext_varbind_list *l) {
    for (uint32_t i = 0; i < l->count; ++i) {
        snmp_ext_oid_free(&l->list[i].name);
        snmp_ext_value_free(&l->list[i].value);
    }
    free(l->list);
    l->list = NULL;
    l->count = 0;
}

#ifdef __cplusplus
}
#endif

#endif /* ZEL_SNMP_EXT_H */
