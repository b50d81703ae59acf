/* Extension agents of the tests, on the interface of snmp_ext.h.
 *
 * Agent A: subtrees 1.3.6.1.4.1.38451.6.98.1 (one object of every value kind, a
 * writable integer) and, through SnmpExtensionInitEx, 1.3.6.1.4.1.38451.6.98.3.
 * Setting the writable integer (.98.1.3.0) to 99 raises a trap with three
 * bindings; a GET of .98.1.66.0 is refused (the query returns FALSE).
 * Agent B (TEST_AGENT_B): subtree 1.3.6.1.4.1.38451.6.97, one string, no
 * SnmpExtensionInitEx, no trap event.
 */
#include <stdint.h>
#include <string.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "snmp_ext.h"

#define EXPORT __attribute__((visibility("default")))
#define MAXLEN 16

/* An entry uses either number or text, depending on tag. Only the first len arcs of ids count; the
   rest are zero padding. */
typedef struct {
    uint32_t len;
    uint32_t ids[MAXLEN];
    uint8_t tag;
    int32_t number;
    const char *text; /* octets, or the arcs of an OID value as text */
} object;

#ifndef TEST_AGENT_B
/* Keep the entries in ascending OID order: GETNEXT takes the first one greater than the name asked
   for, so after .98.1.9.0 it crosses into the second subtree and finds .98.3.1.0. Positions matter
   too: index 2 is the writable integer, and the first three entries are the trap's bindings. */
static object objects[] = {
    {12, {1, 3, 6, 1, 4, 1, 38451, 6, 98, 1, 1, 0}, SNMP_EXT_INTEGER, 42, 0},
    {12, {1, 3, 6, 1, 4, 1, 38451, 6, 98, 1, 2, 0}, SNMP_EXT_OCTET_STRING, 0, "hello"},
    {12, {1, 3, 6, 1, 4, 1, 38451, 6, 98, 1, 3, 0}, SNMP_EXT_INTEGER, 5, 0},
    {12, {1, 3, 6, 1, 4, 1, 38451, 6, 98, 1, 4, 0}, SNMP_EXT_OBJECT_ID, 0, 0},
    {12, {1, 3, 6, 1, 4, 1, 38451, 6, 98, 1, 5, 0}, SNMP_EXT_COUNTER, 1000, 0},
    {12, {1, 3, 6, 1, 4, 1, 38451, 6, 98, 1, 6, 0}, SNMP_EXT_IPADDRESS, 0, "\x7f\x00\x00\x01"},
    {12, {1, 3, 6, 1, 4, 1, 38451, 6, 98, 1, 7, 0}, SNMP_EXT_TIMETICKS, 360000, 0},
    {12, {1, 3, 6, 1, 4, 1, 38451, 6, 98, 1, 8, 0}, SNMP_EXT_GAUGE, 77, 0},
    {12, {1, 3, 6, 1, 4, 1, 38451, 6, 98, 1, 9, 0}, SNMP_EXT_OPAQUE, 0, "\x01\x02"},
    {12, {1, 3, 6, 1, 4, 1, 38451, 6, 98, 3, 1, 0}, SNMP_EXT_INTEGER, 7, 0},
};
static uint32_t subtree1[] = {1, 3, 6, 1, 4, 1, 38451, 6, 98, 1};
static uint32_t subtree2[] = {1, 3, 6, 1, 4, 1, 38451, 6, 98, 3};
static uint32_t enterprise[] = {1, 3, 6, 1, 4, 1, 38451, 6, 98};
static const uint32_t oid_value[] = {1, 3, 6, 1, 4, 1, 38451};
#else
static object objects[] = {
    {11, {1, 3, 6, 1, 4, 1, 38451, 6, 97, 1, 0}, SNMP_EXT_OCTET_STRING, 0, "agent b"},
};
static uint32_t subtree1[] = {1, 3, 6, 1, 4, 1, 38451, 6, 97};
#endif

#define COUNT (sizeof objects / sizeof objects[0])

