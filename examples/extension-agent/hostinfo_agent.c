/* hostinfo: an extension agent for extagent serving live figures of this machine.
 *
 * Subtree 1.3.6.1.4.1.38451.6.20 (hostInfo):
 *   .1.0            hostUptime       TimeTicks  since boot (/proc/uptime)
 *   .2.1.1.<n>      loadIndex        INTEGER    1, 2, 3
 *   .2.1.2.<n>      loadPeriod       OCTET STR  "1 min", "5 min", "15 min"
 *   .2.1.3.<n>      loadValue        Gauge      load average x 100 (/proc/loadavg)
 *   .3.0            memTotalKB       Gauge      (/proc/meminfo MemTotal)
 *   .4.0            memAvailableKB   Gauge      (/proc/meminfo MemAvailable)
 *   .5.0            loadThreshold    INTEGER    read-write, load x 100 (default 400)
 *
 * Every few seconds (ZEL_HOSTINFO_INTERVAL, default 5) it compares the 1-minute
 * load with loadThreshold; when the load rises to or above it, one trap goes out:
 * enterprise 1.3.6.1.4.1.38451.6.20, generic 6 (enterprise specific), specific 1,
 * with loadValue.1 and loadThreshold.0. The next trap needs the load to fall below
 * the threshold first, or a new threshold to be set. The trap event handed to
 * extagent is a timerfd.
 */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include "snmp_ext.h"

#define EXPORT __attribute__((visibility("default")))

static uint32_t base[] = {1, 3, 6, 1, 4, 1, 38451, 6, 20};
#define BASE_LEN 9
#define MAX_ARCS 16
#define MAX_OBJECTS 16

static int32_t threshold = 400;
static int above = 0;
static int timer = -1;

typedef struct {
    uint32_t ids[MAX_ARCS];
    uint32_t len;
    uint8_t tag;
    uint32_t number;
    char text[16];
    int writable;
} instance;

static int read_file(const char *path, char *buf, size_t size) {
    FILE *f = fopen(path, "r");
    if (f == NULL) return -1;
    size_t n = fread(buf, 1, size - 1, f);
    fclose(f);
    buf[n] = '\0';
    return 0;
}

static void loads(uint32_t out[3]) {
    char buf[256];
    double l[3] = {0, 0, 0};
    if (read_file("/proc/loadavg", buf, sizeof buf) == 0) sscanf(buf, "%lf %lf %lf", &l[0], &l[1], &l[2]);
    for (int i = 0; i < 3; ++i) out[i] = (uint32_t)(l[i] * 100.0 + 0.5);
}

static uint32_t meminfo(const char *field) {
    char buf[8192];
    if (read_file("/proc/meminfo", buf, sizeof buf) != 0) return 0;
    const char *p = strstr(buf, field);
    if (p == NULL) return 0;
    return (uint32_t)strtoul(p + strlen(field), NULL, 10);
}

static uint32_t uptime_ticks(void) {
    char buf[128];
    double up = 0;
    if (read_file("/proc/uptime", buf, sizeof buf) == 0) sscanf(buf, "%lf", &up);
    if (up < 0) up = 0;
    /* TimeTicks wrap after 497 days; a double beyond 2^32 cast straight to
     * uint32_t is undefined, so the wrap goes through 64 bits. */
    return (uint32_t)(uint64_t)(up * 100.0);
}

static void add(instance *all, size_t *n, const uint32_t *suffix, uint32_t len, uint8_t tag, uint32_t number,
                const char *text, int writable) {
    instance *x = &all[(*n)++];
    memcpy(x->ids, base, sizeof base);
    memcpy(x->ids + BASE_LEN, suffix, len * sizeof(uint32_t));
    x->len = BASE_LEN + len;
    x->tag = tag;
    x->number = number;
    x->writable = writable;
    x->text[0] = '\0';
    if (text) snprintf(x->text, sizeof x->text, "%s", text);
}

/* Every instance, in object-identifier order, with its current value. */
static size_t snapshot(instance *all) {
    static const char *periods[] = {"1 min", "5 min", "15 min"};
    uint32_t l[3];
    loads(l);
    size_t n = 0;
    add(all, &n, (uint32_t[]){1, 0}, 2, SNMP_EXT_TIMETICKS, uptime_ticks(), NULL, 0);
    for (uint32_t col = 1; col <= 3; ++col)
        for (uint32_t row = 1; row <= 3; ++row) {
            uint32_t s[] = {2, 1, col, row};
            if (col == 1) add(all, &n, s, 4, SNMP_EXT_INTEGER, row, NULL, 0);
            if (col == 2) add(all, &n, s, 4, SNMP_EXT_OCTET_STRING, 0, periods[row - 1], 0);
            if (col == 3) add(all, &n, s, 4, SNMP_EXT_GAUGE, l[row - 1], NULL, 0);
        }
    add(all, &n, (uint32_t[]){3, 0}, 2, SNMP_EXT_GAUGE, meminfo("MemTotal:"), NULL, 0);
    add(all, &n, (uint32_t[]){4, 0}, 2, SNMP_EXT_GAUGE, meminfo("MemAvailable:"), NULL, 0);
    add(all, &n, (uint32_t[]){5, 0}, 2, SNMP_EXT_INTEGER, (uint32_t)threshold, NULL, 1);
    return n;
}

