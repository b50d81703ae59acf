// A scripted DPI agent for Torbin's tests, on loopback: the SNMP port query is
// answered by dpitest::FakeAgent (pointed at this peer's TCP port); the peer
// accepts Torbin's connection, answers OPEN, REGISTER, UNREGISTER and
// ARE_YOU_THERE, keeps every TRAP, and sends GET, GETNEXT, SET, COMMIT and
// UNDO on the test's behalf, returning Torbin's RESPONSE.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "dpi/dpi_packet.h"
#include "dpi/tests/fake_agent.h"

namespace tbtest {

// Parsed packets owned by the test.
struct packet_deleter {
    void operator()(dpi_packet* p) const { freeDPI_packet(p); }
};
using packet_ptr = std::unique_ptr<dpi_packet, packet_deleter>;

struct trap_seen {
    int generic = 0, specific = 0;
    std::string enterprise;
    struct vb {
        std::string object_id;
        int type = 0;
        std::vector<unsigned char> value;
    };
    std::vector<vb> varbinds;
};

class DpiPeer {
public:
    struct Options {
        int open_error = 0;
        std::map<std::string, int> register_error;   // by subtree; 0 otherwise
        bool answer_ayt = true;
    };
    explicit DpiPeer(Options o);
    DpiPeer() : DpiPeer(Options{}) {}
    ~DpiPeer();
    DpiPeer(const DpiPeer&) = delete;
    DpiPeer& operator=(const DpiPeer&) = delete;

    std::uint16_t snmp_port() const { return query_.snmp_port(); }

    // Waits until `n` OPENs in all, and the REGISTERs after the last one number `regs`.
    bool wait_registered(int opens, std::size_t regs, std::chrono::seconds limit = std::chrono::seconds(30));
    bool wait_traps(std::size_t n, std::chrono::seconds limit = std::chrono::seconds(30));

    packet_ptr get(const std::string& group, const std::string& instance);
    packet_ptr getnext(const std::string& group, const std::string& instance);
    // SET, COMMIT or UNDO of one value.
    packet_ptr set(int type, const std::string& group, const std::string& instance, int value_type,
                   const void* value, long length);

    // The agent restarts: the connection is dropped (the listener stays).
    void drop_connection();
    // Sends CLOSE or UNREGISTER of `subtree` to Torbin.
    void send_close();
    void send_unregister(const std::string& subtree);
    // Sends bytes as they are (garbage, a packet cut short).
    void send_raw(const std::vector<unsigned char>& bytes);

    int accepted() const { return accepted_; }
    int opens() const { return opens_; }
    bool connected() const;
    std::vector<std::string> registered() const;      // since the last OPEN
    std::vector<std::string> all_registers() const;   // every REGISTER seen
    std::vector<std::string> unregistered() const;
    std::vector<trap_seen> traps() const;
    int closes() const { return closes_; }

private:
    packet_ptr request(const unsigned char* made);
    void run();
    bool on_packet(int fd);
    void answer(int fd, const dpi_packet* p, int error);

    Options opt_;
    std::uint16_t port_ = 0;
    int listener_ = -1, stop_[2] = {-1, -1};
    dpitest::FakeAgent query_;
    mutable std::mutex mu_;
    std::condition_variable cv_;
    int conn_ = -1;
    std::atomic<int> accepted_{0}, opens_{0}, closes_{0};
    std::vector<std::string> registered_, all_registers_, unregistered_;
    std::vector<trap_seen> traps_;
    std::deque<dpi_packet*> responses_;
    std::thread thread_;
};

// Brings the loopback interface up in this network namespace (a new one has it down).
bool loopback_up();

}  // namespace tbtest
