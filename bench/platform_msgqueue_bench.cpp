// Ping-pong between two processes, one round trip per iteration: a message
// carrying one descriptor goes to the peer, the peer closes the descriptor and
// answers with a message of its own.
//
//   BM_MsgQueue   mq_post_thread / mq_get on both sides (the peer answers to
//                 the sender's pid and tid taken from the message)
//   BM_RawCreds   sendmsg / recvmsg with SCM_RIGHTS on abstract datagram
//                 sockets with SO_PASSCRED, what the layer rests on
//   BM_RawPlain   the same without SO_PASSCRED (for reference)
//
// Prints both and the ratio of the layer to the raw floor with credentials.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>

#include "platform/msgqueue.h"
#include "platform/os_error.h"

namespace {

constexpr std::uint32_t MSG_PING = WM_USER + 1;
constexpr std::uint32_t MSG_PONG = WM_USER + 2;

// ---- The layer ----

// Peer: answers every ping until a ping with wParam 1 (WM_QUIT from another
// process would be dropped by design).
int mq_peer(int ready_fd) {
    // The queue is opened in the child, after the fork, so it belongs to the peer's own pid and
    // thread.
    mq_queue q;
    if (mq_open(q) != OS_OK) return 1;
    char c = 'R';
    (void)!::write(ready_fd, &c, 1);
    mq_message m;
    // Messages other than a ping are skipped without an answer. A failed post or the end of the
    // queue ends the peer with a nonzero exit code.
    while (mq_get(q, m) > 0) {
        if (m.message != MSG_PING) continue;
        if (m.wparam == 1) return 0;
        m.fds.clear();   // the descriptor is closed, as a receiver that does not keep it would
        if (mq_post_thread(m.sender_pid, m.sender_tid, MSG_PONG, 0, 0) != OS_OK) return 2;
    }
    return 3;
}

// Forks a child that runs body, and returns its pid once body has written one byte to the pipe.
// Each body opens or binds its receiving end before writing that byte, so the first ping has
// somewhere to go.
pid_t start_peer(int (*body)(int)) {
    int p[2];
    if (::pipe(p) != 0) std::abort();
    pid_t pid = ::fork();
    // _exit keeps the child from running the parent's exit handlers or flushing stdio buffers
    // copied by the fork.
    if (pid == 0) {
        ::close(p[0]);
        ::_exit(body(p[1]));
    }
    ::close(p[1]);
    char c;
    // The parent has closed its write end, so a child that exits before reporting gives end of
    // file here: read returns 0 and the run aborts instead of hanging.
    if (::read(p[0], &c, 1) != 1) std::abort();
    ::close(p[0]);
    return pid;
}

void BM_MsgQueue(benchmark::State& state) {
    mq_queue q;
    if (mq_open(q) != OS_OK) {
        state.SkipWithError("mq_open failed");
        return;
    }
    pid_t peer = start_peer(mq_peer);
    int fd = ::eventfd(0, EFD_CLOEXEC);
    int fds[1] = {fd};
    mq_message m;
    for (auto _ : state) {
        // The forked child has one thread, whose tid equals its pid, hence peer twice. The same
        // eventfd goes out each time; the peer closes only its received copy.
        if (mq_post_thread(peer, peer, MSG_PING, 0, 0, fds) != OS_OK) {
            state.SkipWithError(os_last_error().c_str());
            break;
        }
        if (mq_get(q, m) != 1 || m.message != MSG_PONG) {
            state.SkipWithError("no answer");
            break;
        }
    }
    // A failed iteration breaks out of the loop and also reaches this point. The peer must get the
    // stop ping, because the waitpid below blocks until it exits.
    mq_post_thread(peer, peer, MSG_PING, 1, 0);
    ::waitpid(peer, nullptr, 0);
    ::close(fd);
}
// Wall time is measured because much of a round trip passes in the other process, outside this
// one's CPU time.
BENCHMARK(BM_MsgQueue)->UseRealTime();

// ---- Raw sockets ----

bool g_passcred = true;

// Binds a datagram socket to an abstract address: sun_path starts with a zero byte and len counts
// just the bytes in use. For "zel-bench/123/main" (18 characters) on Linux that is 2 + 1 + 18 =
// 21. Passing the full structure size would make the trailing zeros part of the name. The name
// must fit in sun_path after the zero byte.
int bind_name(const std::string& name, sockaddr_un& a, socklen_t& len) {
    int s = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    std::memset(&a, 0, sizeof a);
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path + 1, name.data(), name.size());
    len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    if (g_passcred) {
        int on = 1;
        ::setsockopt(s, SOL_SOCKET, SO_PASSCRED, &on, sizeof on);
    }
    if (::bind(s, reinterpret_cast<sockaddr*>(&a), len) != 0) std::abort();
    return s;
}

