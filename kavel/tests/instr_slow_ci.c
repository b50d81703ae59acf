/* A test instrumentation library that answers every request from a thread of
 * its own, some milliseconds later, and notices when a request is handed to it
 * while the previous one is still unanswered.
 *
 * Get of attribute 1: the number of overlapping hand-overs seen so far
 * (0 when the service keeps to one request at a time), answered after 30 ms.
 * Attribute 2: the number of requests served, answered after 1.5 s. Both
 * DT_INTEGER. Like a careless library, it answers cancelled requests too. */
#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include "dmi_ci.h"

#define EXPORT __attribute__((visibility("default")))

static pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;
static void *g_in_progress = NULL;
static uint32_t g_overlaps = 0;
static uint32_t g_served = 0;

static void *answer_later(void *block) {
    uint8_t *area = dmi_ci_value_place(block);
    uint32_t attribute = dmi_ci_get32(area, DMI_CI_RA_ATTRIBUTE);
    struct timespec ts = {0, 30 * 1000 * 1000};
    if (attribute == 2) ts = (struct timespec){1, 500 * 1000 * 1000};
    nanosleep(&ts, NULL);
    pthread_mutex_lock(&g_lock);
    uint32_t value = attribute == 1 ? g_overlaps : ++g_served;
    g_in_progress = NULL;
    pthread_mutex_unlock(&g_lock);
    uint32_t status = DMI_CI_OK;
    if (dmi_ci_get32(block, DMI_CI_COMMAND) == DMI_CI_GET) {
        if (dmi_ci_get32(block, DMI_CI_VALUE_SPACE) < 4) status = DMI_CI_NO_SPACE;
        else dmi_ci_put32(area, 0, value);
    }
    dmi_ci_answer(block, status);
    return NULL;
}

EXPORT uint32_t DmiCiInvoke(void *block) {
    pthread_mutex_lock(&g_lock);
    if (g_in_progress) ++g_overlaps;
    g_in_progress = block;
    pthread_mutex_unlock(&g_lock);
    pthread_t t;
    if (pthread_create(&t, NULL, answer_later, block) != 0) return DMI_CI_GONE;
    pthread_detach(t);
    return 0;
}

EXPORT void DmiCiCancel(void) {}
