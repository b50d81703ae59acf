// Torbin's frame: start-up, the connection state machine (drawn in
// tb_state.h), registration of the subtrees, serving, teardown and shutdown.
#include <netdb.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "dpi/snmp_dpi.h"
#include "lumora.h"
#include "platform/console.h"
#include "platform/instance.h"
#include "platform/registry.h"
#include "translator/tb_request.h"
#include "translator/tb_state.h"
#include "translator/tb_trap.h"

namespace tb {


namespace {

// Drives the translator as a state machine over conn_state: 0 nothing held, 1 registered with the
// management side, 2 map loaded, 3 DPI connection open, 5 subtrees registered and requests served.
// main_loop climbs through the states, retries after a pause when a step fails, and falls back to
// the state a failure leaves intact. State 4 appears on the way down, marking that CLOSE has been
// sent. The connection, the map and the state are shared with a control handler that shuts down,
// so agent_lock is held by the main thread except while it waits for a packet or pauses.
os_instance_lock instance_lock;
// Set by the first control event, so a second one arriving during the shutdown does not start it
// again.
std::atomic<bool> stopping{false};

// ---- Opening the DPI connection ----

int open_dpi() {
    const std::string& host = settings().agent_host;
    addrinfo hints{}, *res = nullptr;
    hints.ai_socktype = SOCK_STREAM;
    // The lookup result is thrown away; resolving here only lets an unusable host name (101) be
    // told from a failed connection (102).
    if (host.empty() || host.size() > 256 || getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0) return 101;
    freeaddrinfo(res);
    int h = connectDPI_tcp(host.c_str(), settings().community.c_str());
    if (h < 0) return 102;
    // Stored before the OPEN exchange, so that after a 103 the caller's disconnect_dpi still finds
    // the handle to close.
    dpi_handle = h;
    unsigned char* pkt = mkDPIopen_packet(SUBAGENT_ID, "Torbin SubAgent", 120, 1, 0, 0, nullptr);
    if (!pkt || sendDPI_packet(h, pkt, DPI_PACKET_LEN(pkt)) != DPI_OK) return 103;
    unsigned char* in = nullptr;
    std::size_t len = 0;
    if (awaitDPI_packet(h, scaled_s(300), &in, &len) != DPI_OK) return 103;
    dpi_packet* p = parseDPI_packet(in, len);
    const bool ok = p && p->packet_type == DPI_RESPONSE && p->data.response && p->data.response->error_code == 0;
    freeDPI_packet(p);
    return ok ? 0 : 103;
}

void disconnect_dpi() {
    if (dpi_handle >= 0) disconnectDPI(dpi_handle);
    // The reset makes a repeated call harmless: the handle is not closed twice.
    dpi_handle = -1;
}

// ---- Registering the subtrees ----

// One REGISTER: 0 (registered), or 122..132.
int register_one(const std::string& subtree) {
    unsigned char* pkt = mkDPIregister_packet(0, 0, subtree.c_str(), 0, 0);
    if (!pkt) return 122;
    if (sendDPI_packet(dpi_handle, pkt, DPI_PACKET_LEN(pkt)) != DPI_OK) return 123;
    unsigned char* in = nullptr;
    std::size_t len = 0;
    if (awaitDPI_packet(dpi_handle, 6, &in, &len) != DPI_OK) return 124;
    dpi_packet* p = parseDPI_packet(in, len);
    if (!p) return 125;
    int rc = 0;
    if (p->packet_type != DPI_RESPONSE || !p->data.response) {
        rc = 131;
    } else {
        const int err = p->data.response->error_code;
        rc = err == 0 ? 0 : err == 103 ? 0 /* 121: already registered, taken as done */ : 132;
    }
    freeDPI_packet(p);
    return rc;
}

// Yields 0 when all went through, 111 when some did and 112 when none did. The caller holds back
// only on 112, so one refused subtree does not keep the others from being served.
int register_subtrees() {
    int ok = 0, failed = 0;
    (register_one(OWN_SUBTREE) == 0 ? ok : failed)++;
    for (auto& e : map) {
        if (!map_entry_registrable(e.oid)) continue;
        if (register_one(e.oid) == 0) {
            e.registered = true;
            ++ok;
        } else {
            ++failed;
        }
    }
    if (failed == 0) return 0;
    return ok ? 111 : 112;
}

// One UNREGISTER, up to four packets: 0, or 151..161.
int unregister_one(const std::string& subtree) {
    int type = 0, err = 0;
    // A packet that is not a RESPONSE, such as a request already on its way, uses up an attempt
    // and the UNREGISTER is sent again. Four such packets in a row give 155.
    for (int attempt = 0; attempt < 4; ++attempt) {
        unsigned char* pkt = mkDPIunregister_packet(2, subtree.c_str());
        if (!pkt) return 151;
        if (sendDPI_packet(dpi_handle, pkt, DPI_PACKET_LEN(pkt)) != DPI_OK) return 152;
        unsigned char* in = nullptr;
        std::size_t len = 0;
        if (awaitDPI_packet(dpi_handle, 15, &in, &len) != DPI_OK) return 153;
        dpi_packet* p = parseDPI_packet(in, len);
        if (!p) return 154;
        type = p->packet_type;
        err = (type == DPI_RESPONSE && p->data.response) ? p->data.response->error_code : 0;
        freeDPI_packet(p);
        if (type == DPI_RESPONSE) break;
    }
    if (type != DPI_RESPONSE) return 155;
    return err ? 161 : 0;
}

int unregister_subtrees() {
    int rc = unregister_one(OWN_SUBTREE) ? 7 : 0;
    for (auto& e : map) {
        if (!e.registered) continue;
        // Cleared before the attempt, so a subtree whose UNREGISTER fails is not tried again
        // later.
        e.registered = false;
        if (unregister_one(e.oid)) rc = 7;
    }
    return rc;
}

void send_close() {
    unsigned char* pkt = mkDPIclose_packet(2);
    if (pkt && dpi_handle >= 0) sendDPI_packet(dpi_handle, pkt, DPI_PACKET_LEN(pkt));
}

// ---- ARE_YOU_THERE ----

bool agent_alive() {
    unsigned char* pkt = mkDPIare_you_there_packet();
    if (!pkt || sendDPI_packet(dpi_handle, pkt, DPI_PACKET_LEN(pkt)) != DPI_OK) return false;
    while (true) {
        unsigned char* in = nullptr;
        std::size_t len = 0;
        if (awaitDPI_packet(dpi_handle, scaled_s(300), &in, &len) != DPI_OK) return false;
        dpi_packet* p = parseDPI_packet(in, len);
        if (!p) continue;
        if (p->packet_type == DPI_RESPONSE) {
            const bool ok = p->data.response && p->data.response->error_code == 0;
            freeDPI_packet(p);
            return ok;
        }
        unsigned char* busy = mkDPIresponse_packet(p, 13, 0, nullptr);
        if (busy) sendDPI_packet(dpi_handle, busy, DPI_PACKET_LEN(busy));
        freeDPI_packet(p);
    }
}

// ---- Serving ----

[[noreturn]] void out_of_memory(int code) {
    std::printf("Out of memory.  Return code = %d\n", code);
    std::fflush(stdout);
    // Ends without destructors or exit handlers, hence the explicit flush above.
    std::_Exit(-1);
}

// Serves until a request fails or the connection breaks; `wait_failed` tells
// which. Returns the last code.
int serve(bool& wait_failed) {
    wait_failed = false;
    while (conn_state == 5) {
        agent_lock.unlock();
        unsigned char* in = nullptr;
        std::size_t len = 0;
        const int rc = awaitDPI_packet(dpi_handle, -1, &in, &len);
        // If the lock cannot be had again in time the process ends, because going on would mean
        // touching shared state without it.
        if (!agent_lock.try_lock_for(std::chrono::milliseconds(AGENT_LOCK_WAIT_MS))) std::_Exit(-1);
        dpi_packet* p = rc == DPI_OK ? parseDPI_packet(in, len) : nullptr;
        if (!p) {
            // Separates a broken wait from a packet that arrived but could not be parsed. Both
            // return 7, but only the first makes main_loop check whether the agent is alive.
            wait_failed = rc != DPI_OK;
            return 7;
        }
        // The row cache serves runs of GETNEXT; any other packet type, a SET for example, discards
        // it so that a later walk does not read old rows.
        if (row_cache_filled() && p->packet_type != DPI_GETNEXT) drop_row_cache();
        int code = 0;
        switch (p->packet_type) {
            case DPI_GET: code = handle_get(p); break;
            case DPI_GETNEXT: code = handle_getnext(p); break;
            case DPI_SET: case DPI_COMMIT: case DPI_UNDO: code = handle_set_family(p); break;
            case DPI_UNREGISTER: {
                unsigned char* r = mkDPIresponse_packet(p, 0, 0, nullptr);
                if (!r || sendDPI_packet(dpi_handle, r, DPI_PACKET_LEN(r)) != DPI_OK) code = 171;
                // The connection survives an UNREGISTER, so only the marks are cleared and state 3
                // sends main_loop back to registering.
                for (auto& e : map) e.registered = false;
                conn_state = 3;
                break;
            }
            case DPI_CLOSE:
                disconnect_dpi();
                for (auto& e : map) e.registered = false;
                // After CLOSE the map is still loaded, so the next pass restarts at opening the
                // connection.
                conn_state = 2;
                code = 191;
                break;
            default:
                break;
        }
        freeDPI_packet(p);
        if (code_class(code) == 8) out_of_memory(code);
        if (code) return code;
    }
    return 0;
}

// ---- Teardown ----

void teardown() {
    if (conn_state > 4) {
        unregister_subtrees();
        conn_state = 3;
    }
    if (conn_state > 2) {
        send_close();
        conn_state = 4;
    }
    if (conn_state > 3) disconnect_dpi();
    if (conn_state > 1) {
        drop_row_cache();
        map_release();
        conn_state = 1;
    }
    if (conn_state > 0) {
        mgmt_unregister();
        conn_state = 0;
    }
}

// Each pass tries the steps not yet done, so after a failure it resumes at the step that failed.
// Expects agent_lock to be held on entry.
[[noreturn]] void main_loop() {
    while (true) {
        bool step_failed = false;
        int last = 0;
        if (conn_state == 0) {
            last = mgmt_register();
            if (last == 0) conn_state = 1; else step_failed = true;
        }
        if (!step_failed && conn_state < 2) {
            last = map_load();
            if (last == 0) conn_state = 2; else step_failed = true;
        }
        if (!step_failed && conn_state < 3) {
            const int rc = open_dpi();
            if (rc == 0) {
                conn_state = 3;
            } else {
                // open_dpi can fail after connecting; without this the next try would overwrite a
                // handle that is still open.
                disconnect_dpi();
                step_failed = true;
            }
        }
        if (!step_failed && conn_state < 5) {
            if (register_subtrees() != 112) {
                send_start_trap();
                conn_state = 5;
            }
        }
        bool wait_failed = false;
        if (!step_failed && conn_state == 5) {
            last = serve(wait_failed);
            // A failed wait alone does not drop the connection. If the agent still answers, the
            // state stays 5 and the next pass serves again without registering anew.
            if (wait_failed && !agent_alive()) {
                disconnect_dpi();
                for (auto& e : map) e.registered = false;
                conn_state = 2;
            }
        }
        if (code_class(last) == 8) out_of_memory(last);
        // Codes of class 6 give up everything down to state 0, so the next pass begins with
        // mgmt_register.
        if (code_class(last) == 6) teardown();
        if (step_failed) {
            // Released for the pause so that a control event need not wait out the 30 seconds for
            // the lock.
            agent_lock.unlock();
            pause_seconds(30);
            agent_lock.lock();
        } else if (conn_state == 0) {
            agent_lock.unlock();
            pause_seconds(95);
            agent_lock.lock();
        }
    }
}

// ---- Shutdown on a console control event ----

bool on_control(std::uint32_t) {
    if (stopping.exchange(true)) return true;
    std::printf("Torbin is stopping.\n");
    std::fflush(stdout);
    // The main thread holds the lock except while it waits for a packet; take
    // it when it can be had so that the steps below do not run into a request.
    std::unique_lock lk(agent_lock, std::defer_lock);
    (void)lk.try_lock_for(std::chrono::milliseconds(AGENT_LOCK_WAIT_MS));
    // The steps below run whether or not the lock was obtained: shutdown is delayed by a busy main
    // thread but not prevented. A lock that was obtained is kept until the process ends.
    stop_expiry_thread();
    if (conn_state > 2) {
        // As in teardown, 4 marks CLOSE as sent and leads into the disconnect below.
        send_close();
        conn_state = 4;
    }
    if (conn_state > 3) disconnect_dpi();
    drop_row_cache();
    release_all_reservations();
    map_release();
    if (conn_state > 1) mgmt_unregister();
    conn_state = 0;
    lumora_shutdown();
    os_instance_release(instance_lock);
    pause_seconds(2);
    std::fflush(stdout);
    std::_Exit(0);
}

void usage(const char* prog) {
    std::printf("\nUsage: %s [-t] [-d debuglevel]\n", prog);
    std::printf("              where t copies program tracing to screen and\n");
    std::printf("              debuglevel is an integer from 1 to 5.\n");
}

int start_up(int argc, char** argv) {
    load_settings();
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "?") == 0 || std::strcmp(argv[i], "-h") == 0 || std::strcmp(argv[i], "--help") == 0) {
            usage(argv[0]);
            std::fflush(stdout);
            pause_seconds(2);
            std::exit(1);
        }
    }
    // Taken before the management side is touched, so a second copy stops with 91 and leaves the
    // running one undisturbed.
    if (os_instance_acquire("TORBININD2", instance_lock) != 0) return 91;
    agent_lock.lock();   // created owned by the main thread
    if (!mgmt_init()) return 802;
    if (!start_indication_worker()) return -1;
    return 0;
}

}  // namespace

}  // namespace tb

int main(int argc, char** argv) {
    // Answered before any handler, lock or service is set up, so the version can be asked for
    // while another copy is running.
    if (argc == 2 && (std::strcmp(argv[1], "--version") == 0 || std::strcmp(argv[1], "-V") == 0)) {
        std::printf("Torbin %s\n", ZEL_VERSION);
        return 0;
    }
    // Line buffering lets messages show up as they are printed even when stdout goes to a file or
    // a pipe.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    if (con_set_handler(tb::on_control) != 0) {
        std::printf("Error: SetConsoleCtrlHandler");
        std::fflush(stdout);
        tb::pause_seconds(2);
        return 1;
    }
    std::printf("\nZEL Windows NT DMI to SNMP Translator, version 1.00\n");
    if (int rc = tb::start_up(argc, argv)) {
        std::printf("Initialization failed.  Return code = %d.\n", rc);
        std::fflush(stdout);
        tb::pause_seconds(2);
        return 1;
    }
    tb::main_loop();
}
