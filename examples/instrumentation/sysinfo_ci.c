/* An example instrumentation library: serves live figures of this machine
 * (uptime, load averages, memory) read from /proc, for the attributes of
 * sysinfo.mif whose values are overlays of the path "sysinfo".
 *
 * It answers every request at once, from inside DmiCiInvoke. Attribute 8 of
 * group 2 ("Host Note") is writable: a set keeps the text for as long as the
 * library stays loaded. */
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "dmi_ci.h"

#define EXPORT __attribute__((visibility("default")))

enum { GROUP_LOAD = 2 };

static pthread_mutex_t g_note_lock = PTHREAD_MUTEX_INITIALIZER;
static char g_note[64] = "";
static uint32_t g_note_len = 0;

/* Reads the first line of a /proc file into buf; 0 on failure. A plain
 * open and read: a get should cost the service little more than the file. */
static int read_line(const char *path, char *buf, size_t size) {
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    ssize_t n = read(fd, buf, size - 1);
    close(fd);
    if (n <= 0) return 0;
    buf[n] = '\0';
    buf[strcspn(buf, "\n")] = '\0';
    return 1;
}

/* A "Name: value kB" line of /proc/meminfo; -1 when missing. */
static long long meminfo(const char *name) {
    FILE *f = fopen("/proc/meminfo", "r");
    if (!f) return -1;
    char line[256];
    long long v = -1;
    size_t n = strlen(name);
    while (fgets(line, sizeof line, f)) {
        if (strncmp(line, name, n) == 0 && line[n] == ':') {
            v = strtoll(line + n + 1, NULL, 10);
            break;
        }
    }
    fclose(f);
    return v;
}

static int load_average(int which, uint32_t *out) {
    char line[128];
    double l[3];
    if (!read_line("/proc/loadavg", line, sizeof line) || sscanf(line, "%lf %lf %lf", &l[0], &l[1], &l[2]) != 3)
        return 0;
    *out = (uint32_t)(l[which] * 100.0 + 0.5);
    return 1;
}

static void put64(uint8_t *at, long long v) {
    dmi_ci_put32(at, 0, (uint32_t)((unsigned long long)v & 0xFFFFFFFFu));
    dmi_ci_put32(at, 4, (uint32_t)((unsigned long long)v >> 32));
}

/* Writes the value of `attribute` at the value place; a status. */
static uint32_t get_value(void *block, uint32_t attribute, uint32_t type) {
    uint8_t *place = dmi_ci_value_place(block);
    uint32_t space = dmi_ci_get32(block, DMI_CI_VALUE_SPACE);
    uint32_t u = 0;
    char line[128];
    long long kb;
    if ((type == DMI_CI_COUNTER || type == DMI_CI_GAUGE) && space < 4) return DMI_CI_NO_SPACE;
    if (type == DMI_CI_INTEGER64 && space < 8) return DMI_CI_NO_SPACE;
    switch (attribute) {
    case 1:
        if (!read_line("/proc/uptime", line, sizeof line)) return DMI_CI_ATTRIBUTE_NOT_FOUND;
        dmi_ci_put32(place, 0, (uint32_t)strtoul(line, NULL, 10));
        return DMI_CI_OK;
    case 2:
    case 3:
    case 4:
        if (!load_average((int)attribute - 2, &u)) return DMI_CI_ATTRIBUTE_NOT_FOUND;
        dmi_ci_put32(place, 0, u);
        return DMI_CI_OK;
    case 5:
    case 6:
        kb = meminfo(attribute == 5 ? "MemTotal" : "MemAvailable");
        if (kb < 0) return DMI_CI_ATTRIBUTE_NOT_FOUND;
        put64(place, kb);
        return DMI_CI_OK;
    case 7:
        if (!read_line("/proc/loadavg", line, sizeof line)) return DMI_CI_ATTRIBUTE_NOT_FOUND;
        return dmi_ci_put_string(block, line, (uint32_t)strlen(line)) ? DMI_CI_OK : DMI_CI_NO_SPACE;
    case 8: {
        pthread_mutex_lock(&g_note_lock);
        int ok = dmi_ci_put_string(block, g_note, g_note_len);
        pthread_mutex_unlock(&g_note_lock);
        return ok ? DMI_CI_OK : DMI_CI_NO_SPACE;
    }
    default: return DMI_CI_ATTRIBUTE_NOT_FOUND;
    }
}

/* Stores the new value of a set; a status. */
static uint32_t set_value(void *block, uint32_t attribute) {
    if (attribute != 8) return DMI_CI_READ_ONLY;
    uint32_t length = dmi_ci_get32(block, DMI_CI_LENGTH);
    uint32_t entry = dmi_ci_get32(block, DMI_CI_REQUEST_OFFSET);
    if (entry < 64 || entry > length - 20) return DMI_CI_ATTRIBUTE_NOT_FOUND;
    uint32_t at = dmi_ci_get32(block, entry + 16);
    if (at > length - 4) return DMI_CI_VALUE_TOO_LONG;
    uint32_t len = dmi_ci_get32(block, at);
    if (len > sizeof g_note || len > length - at - 4) return DMI_CI_VALUE_TOO_LONG;
    pthread_mutex_lock(&g_note_lock);
    memcpy(g_note, (const uint8_t *)block + at + 4, len);
    g_note_len = len;
    pthread_mutex_unlock(&g_note_lock);
    return DMI_CI_OK;
}

EXPORT uint32_t DmiCiInvoke(void *block) {
    uint8_t *area = dmi_ci_value_place(block);
    uint32_t command = dmi_ci_get32(block, DMI_CI_COMMAND);
    uint32_t group = dmi_ci_get32(area, DMI_CI_RA_GROUP);
    uint32_t attribute = dmi_ci_get32(area, DMI_CI_RA_ATTRIBUTE);
    uint32_t type = dmi_ci_get32(area, DMI_CI_RA_TYPE);
    uint32_t status;
    if (group != GROUP_LOAD)
        status = DMI_CI_ATTRIBUTE_NOT_FOUND;
    else if (command == DMI_CI_SET)
        status = set_value(block, attribute);
    else if (command == DMI_CI_RESERVE || command == DMI_CI_RELEASE)
        status = attribute == 8 ? DMI_CI_OK : DMI_CI_READ_ONLY;
    else
        status = get_value(block, attribute, type);
    dmi_ci_answer(block, status);
    return 0;
}

/* Every request is answered inside DmiCiInvoke: nothing is ever in progress. */
EXPORT void DmiCiCancel(void) {}