// Both sides pass the parent's pid, so each can work out the other's address without exchanging
// it, and concurrent runs do not collide.
std::string raw_name(pid_t pid, const char* side) { return "zel-bench/" + std::to_string(pid) + "/" + side; }

// Receives one datagram (with its descriptors and credentials) into the same
// kind of buffers the layer uses, closing any descriptor that came with it.
bool raw_recv(int s) {
    unsigned char buf[36 + MQ_MAX_DATA];
    alignas(cmsghdr) char cbuf[CMSG_SPACE(sizeof(int) * MQ_MAX_FDS) + CMSG_SPACE(sizeof(ucred))];
    iovec iov{buf, sizeof buf};
    msghdr mh{};
    mh.msg_iov = &iov;
    mh.msg_iovlen = 1;
    mh.msg_control = cbuf;
    mh.msg_controllen = sizeof cbuf;
    // raw_send always sends 36 bytes, so a smaller result is an error or a foreign datagram.
    if (::recvmsg(s, &mh, MSG_CMSG_CLOEXEC) < 36) return false;
    for (cmsghdr* c = CMSG_FIRSTHDR(&mh); c; c = CMSG_NXTHDR(&mh, c))
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS) {
            // raw_send attaches at most one descriptor, so one int is read. The copy avoids
            // relying on the alignment of the control data.
            int fd;
            std::memcpy(&fd, CMSG_DATA(c), sizeof fd);
            ::close(fd);
        }
    return true;
}

// The first four bytes carry word: 0 asks the peer for an answer, 1 stops it. A negative fd sends
// no control data at all.
bool raw_send(int s, const sockaddr_un& to, socklen_t len, int fd, std::uint32_t word) {
    unsigned char buf[36] = {};
    std::memcpy(buf, &word, sizeof word);
    iovec iov{buf, sizeof buf};
    alignas(cmsghdr) char cbuf[CMSG_SPACE(sizeof(int))] = {};
    msghdr mh{};
    mh.msg_name = const_cast<sockaddr_un*>(&to);
    mh.msg_namelen = len;
    mh.msg_iov = &iov;
    mh.msg_iovlen = 1;
    if (fd >= 0) {
        mh.msg_control = cbuf;
        mh.msg_controllen = sizeof cbuf;
        cmsghdr* c = CMSG_FIRSTHDR(&mh);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        // The header length excludes trailing padding, while the buffer size includes it: on
        // 64-bit Linux 20 against 24 bytes for one int.
        c->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(c), &fd, sizeof fd);
    }
    return ::sendmsg(s, &mh, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof buf);
}

// Set before the fork, so the child inherits the parent's pid for building both names.
pid_t g_parent = 0;

int raw_peer(int ready_fd) {
    sockaddr_un me, parent;
    socklen_t mlen, plen;
    int s = bind_name(raw_name(g_parent, "peer"), me, mlen);
    std::string pn = raw_name(g_parent, "main");
    std::memset(&parent, 0, sizeof parent);
    parent.sun_family = AF_UNIX;
    std::memcpy(parent.sun_path + 1, pn.data(), pn.size());
    plen = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + pn.size());
    char c = 'R';
    (void)!::write(ready_fd, &c, 1);
    for (;;) {
        unsigned char buf[36 + MQ_MAX_DATA];
        alignas(cmsghdr) char cbuf[CMSG_SPACE(sizeof(int) * MQ_MAX_FDS) + CMSG_SPACE(sizeof(ucred))];
        iovec iov{buf, sizeof buf};
        msghdr mh{};
        mh.msg_iov = &iov;
        mh.msg_iovlen = 1;
        mh.msg_control = cbuf;
        mh.msg_controllen = sizeof cbuf;
        // Receives inline instead of through raw_recv, which discards the payload that holds the
        // stop word.
        if (::recvmsg(s, &mh, MSG_CMSG_CLOEXEC) < 36) return 1;
        for (cmsghdr* cm = CMSG_FIRSTHDR(&mh); cm; cm = CMSG_NXTHDR(&mh, cm))
            if (cm->cmsg_level == SOL_SOCKET && cm->cmsg_type == SCM_RIGHTS) {
                int fd;
                std::memcpy(&fd, CMSG_DATA(cm), sizeof fd);
                ::close(fd);
            }
        std::uint32_t word;
        std::memcpy(&word, buf, sizeof word);
        if (word == 1) return 0;
        if (!raw_send(s, parent, plen, -1, 0)) return 2;
    }
}