static int trap_fd = -1;
#ifndef TEST_AGENT_B
/* Traps raised by a set and not yet handed out by SnmpExtensionTrap. This count, not the event,
   decides whether a trap is delivered. */
static int traps_waiting = 0;
#endif
#ifndef TEST_AGENT_B
static int subtrees_given = 0;
#endif

/* Wraps the entry's arcs without copying them, so b must not be freed. A result of zero or more
   means that the name is not before the object. */
static int compare(const snmp_ext_oid *name, const object *o) {
    snmp_ext_oid b = {o->len, (uint32_t *)o->ids};
    return snmp_ext_oid_compare(name, &b);
}

/* Releases the old value first, because a request's binding may already hold one, then stores the
   value in the union member that fits the tag. Counter, gauge and timeticks share the default
   case. */
static int fill(snmp_ext_varbind *vb, const object *o) {
    snmp_ext_value_free(&vb->value);
    switch (o->tag) {
    case SNMP_EXT_OCTET_STRING:
    case SNMP_EXT_OPAQUE:
    case SNMP_EXT_IPADDRESS: {
        /* Only plain strings are measured with strlen. The address 7f 00 00 01 contains zero bytes
           and would come out with length 1 instead of 4. */
        uint32_t n = o->tag == SNMP_EXT_IPADDRESS ? 4 : o->tag == SNMP_EXT_OPAQUE ? 2 : (uint32_t)strlen(o->text);
        return snmp_ext_value_set_octets(&vb->value, o->tag, o->text, n);
    }
#ifndef TEST_AGENT_B
    case SNMP_EXT_OBJECT_ID:
        vb->value.tag = SNMP_EXT_OBJECT_ID;
        return snmp_ext_oid_set(&vb->value.u.oid, oid_value, 7);
#endif
    case SNMP_EXT_INTEGER:
        vb->value.tag = o->tag;
        vb->value.u.integer = o->number;
        return 0;
    default:
        vb->value.tag = o->tag;
        vb->value.u.unsigned32 = (uint32_t)o->number;
        return 0;
    }
}

EXPORT snmp_ext_bool SnmpExtensionInit(uint32_t uptime_reference, int *trap_event, snmp_ext_oid *first) {
    (void)uptime_reference;
#ifndef TEST_AGENT_B
    /* Non-blocking, so that the read in SnmpExtensionTrap returns at once when the event is not
       signalled. */
    trap_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
#endif
    *trap_event = trap_fd;
    first->ids = subtree1;
    first->count = sizeof subtree1 / sizeof subtree1[0];
    return SNMP_EXT_TRUE;
}

#ifndef TEST_AGENT_B
EXPORT snmp_ext_bool SnmpExtensionInitEx(snmp_ext_oid *next) {
    /* The first call hands out subtree2; each later call returns FALSE, meaning there are no more
       subtrees. */
    if (subtrees_given++ > 0) return SNMP_EXT_FALSE;
    next->ids = subtree2;
    next->count = sizeof subtree2 / sizeof subtree2[0];
    return SNMP_EXT_TRUE;
}
#endif

/* Handles the bindings in order. An object error is reported through status and a 1-based index
   with a TRUE return, while FALSE refuses the whole query. Bindings before a failing one have
   already been processed, so an earlier set stays in force. */
