// Round trips through Kavel's client channel, one per iteration:
//
//   BM_KavelList       CMD_LIST_COMPONENT of one component: the client makes a
//                      call section, posts it with its descriptor, waits for
//                      its event and for the completion; the service maps the
//                      section, dispatches, runs one worker step and posts the
//                      completion.
//   BM_KavelRefused    a block refused at once (bad level check): the channel
//                      alone, without the worker.
//   BM_SectionTrip     the yardstick: what the channel's design costs at least
//                      per call. The client makes and maps a fresh section,
//                      posts it with its descriptor to another process, which
//                      maps it, writes a word, unmaps it and answers.
//   BM_PingPong        the same without the section (for reference).
//
// Prints the ratio of a full command to the yardstick.
#include <benchmark/benchmark.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/bench_peer.h"
#include "bench/bench_ratio.h"
#include "platform/msgqueue.h"
#include "platform/os_error.h"
#include "platform/section.h"
#include "protocol/block.h"
#include "servicelayer/tests/kavel_client.h"


namespace {

kv_client* g_client = nullptr;
std::uint32_t g_handle = 0;

void BM_KavelList(benchmark::State& state) {
    auto b = kv_block(CMD_LIST_COMPONENT, g_handle, 16, 2048);
    kv_put(b, 64, 1);
    for (auto _ : state) {
        kv_reply r = g_client->call(b, 2048);
        if (!r.completed || r.status() != SL_OK) {
            state.SkipWithError("the command did not complete");
            break;
        }
    }
}
BENCHMARK(BM_KavelList)->UseRealTime();

void BM_KavelRefused(benchmark::State& state) {
    auto b = kv_block(CMD_LIST_COMPONENT, g_handle, 16, 2048);
    kv_put(b, CB_LEVEL_CHECK, 0x31494D44);
    for (auto _ : state) {
        kv_reply r = g_client->call(b, 2048);
        if (!r.event || r.call_status != SL_BAD_LEVEL_CHECK) {
            state.SkipWithError("the block was not refused");
            break;
        }
    }
}
BENCHMARK(BM_KavelRefused)->UseRealTime();

constexpr std::uint32_t MSG_PING = WM_USER + 1;
constexpr std::uint32_t MSG_PONG = WM_USER + 2;

pid_t start_peer(bool map) { return ::start_peer(MSG_PING, MSG_PONG, map); }
void stop_peer(pid_t peer) { ::stop_peer(peer, MSG_PING); }

// The benchmark thread already owns a queue: the client's, so its answers
// are read through the client.
void BM_SectionTrip(benchmark::State& state) {
    pid_t peer = start_peer(true);
    for (auto _ : state) {
        unique_fd fd;
        sec_view v;
        if (sec_create(108 + 80 + 2048, fd) != OS_OK || sec_map(fd.get(), 0, 0, SEC_READ | SEC_WRITE, v) != OS_OK) {
            state.SkipWithError("no section");
            break;
        }
        int fds[1] = {fd.get()};
        if (mq_post_thread(peer, peer, MSG_PING, 0, 0, fds) != OS_OK || !g_client->wait_message(MSG_PONG, 0, 10000)) {
            state.SkipWithError("no answer");
            break;
        }
    }
    stop_peer(peer);
}
BENCHMARK(BM_SectionTrip)->UseRealTime();

void BM_PingPong(benchmark::State& state) {
    pid_t peer = start_peer(false);
    int fd = eventfd(0, EFD_CLOEXEC);
    int fds[1] = {fd};
    for (auto _ : state) {
        if (mq_post_thread(peer, peer, MSG_PING, 0, 0, fds) != OS_OK || !g_client->wait_message(MSG_PONG, 0, 10000)) {
            state.SkipWithError("no answer");
            break;
        }
    }
    stop_peer(peer);
    close(fd);
}
BENCHMARK(BM_PingPong)->UseRealTime();



}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    // A private name space for the service's window, when the system allows it.
    bool private_names = unshare(CLONE_NEWNET) == 0;
    BenchService svc;
    kv_client client;
    if (!svc.start(KAVEL_PROGRAM, KAVEL_SOURCE_DIR) || !client.open() || !client.connect_retry()) {
        std::fprintf(stderr, "kavel_bench: the service did not start%s\n",
                     private_names ? "" : " (is another Kavel running?)");
        return 1;
    }
    g_client = &client;
    g_handle = client.register_mgmt();
    if (g_handle == 0) {
        std::fprintf(stderr, "kavel_bench: registration failed\n");
        return 1;
    }
    RatioReporter rep;
    benchmark::RunSpecifiedBenchmarks(&rep);
    const double list = rep.time_of("BM_KavelList/real_time"), refused = rep.time_of("BM_KavelRefused/real_time"),
                 trip = rep.time_of("BM_SectionTrip/real_time"), ping = rep.time_of("BM_PingPong/real_time");
    if (list > 0 && trip > 0) {
        std::printf("\none command %.0f ns, refused at once %.0f ns; section round trip %.0f ns, plain round trip %.0f ns\n",
                    list, refused, trip, ping);
        std::printf("ratio command / section round trip: %.2fx (target <= 3x): %s\n", list / trip,
                    list / trip <= 3.0 ? "met" : "NOT met");
    }
    benchmark::Shutdown();
    return 0;
}