static int compare(const snmp_ext_oid *name, const instance *x) {
    snmp_ext_oid o = {x->len, (uint32_t *)x->ids};
    return snmp_ext_oid_compare(name, &o);
}

static int put_value(snmp_ext_varbind *vb, const instance *x) {
    snmp_ext_value_free(&vb->value);
    if (x->tag == SNMP_EXT_OCTET_STRING)
        return snmp_ext_value_set_octets(&vb->value, x->tag, x->text, (uint32_t)strlen(x->text));
    vb->value.tag = x->tag;
    if (x->tag == SNMP_EXT_INTEGER) vb->value.u.integer = (int32_t)x->number;
    else vb->value.u.unsigned32 = x->number;
    return 0;
}

EXPORT snmp_ext_bool SnmpExtensionInit(uint32_t uptime_reference, int *trap_event, snmp_ext_oid *first) {
    (void)uptime_reference;
    const char *s = getenv("ZEL_HOSTINFO_INTERVAL");
    long seconds = s ? strtol(s, NULL, 10) : 5;
    if (seconds < 1) seconds = 1;
    timer = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    if (timer >= 0) {
        struct itimerspec t = {{seconds, 0}, {seconds, 0}};
        timerfd_settime(timer, 0, &t, NULL);
    }
    *trap_event = timer;
    first->ids = base;
    first->count = BASE_LEN;
    return SNMP_EXT_TRUE;
}

EXPORT snmp_ext_bool SnmpExtensionQuery(uint8_t type, snmp_ext_varbind_list *l, int32_t *status, int32_t *index) {
    instance all[MAX_OBJECTS];
    const size_t n = snapshot(all);
    *status = SNMP_EXT_ERR_NONE;
    *index = 0;
    for (uint32_t i = 0; i < l->count; ++i) {
        snmp_ext_varbind *vb = &l->list[i];
        size_t k = 0;
        if (type == SNMP_EXT_REQ_GETNEXT) {
            while (k < n && compare(&vb->name, &all[k]) >= 0) ++k;
            snmp_ext_oid_free(&vb->name);
            if (k == n) { /* past the table: the first name after the subtree */
                uint32_t after[BASE_LEN];
                memcpy(after, base, sizeof base);
                after[BASE_LEN - 1] += 1;
                if (snmp_ext_oid_set(&vb->name, after, BASE_LEN) != 0) return SNMP_EXT_FALSE;
                snmp_ext_value_free(&vb->value);
                continue;
            }
            if (snmp_ext_oid_set(&vb->name, all[k].ids, all[k].len) != 0 || put_value(vb, &all[k]) != 0)
                return SNMP_EXT_FALSE;
            continue;
        }
        while (k < n && compare(&vb->name, &all[k]) != 0) ++k;
        if (k == n) {
            *status = SNMP_EXT_ERR_NO_SUCH_NAME;
            *index = (int32_t)(i + 1);
            return SNMP_EXT_TRUE;
        }
        if (type == SNMP_EXT_REQ_GET) {
            if (put_value(vb, &all[k]) != 0) return SNMP_EXT_FALSE;
            continue;
        }
        if (!all[k].writable) {
            *status = SNMP_EXT_ERR_READ_ONLY;
            *index = (int32_t)(i + 1);
            return SNMP_EXT_TRUE;
        }
        if (vb->value.tag != SNMP_EXT_INTEGER || vb->value.u.integer < 0) {
            *status = SNMP_EXT_ERR_BAD_VALUE;
            *index = (int32_t)(i + 1);
            return SNMP_EXT_TRUE;
        }
        threshold = vb->value.u.integer;
        above = 0;   /* a new threshold re-arms the trap */
    }
    return SNMP_EXT_TRUE;
}

EXPORT snmp_ext_bool SnmpExtensionTrap(snmp_ext_oid *enterprise, int32_t *generic, int32_t *specific,
                                       uint32_t *time_stamp, snmp_ext_varbind_list *l) {
    uint64_t expirations;
    if (read(timer, &expirations, sizeof expirations) != sizeof expirations) return SNMP_EXT_FALSE;
    uint32_t ld[3];
    loads(ld);
    const int now_above = ld[0] >= (uint32_t)threshold;
    const int crossed = now_above && !above;
    above = now_above;
    if (!crossed) return SNMP_EXT_FALSE;
    static uint32_t load1[] = {1, 3, 6, 1, 4, 1, 38451, 6, 20, 2, 1, 3, 1};
    static uint32_t thr[] = {1, 3, 6, 1, 4, 1, 38451, 6, 20, 5, 0};
    l->list = (snmp_ext_varbind *)calloc(2, sizeof(snmp_ext_varbind));
    if (l->list == NULL) return SNMP_EXT_FALSE;
    l->count = 2;
    if (snmp_ext_oid_set(&l->list[0].name, load1, 13) != 0 || snmp_ext_oid_set(&l->list[1].name, thr, 11) != 0 ||
        snmp_ext_oid_set(enterprise, base, BASE_LEN) != 0) {
        snmp_ext_varbind_list_free(l);
        return SNMP_EXT_FALSE;
    }
    l->list[0].value.tag = SNMP_EXT_GAUGE;
    l->list[0].value.u.unsigned32 = ld[0];
    l->list[1].value.tag = SNMP_EXT_INTEGER;
    l->list[1].value.u.integer = threshold;
    *generic = 6;
    *specific = 1;
    *time_stamp = uptime_ticks();
    return SNMP_EXT_TRUE;
}