EXPORT snmp_ext_bool SnmpExtensionQuery(uint8_t type, snmp_ext_varbind_list *l, int32_t *status, int32_t *index) {
    *status = SNMP_EXT_ERR_NONE;
    *index = 0;
    for (uint32_t i = 0; i < l->count; ++i) {
        snmp_ext_varbind *vb = &l->list[i];
        size_t k = 0;
        if (type == SNMP_EXT_REQ_GETNEXT) {
            while (k < COUNT && compare(&vb->name, &objects[k]) >= 0) ++k;
            /* Freed only after the search, which still compares against the old name. */
            snmp_ext_oid_free(&vb->name);
            if (k == COUNT) { /* past the last object: a name beyond every subtree */
                static const uint32_t beyond[] = {1, 3, 6, 1, 4, 1, 38451, 7};
                snmp_ext_oid_set(&vb->name, beyond, 8);
                snmp_ext_value_free(&vb->value);
                continue;
            }
            snmp_ext_oid_set(&vb->name, objects[k].ids, objects[k].len);
            fill(vb, &objects[k]);
            continue;
        }
        while (k < COUNT && compare(&vb->name, &objects[k]) != 0) ++k;
#ifndef TEST_AGENT_B
        /* In .98.1.66.0 the arc 66 is at index 10. The length is checked first so that shorter
           names are not read past their end, and the test precedes the no-such-name answer that
           would otherwise apply. */
        if (vb->name.count == 12 && vb->name.ids[10] == 66) return SNMP_EXT_FALSE;
#endif
        if (k == COUNT) {
            *status = SNMP_EXT_ERR_NO_SUCH_NAME;
            *index = (int32_t)(i + 1);
            return SNMP_EXT_TRUE;
        }
        if (type == SNMP_EXT_REQ_GET) {
            fill(vb, &objects[k]);
            continue;
        }
#ifndef TEST_AGENT_B
        if (k != 2) { /* only .98.1.3.0 is writable */
            *status = SNMP_EXT_ERR_READ_ONLY;
            *index = (int32_t)(i + 1);
            return SNMP_EXT_TRUE;
        }
        if (vb->value.tag != SNMP_EXT_INTEGER) {
            *status = SNMP_EXT_ERR_BAD_VALUE;
            *index = (int32_t)(i + 1);
            return SNMP_EXT_TRUE;
        }
        objects[k].number = vb->value.u.integer;
        /* The trap is counted before the eventfd is signalled, so the count is already there when
           the event is noticed. */
        if (objects[k].number == 99) {
            uint64_t one = 1;
            ++traps_waiting;
            if (write(trap_fd, &one, sizeof one) != sizeof one) return SNMP_EXT_FALSE;
        }
#else
        *status = SNMP_EXT_ERR_READ_ONLY;
        *index = (int32_t)(i + 1);
#endif
    }
    return SNMP_EXT_TRUE;
}

/* Each call hands out one trap. After two sets to 99, two calls return TRUE; the third finds none
   waiting, resets the eventfd by reading it and returns FALSE. */
EXPORT snmp_ext_bool SnmpExtensionTrap(snmp_ext_oid *ent, int32_t *generic, int32_t *specific, uint32_t *stamp,
                                       snmp_ext_varbind_list *l) {
    (void)stamp;
#ifndef TEST_AGENT_B
    if (traps_waiting == 0) {
        uint64_t n;
        if (read(trap_fd, &n, sizeof n) < 0) { /* already unreadable */
        }
        return SNMP_EXT_FALSE;
    }
    --traps_waiting;
    /* Generic trap 6 means enterprise-specific, so the enterprise OID and specific code 1 together
       identify the trap. */
    snmp_ext_oid_set(ent, enterprise, sizeof enterprise / sizeof enterprise[0]);
    *generic = 6;
    *specific = 1;
    l->count = 3;
    /* Zeroed memory matters here, because fill frees each binding's old value before setting a new
       one. */
    l->list = (snmp_ext_varbind *)calloc(3, sizeof(snmp_ext_varbind));
    if (l->list == NULL) return SNMP_EXT_FALSE;
    /* Values are read now, not when the trap was raised, so the third binding shows whatever
       .98.1.3.0 currently holds. */
    for (int i = 0; i < 3; ++i) {
        snmp_ext_oid_set(&l->list[i].name, objects[i].ids, objects[i].len);
        fill(&l->list[i], &objects[i]);
    }
    return SNMP_EXT_TRUE;
#else
    (void)ent;
    (void)generic;
    (void)specific;
    (void)l;
    return SNMP_EXT_FALSE;
#endif
}
