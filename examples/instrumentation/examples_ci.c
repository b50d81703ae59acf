/* The instrumentation library of the example MIF files in examples/mifs: one
 * source built three times, as libdiskinfo.so, libnetstat.so and libprtmon.so,
 * the libraries their paths name. It tells the paths apart by the overlay name
 * in the request area:
 *   "diskinfo"  the instrumented row of the disk table: the first disk of
 *               /sys/block (drive 2, its model, capacity, the time of the get)
 *   "netstat"   frames and octets received by every interface but loopback,
 *               from /proc/net/dev
 *   "prtmon"    a printer nobody has: fixed paper and toner levels and a page
 *               count that grows by one a get
 * Every request is answered at once, from inside DmiCiInvoke. */
#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "dmi_ci.h"

#define EXPORT __attribute__((visibility("default")))

/* The overlay name of the request (a counted string in the confirm buffer),
 * copied into `out`; "" when there is none. */
static void overlay_name(void *block, const uint8_t *area, char *out, size_t size) {
    uint32_t confirm_length = dmi_ci_get32(block, DMI_CI_CONFIRM_LENGTH);
    uint32_t at = dmi_ci_get32(area, DMI_CI_RA_OVERLAY);
    out[0] = '\0';
    if (confirm_length < 4 || at == 0 || at > confirm_length - 4) return;
    const uint8_t *confirm = dmi_ci_confirm(block);
    uint32_t len = dmi_ci_get32(confirm, at);
    if (len >= size || len > confirm_length - at - 4) return;
    memcpy(out, confirm + at + 4, len);
    out[len] = '\0';
}

static void put64(uint8_t *at, unsigned long long v) {
    dmi_ci_put32(at, 0, (uint32_t)(v & 0xFFFFFFFFu));
    dmi_ci_put32(at, 4, (uint32_t)(v >> 32));
}

static uint32_t answer_number(void *block, uint32_t type, unsigned long long v) {
    uint32_t space = dmi_ci_get32(block, DMI_CI_VALUE_SPACE);
    uint8_t *place = dmi_ci_value_place(block);
    if (type == DMI_CI_COUNTER64 || type == DMI_CI_INTEGER64) {
        if (space < 8) return DMI_CI_NO_SPACE;
        put64(place, v);
        return DMI_CI_OK;
    }
    if (space < 4) return DMI_CI_NO_SPACE;
    dmi_ci_put32(place, 0, (uint32_t)v);
    return DMI_CI_OK;
}

static uint32_t answer_text(void *block, const char *text) {
    return dmi_ci_put_string(block, text, (uint32_t)strlen(text)) ? DMI_CI_OK : DMI_CI_NO_SPACE;
}

/* The first disk of /sys/block (no loop, ram or zram devices): its name in
 * `name`; 0 when there is none. */
static int first_disk(char *name, size_t size) {
    DIR *d = opendir("/sys/block");
    if (!d) return 0;
    struct dirent *e;
    int found = 0;
    while ((e = readdir(d)) != NULL) {
        if (e->d_name[0] == '.' || strncmp(e->d_name, "loop", 4) == 0 || strncmp(e->d_name, "ram", 3) == 0 ||
            strncmp(e->d_name, "zram", 4) == 0)
            continue;
        if (!found || strcmp(e->d_name, name) < 0) snprintf(name, size, "%s", e->d_name);
        found = 1;
    }
    closedir(d);
    return found;
}

/* The first line of a file without its newline; 0 on failure. */
static int read_line(const char *path, char *buf, size_t size) {
    FILE *f = fopen(path, "r");
    if (!f) return 0;
    int ok = fgets(buf, (int)size, f) != NULL;
    fclose(f);
    if (ok) buf[strcspn(buf, "\n")] = '\0';
    return ok;
}

