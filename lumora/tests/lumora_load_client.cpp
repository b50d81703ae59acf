// One client of a load on Kavel: keeps N commands in flight through Lumora
// (gets and sets of one stored Integer in turn) for a time or a number of
// commands, then waits for every answer and prints what it saw:
//
//   sent=S failed=F answered=A lost=L errors=E no_service=X busy=B us_per_answer=T
//
// failed: lumora_command did not take the command; lost: taken and never
// confirmed within the final wait; errors: confirmed with a status other than
// 0 (no_service and busy counted apart). Exit 0 when nothing failed, was lost
// or was answered with an error.
//
//   lumora_load_client COMP GROUP ATTR IN_FLIGHT (--seconds S | --count N) [--stall-ms M]
//
// --stall-ms holds Lumora's thread in the first confirm for M ms, as a client
// that stops reading does (the service sees its queue full).
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lumora.h"
#include "platform/bytes.h"
#include "protocol/block.h"

namespace {

using clock_type = std::chrono::steady_clock;

struct Slot {
    std::vector<std::uint8_t> bytes;
    bool in_flight = false;
};

std::mutex g_mu;
std::condition_variable g_cv;
std::deque<void*> g_done;   // confirmed blocks, in order
std::atomic<int> g_stall_ms{0};

void on_confirm(void* block) {
    if (const int ms = g_stall_ms.exchange(0); ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    std::lock_guard lk(g_mu);
    g_done.push_back(block);
    g_cv.notify_all();
}

// Waits for the next confirmed block (nullptr after `until`).
void* next_done(clock_type::time_point until) {
    std::unique_lock lk(g_mu);
    if (!g_cv.wait_until(lk, until, [] { return !g_done.empty(); })) return nullptr;
    void* b = g_done.front();
    g_done.pop_front();
    return b;
}

std::uint32_t get32(const std::vector<std::uint8_t>& b, std::uint32_t off) { return zel::get_le32(b, off).value_or(0); }
void put32(std::vector<std::uint8_t>& b, std::uint32_t off, std::uint32_t v) { zel::put_le32(b, off, v); }

std::uint32_t register_mgmt() {
    std::vector<std::uint8_t> reg(RM_BLOCK_SIZE + 1000, 0);
    for (int attempt = 0; attempt < 240; ++attempt) {
        cb_init(reg, CMD_REGISTER_MGMT, RM_BLOCK_SIZE, 1000, 0);
        put32(reg, RM_CONFIRM_ROUTINE, lumora_confirm_token(on_confirm));
        if (lumora_command(reg.data()) != LUMORA_OK) return 0;
        if (next_done(clock_type::now() + std::chrono::seconds(60)) != reg.data()) return 0;
        if (get32(reg, CB_STATUS) == SL_OK) return get32(reg, RM_BLOCK_SIZE + REG_HANDLE);
        if (get32(reg, CB_STATUS) != SL_OUT_OF_MEMORY) return 0;   // 516 while the service starts
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    return 0;
}

// A get (even slots) or a set of the value `value` (odd slots).
void fill(Slot& s, bool set, std::uint32_t handle, std::uint32_t comp, std::uint32_t grp, std::uint32_t attr,
          std::uint32_t value) {
    const std::uint32_t entry = set ? SET_ENTRY_SIZE : GET_ENTRY_SIZE;
    const std::uint32_t len = RQ_ENTRIES + entry + (set ? 4 : 0);
    s.bytes.assign(std::size_t{len} + 512, 0);
    cb_init(s.bytes, set ? CMD_SET_ATTRIBUTE : CMD_GET_ATTRIBUTE, len, 512, handle);
    put32(s.bytes, RQ_VALUE_COMPONENT, comp);
    put32(s.bytes, CB_REQUEST_COUNT, 1);
    put32(s.bytes, RQ_ENTRIES + VE_GROUP, grp);
    put32(s.bytes, RQ_ENTRIES + VE_ATTRIBUTE, attr);
    if (set) {
        put32(s.bytes, RQ_ENTRIES + VE_VALUE, RQ_ENTRIES + entry);
        put32(s.bytes, RQ_ENTRIES + entry, value);
    }
}

int usage() {
    std::fprintf(stderr,
                 "usage: lumora_load_client COMP GROUP ATTR IN_FLIGHT (--seconds S | --count N) [--stall-ms M]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 7) return usage();
    const std::uint32_t comp = std::strtoul(argv[1], nullptr, 10), grp = std::strtoul(argv[2], nullptr, 10),
                        attr = std::strtoul(argv[3], nullptr, 10);
    const int in_flight = std::atoi(argv[4]);
    double seconds = 0;
    long count = 0;
    int stall_ms = 0;
    for (int i = 5; i + 1 < argc; i += 2) {
        const std::string opt = argv[i];
        if (opt == "--seconds") seconds = std::atof(argv[i + 1]);
        else if (opt == "--count") count = std::atol(argv[i + 1]);
        else if (opt == "--stall-ms") stall_ms = std::atoi(argv[i + 1]);
        else return usage();
    }
    if (in_flight <= 0 || (seconds <= 0 && count <= 0)) return usage();

    const std::uint32_t handle = register_mgmt();
    if (handle == 0) {
        std::printf("sent=0 failed=1 answered=0 lost=0 errors=0 no_service=0 busy=0 us_per_answer=0\n");
        return 1;
    }
    g_stall_ms = stall_ms;   // the first answer of the load, not the registration
    std::vector<Slot> slots(static_cast<std::size_t>(in_flight));
    std::map<void*, std::size_t> slot_of;
    long sent = 0, failed = 0, answered = 0, errors = 0, no_service = 0, busy = 0;
    std::uint32_t value = 0;
    const auto begin = clock_type::now();
    const auto end = seconds > 0 ? begin + std::chrono::duration_cast<clock_type::duration>(
                                               std::chrono::duration<double>(seconds))
                                 : clock_type::time_point::max();
    auto more = [&] { return count > 0 ? sent + failed < count : clock_type::now() < end; };
    auto send = [&](std::size_t i) {
        fill(slots[i], i % 2 == 1, handle, comp, grp, attr, ++value);
        slot_of[slots[i].bytes.data()] = i;
        const int r = lumora_command(slots[i].bytes.data());
        // A command Lumora did not take is confirmed by Lumora itself; that
        // confirm is not an answer of the service.
        slots[i].in_flight = true;
        if (r == LUMORA_OK) ++sent;
        else ++failed;
    };
    for (std::size_t i = 0; i < slots.size() && more(); ++i) send(i);
    int open = 0;
    for (const Slot& s : slots) open += s.in_flight;
    while (open > 0) {
        // The last answers may take long on a loaded machine; none is given up on early.
        void* b = next_done(clock_type::now() + std::chrono::seconds(60));
        if (!b) break;
        auto it = slot_of.find(b);
        if (it == slot_of.end()) continue;
        Slot& s = slots[it->second];
        s.in_flight = false;
        --open;
        const std::uint32_t st = get32(s.bytes, CB_STATUS);
        if (st == LUMORA_STATUS_BUSY) ++busy;
        else if (st == LUMORA_STATUS_NO_SERVICE) ++no_service;
        else if (st != SL_OK) ++errors;
        else ++answered;
        if (more()) {
            send(it->second);
            ++open;
        }
    }
    const long lost = open;
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(clock_type::now() - begin).count();
    std::printf("sent=%ld failed=%ld answered=%ld lost=%ld errors=%ld no_service=%ld busy=%ld us_per_answer=%.1f\n",
                sent, failed, answered, lost, errors, no_service, busy, answered ? static_cast<double>(us) / static_cast<double>(answered) : 0.0);
    std::fflush(stdout);
    lumora_shutdown();
    return failed == 0 && lost == 0 && errors == 0 && no_service == 0 && busy == 0 ? 0 : 1;
}
