// Framed request/response over loopback TCP, one round trip per iteration:
// through the handle API (send + await on a framed connection handle) and through
// raw sockets doing the same work (send the frame, read its 2-byte length, read
// its body). Each client talks to an echo peer thread of its own. Prints both, and
// the ratio measured in alternating rounds (robust against a busy machine).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "transport/comm/snmp_comm.h"

namespace {

constexpr std::size_t kBody = 120;  // a typical DPI GET/RESPONSE

bool read_full(int fd, unsigned char* p, std::size_t n) {
    while (n > 0) {
        ssize_t r = recv(fd, p, n, 0);
        if (r <= 0) return false;
        p += r;
        n -= static_cast<std::size_t>(r);
    }
    return true;
}
bool write_full(int fd, const unsigned char* p, std::size_t n) {
    while (n > 0) {
        ssize_t r = send(fd, p, n, MSG_NOSIGNAL);
        if (r <= 0) return false;
        p += r;
        n -= static_cast<std::size_t>(r);
    }
    return true;
}

// Echo peer: answers every frame with the same frame until the client closes.
class EchoPeer {
public:
    EchoPeer() {
        lfd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (bind(lfd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(lfd_, 1) != 0) abort();
        socklen_t len = sizeof sa;
        getsockname(lfd_, reinterpret_cast<sockaddr*>(&sa), &len);
        port_ = ntohs(sa.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~EchoPeer() {
        thread_.join();
        close(lfd_);
    }
    std::uint16_t port() const { return port_; }

private:
    void serve() {
        int fd = accept(lfd_, nullptr, nullptr);
        unsigned char buf[65538];
        for (;;) {
            if (!read_full(fd, buf, 2)) break;
            std::size_t len = static_cast<std::size_t>(buf[0] << 8 | buf[1]);
            if (!read_full(fd, buf + 2, len) || !write_full(fd, buf, len + 2)) break;
        }
        close(fd);
    }
    int lfd_;
    std::uint16_t port_;
    std::thread thread_;
};

std::vector<unsigned char> request() {
    std::vector<unsigned char> f(kBody + 2);
    f[0] = static_cast<unsigned char>(kBody >> 8);
    f[1] = static_cast<unsigned char>(kBody);
    for (std::size_t i = 0; i < kBody; ++i) f[2 + i] = static_cast<unsigned char>(i);
    return f;
}

// One client per kind, each with its own echo peer; round_trip() does one request
// and its answer.
class ApiClient {
public:
    ApiClient() : req_(request()) {
        init_snmp_comm(SNMP_COMM_DOMAIN_TCP);
        snmp_comm_addr a;
        init_snmp_comm_addr(SNMP_COMM_DOMAIN_TCP, &a);
        a.remote_host = "127.0.0.1";
        a.remote_port = peer_.port();
        a.flags |= SNMP_COMM_FLAG_FRAMED;
        ok_ = connect_snmp_communication_handle(&a, &h_) == 0;
    }
    ~ApiClient() {
        if (ok_) close_snmp_communication_handle(h_);
    }
    bool ok() const { return ok_; }
    void round_trip() {
        if (send_snmp_communication_data(h_, req_.data(), static_cast<int>(req_.size())) != 0) abort();
        snmp_comm_handle w = h_;
        unsigned char* p = nullptr;  // the library's buffer, as the DPI layer uses it
        int n = 0;
        if (await_snmp_communication_data(&w, 5, &p, &n) != SNMP_COMM_EVENT_DATA ||
            n != static_cast<int>(req_.size()))
            abort();
        benchmark::DoNotOptimize(p);
    }

private:
    EchoPeer peer_;
    std::vector<unsigned char> req_;
    snmp_comm_handle h_ = SNMP_COMM_NO_HANDLE;
    bool ok_ = false;
};

class RawClient {
public:
    RawClient() : req_(request()) {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        sa.sin_port = htons(peer_.port());
        ok_ = connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    }
    ~RawClient() { close(fd_); }
    bool ok() const { return ok_; }
    void round_trip() {
        if (!write_full(fd_, req_.data(), req_.size())) abort();
        if (!read_full(fd_, buf_, 2)) abort();
        std::size_t len = static_cast<std::size_t>(buf_[0] << 8 | buf_[1]);
        if (len + 2 > sizeof buf_ || !read_full(fd_, buf_ + 2, len)) abort();
        benchmark::DoNotOptimize(buf_);
    }

private:
    EchoPeer peer_;
    std::vector<unsigned char> req_;
    int fd_ = -1;
    bool ok_ = false;
    unsigned char buf_[8192];
};

template <class Client>
void run(benchmark::State& state) {
    Client c;
    if (!c.ok()) {
        state.SkipWithError("connect failed");
        return;
    }
    for (auto _ : state) c.round_trip();
}
void BM_HandleApi(benchmark::State& state) { run<ApiClient>(state); }
void BM_RawSockets(benchmark::State& state) { run<RawClient>(state); }

// Alternating rounds of both clients, so that both meet the same load on the
// machine; the ratio of the medians is what the summary line reports.
void interleaved(double* api_ns, double* raw_ns) {
    constexpr int kRounds = 21, kTrips = 2000;
    ApiClient api;
    RawClient raw;
    if (!api.ok() || !raw.ok()) abort();
    std::vector<double> a, r;
    auto time_round = [](auto& client) {
        auto t0 = std::chrono::steady_clock::now();
        for (int i = 0; i < kTrips; ++i) client.round_trip();
        return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count() / kTrips;
    };
    for (int i = 0; i < kRounds; ++i) {
        if (i % 2 == 0) {
            a.push_back(time_round(api));
            r.push_back(time_round(raw));
        } else {
            r.push_back(time_round(raw));
            a.push_back(time_round(api));
        }
    }
    std::sort(a.begin(), a.end());
    std::sort(r.begin(), r.end());
    *api_ns = a[kRounds / 2];
    *raw_ns = r[kRounds / 2];
}

BENCHMARK(BM_HandleApi)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_RawSockets)->UseRealTime()->MinTime(2.0);

// Remembers each benchmark's real time per iteration so the ratio can be printed.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs)
            if (!r.error_occurred && r.iterations > 0)
                ns_[r.benchmark_name()] = r.GetAdjustedRealTime() *
                                          (r.time_unit == benchmark::kMicrosecond ? 1e3
                                           : r.time_unit == benchmark::kMillisecond ? 1e6 : 1.0);
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> ns_;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    RatioReporter rep;
    benchmark::RunSpecifiedBenchmarks(&rep);
    auto api = rep.ns_.find("BM_HandleApi/min_time:2.000/real_time");
    auto raw = rep.ns_.find("BM_RawSockets/min_time:2.000/real_time");
    if (api != rep.ns_.end() && raw != rep.ns_.end() && raw->second > 0)
        std::printf("\nseparate runs: handle API %.0f ns, raw sockets %.0f ns, ratio %.3fx\n",
                    api->second, raw->second, api->second / raw->second);
    double a = 0, r = 0;
    interleaved(&a, &r);
    std::printf("framed round trip (%zu-byte body), interleaved medians: handle API %.0f ns, "
                "raw sockets %.0f ns, ratio %.3fx (target <= 1.2x)\n",
                kBody, a, r, a / r);
    benchmark::Shutdown();
    return 0;
}