static uint32_t disk_value(void *block, uint32_t attribute, uint32_t type) {
    char disk[256] = "", path[320], line[128];
    int have = first_disk(disk, sizeof disk);
    switch (attribute) {
    case 1: return answer_number(block, type, 2);
    case 2:
        snprintf(path, sizeof path, "/sys/block/%s/device/model", disk);
        if (!have) return answer_text(block, "(no disk)");
        if (!read_line(path, line, sizeof line)) snprintf(line, sizeof line, "%s", disk);
        line[40] = '\0'; /* the attribute holds 40 characters */
        return answer_text(block, line);
    case 3: {
        unsigned long long sectors = 0;
        snprintf(path, sizeof path, "/sys/block/%s/size", disk);
        if (have && read_line(path, line, sizeof line)) sectors = strtoull(line, NULL, 10);
        return answer_number(block, type, sectors / 2); /* 512-byte sectors in KB */
    }
    case 4: {
        char date[29];
        time_t now = time(NULL);
        struct tm t;
        gmtime_r(&now, &t);
        if (dmi_ci_get32(block, DMI_CI_VALUE_SPACE) < 28) return DMI_CI_NO_SPACE;
        memset(date, 0, sizeof date);
        strftime(date, sizeof date, "%Y%m%d%H%M%S.000000+000", &t);
        memcpy(dmi_ci_value_place(block), date, 28);
        return DMI_CI_OK;
    }
    default: return DMI_CI_ATTRIBUTE_NOT_FOUND;
    }
}

/* Frames (packets) and octets received by every interface but lo. */
static uint32_t net_value(void *block, uint32_t attribute, uint32_t type) {
    if (attribute != 1 && attribute != 2) return DMI_CI_ATTRIBUTE_NOT_FOUND;
    FILE *f = fopen("/proc/net/dev", "r");
    if (!f) return DMI_CI_ATTRIBUTE_NOT_FOUND;
    char line[512];
    unsigned long long bytes = 0, packets = 0;
    while (fgets(line, sizeof line, f)) {
        char *colon = strchr(line, ':');
        if (!colon) continue; /* the two heading lines */
        *colon = '\0';
        const char *name = line + strspn(line, " ");
        if (strcmp(name, "lo") == 0) continue;
        unsigned long long b = 0, p = 0;
        if (sscanf(colon + 1, "%llu %llu", &b, &p) == 2) {
            bytes += b;
            packets += p;
        }
    }
    fclose(f);
    return answer_number(block, type, attribute == 1 ? packets : bytes);
}

static unsigned long long g_pages = 1200;

static uint32_t printer_value(void *block, uint32_t group, uint32_t attribute, uint32_t type) {
    enum { LEVEL_LOW = 2, LEVEL_OK = 3 };
    if (group == 2 && attribute == 2) return answer_number(block, type, LEVEL_OK);  /* Paper Level */
    if (group == 4 && attribute == 1) return answer_number(block, type, LEVEL_LOW); /* Black Toner */
    if (group == 4 && attribute == 2) return answer_number(block, type, __atomic_add_fetch(&g_pages, 1, __ATOMIC_RELAXED));
    return DMI_CI_ATTRIBUTE_NOT_FOUND;
}

EXPORT uint32_t DmiCiInvoke(void *block) {
    uint8_t *area = dmi_ci_value_place(block);
    uint32_t command = dmi_ci_get32(block, DMI_CI_COMMAND);
    uint32_t group = dmi_ci_get32(area, DMI_CI_RA_GROUP);
    uint32_t attribute = dmi_ci_get32(area, DMI_CI_RA_ATTRIBUTE);
    uint32_t type = dmi_ci_get32(area, DMI_CI_RA_TYPE);
    char overlay[32];
    overlay_name(block, area, overlay, sizeof overlay);
    uint32_t status;
    if (command == DMI_CI_SET || command == DMI_CI_RESERVE || command == DMI_CI_RELEASE)
        status = DMI_CI_READ_ONLY;
    else if (strcmp(overlay, "diskinfo") == 0 && group == 2)
        status = disk_value(block, attribute, type);
    else if (strcmp(overlay, "netstat") == 0 && group == 2)
        status = net_value(block, attribute, type);
    else if (strcmp(overlay, "prtmon") == 0)
        status = printer_value(block, group, attribute, type);
    else
        status = DMI_CI_ATTRIBUTE_NOT_FOUND;
    dmi_ci_answer(block, status);
    return 0;
}

/* Every request is answered inside DmiCiInvoke: nothing is ever in progress. */
EXPORT void DmiCiCancel(void) {}