void raw_pingpong(benchmark::State& state, bool passcred) {
    // Must be set before bind_name and the fork, since both sockets take their credential option
    // from it.
    g_passcred = passcred;
    g_parent = ::getpid();
    sockaddr_un me, peer_addr;
    socklen_t mlen, plen;
    // Bound before the peer starts, so its first answer finds this address.
    int s = bind_name(raw_name(g_parent, "main"), me, mlen);
    pid_t peer = start_peer(raw_peer);
    std::string pn = raw_name(g_parent, "peer");
    std::memset(&peer_addr, 0, sizeof peer_addr);
    peer_addr.sun_family = AF_UNIX;
    std::memcpy(peer_addr.sun_path + 1, pn.data(), pn.size());
    plen = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + pn.size());
    int fd = ::eventfd(0, EFD_CLOEXEC);
    for (auto _ : state) {
        if (!raw_send(s, peer_addr, plen, fd, 0) || !raw_recv(s)) {
            state.SkipWithError("raw round trip failed");
            break;
        }
    }
    raw_send(s, peer_addr, plen, -1, 1);
    ::waitpid(peer, nullptr, 0);
    ::close(fd);
    ::close(s);
}

void BM_RawCreds(benchmark::State& state) { raw_pingpong(state, true); }
void BM_RawPlain(benchmark::State& state) { raw_pingpong(state, false); }
BENCHMARK(BM_RawCreds)->UseRealTime();
BENCHMARK(BM_RawPlain)->UseRealTime();

// Records one time per benchmark for the ratios in main, then passes the runs on to the normal
// console output.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    std::map<std::string, double> ns;
    std::set<std::string> median;
    void ReportRuns(const std::vector<Run>& runs) override {
        // One figure per benchmark: the median when repetitions are asked for.
        for (const Run& r : runs) {
            if (r.error_occurred || r.iterations <= 0) continue;
            // The function name leaves out suffixes such as "/real_time", so main can look results
            // up by the plain name.
            std::string name = r.run_name.function_name;
            // Repetitions overwrite one another until a median arrives: 1000, 1100 and 1300 ns
            // leave 1300, then the median stores 1100 and its name blocks later single runs.
            if (r.run_type == Run::RT_Iteration && !median.count(name)) ns[name] = r.GetAdjustedRealTime();
            if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median") {
                ns[name] = r.GetAdjustedRealTime();
                median.insert(name);
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    RatioReporter rep;
    benchmark::RunSpecifiedBenchmarks(&rep);
    // Matches the whole name, despite the parameter's name. A benchmark that was filtered out or
    // failed gives 0, which the checks below use to skip its lines.
    auto find = [&](const char* prefix) {
        auto it = rep.ns.find(prefix);
        return it == rep.ns.end() ? 0.0 : it->second;
    };
    double layer = find("BM_MsgQueue"), raw = find("BM_RawCreds"), plain = find("BM_RawPlain");
    if (layer > 0 && raw > 0) {
        std::printf("\nround trip with one descriptor: layer %.0f ns, raw %.0f ns (with credentials)", layer, raw);
        if (plain > 0) std::printf(", raw %.0f ns (without)", plain);
        // For example, 6500 ns for the layer over 5000 ns raw prints 1.300x. The target is only
        // printed and does not affect the exit code.
        std::printf("\nratio layer / raw floor: %.3fx (target <= 1.3x)\n", layer / raw);
        if (plain > 0) std::printf("ratio layer / raw without credentials: %.3fx\n", layer / plain);
    }
    benchmark::Shutdown();
    return 0;
}
