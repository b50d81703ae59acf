// A small DPI agent for tests, on loopback, written on plain sockets so that it
// shares no code with the library under test: it answers the SNMP port query on
// UDP and speaks framed DPI on TCP (RESPONSE to OPEN and ARE_YOU_THERE).
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace dpitest {

class FakeAgent {
public:
    enum class Reply { Port, Null, Silent };
    struct Options {
        Reply reply = Reply::Port;
        int port_bytes = 0;            // content bytes of the INTEGER; 0 = as few as fit
        long port = -1;                // port to announce; -1 = the agent's own DPI port
        int open_error = 0;            // error_code answering OPEN
        int ayt_error = 0;             // error_code answering ARE_YOU_THERE
        bool answer_ayt = true;
        bool close_after_open = false; // drop the connection once OPEN is answered
    };

    explicit FakeAgent(Options o);
    FakeAgent() : FakeAgent(Options{}) {}
    ~FakeAgent();
    FakeAgent(const FakeAgent&) = delete;
    FakeAgent& operator=(const FakeAgent&) = delete;

    std::uint16_t snmp_port() const { return snmp_port_; }
    std::uint16_t dpi_port() const { return dpi_port_; }
    int queries() const { return queries_.load(); }
    int accepted() const { return accepted_.load(); }
    std::vector<unsigned char> last_query() const;
    // Every DPI packet received, in order, as sent (length bytes included).
    std::vector<std::vector<unsigned char>> packets() const;

private:
    void run();
    void on_query();
    bool on_packet(int fd);

    Options opt_;
    int udp_ = -1, listener_ = -1, stop_[2] = {-1, -1};
    std::uint16_t snmp_port_ = 0, dpi_port_ = 0;
    std::vector<int> conns_;
    std::atomic<int> queries_{0}, accepted_{0};
    mutable std::mutex mu_;
    std::vector<unsigned char> last_query_;
    std::vector<std::vector<unsigned char>> packets_;
    std::thread thread_;
};

}  // namespace dpitest
