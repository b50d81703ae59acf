// dpiping: a diagnostic for administrators. Asks HOST's SNMP port for the DPI port,
// connects, sends OPEN, ARE_YOU_THERE and CLOSE, and prints every step and answer.
//
// Exit status names the step that failed, so scripts can tell a dead SNMP port from
// an agent that refuses subagents.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>

#include "dpi/snmp_dpi.h"

namespace {

// The numbers are what scripts see and are repeated in the usage text, so the two must change
// together. From 2 on they follow the order in which the steps run.
enum Exit : int {
    EXIT_OK = 0,
    EXIT_USAGE = 1,
    EXIT_PORT_QUERY = 2,
    EXIT_CONNECT = 3,
    EXIT_OPEN = 4,
    EXIT_ARE_YOU_THERE = 5,
    EXIT_CLOSE = 6,
};

constexpr const char* SUBAGENT_ID = "1.3.6.1.4.1.38451.6.99";
constexpr const char* DESCRIPTION = "dpiping diagnostic subAgent";
// Seconds for each DPI answer when -t is not given; the usage text repeats the number.
constexpr int DEFAULT_WAIT = 10;
constexpr int CLOSE_GOING_DOWN = 2;

void usage(FILE* out) {
    std::fprintf(out,
        "Usage: dpiping [-c COMMUNITY] [-t SECONDS] [-d LEVEL] HOST\n"
        "       dpiping --shm [-t SECONDS] [-d LEVEL]\n"
        "Checks that the DPI 2.0 agent on HOST takes subagents: asks HOST's SNMP port\n"
        "(UDP, the SNMP_PORT environment variable, else 161) for the DPI port, connects\n"
        "to it, sends OPEN, then ARE_YOU_THERE, then CLOSE, and prints each answer.\n"
        "\n"
        "  -c COMMUNITY  community of the port query (default public, at most 92 bytes)\n"
        "  -t SECONDS    wait for each answer, port query attempts included\n"
        "                (default: 6 per port query attempt, 10 per DPI answer)\n"
        "  -d LEVEL      DPI debug level; 3 or more prints the transport's trace\n"
        "  --shm         connect to the agent's shared-memory queue 1 (no HOST, no port query)\n"
        "  -h, --help    show this text\n"
        "  -V, --version print the version\n"
        "\n"
        "Exit status: 0 the agent answered OPEN and ARE_YOU_THERE with error_code 0;\n"
        "1 usage; 2 port query; 3 connect; 4 OPEN; 5 ARE_YOU_THERE; 6 CLOSE.\n");
}

// The packet type is the index into the table: 5 gives RESPONSE, 15 gives ARE_YOU_THERE. Numbers
// outside 0 to 15 come from the peer's packet and must not reach the array.
const char* type_name(int t) {
    static const char* const names[] = {"type 0", "GET", "GETNEXT", "SET", "TRAP", "RESPONSE",
                                        "REGISTER", "UNREGISTER", "OPEN", "CLOSE", "COMMIT",
                                        "UNDO", "GETBULK", "TRAPV2", "INFORM", "ARE_YOU_THERE"};
    return t >= 0 && t < 16 ? names[t] : "unknown type";
}

// Error codes of RFC 1592 responses.
const char* error_name(int e) {
    static const char* const snmp[] = {
        "noError", "tooBig", "noSuchName", "badValue", "readOnly", "genErr", "noAccess",
        "wrongType", "wrongLength", "wrongEncoding", "wrongValue", "noCreation",
        "inconsistentValue", "resourceUnavailable", "commitFailed", "undoFailed",
        "authorizationError", "notWritable", "inconsistentName"};
    static const char* const dpi[] = {
        "otherError", "notFound", "alreadyRegistered", "higherPriorityRegistered",
        "mustOpenFirst", "notAuthorized", "viewSelectionNotSupported",
        "getBulkSelectionNotSupported", "duplicateSubAgentIdentifier",
        "invalidDisplayString", "characterSetSelectionNotSupported"};
    // Two separate ranges share the one error_code: 0 to 18 index the SNMP names directly, 101 to
    // 111 the DPI names after subtracting 101, so 105 is dpi[4], mustOpenFirst. A name added to
    // either table needs its upper bound raised here.
    if (e >= 0 && e <= 18) return snmp[e];
    if (e >= 101 && e <= 111) return dpi[e - 101];
    return "unknown error";
}

// Also used on the results of the connect calls, where a negative handle is one of these codes.
const char* result_text(int rc) {
    switch (rc) {
    case DPI_OK: return "ok";
    case DPI_FAILED: return "the transport did not start or no connection slot is free";
    case DPI_NO_AGENT_PORT: return "the port query gave no port";
    case DPI_TRANSPORT_ERROR: return "transport error (or the agent closed the connection)";
    case DPI_BAD_HANDLE: return "bad connection handle";
    case DPI_TIMED_OUT: return "no answer in time";
    default: return "unknown result";
    }
}

// Lets Parsed release each packet through freeDPI_packet on every way out of the loop in ask, the
// continue paths included.
struct PacketDeleter {
    void operator()(dpi_packet* p) const { freeDPI_packet(p); }
};
using Parsed = std::unique_ptr<dpi_packet, PacketDeleter>;

// Sends `packet` and waits up to `wait` seconds for the RESPONSE carrying its id;
// other packets are shown and passed over. Returns the answer's error_code, or -1.
int ask(int handle, const char* what, const char* detail, const unsigned char* packet, int wait) {
    if (!packet) {
        std::printf("dpiping: %s: could not make the packet\n", what);
        return -1;
    }
    // The id is what ties the answer to this request; the loop below compares each RESPONSE with
    // it.
    const std::uint16_t id = DPI_PACKET_ID(packet);
    int rc = sendDPI_packet(handle, packet, DPI_PACKET_LEN(packet));
    if (rc != DPI_OK) {
        std::printf("dpiping: %s: send failed: %s (%d)\n", what, result_text(rc), rc);
        return -1;
    }
    // detail is printed inside the parentheses right after the id, so a text that is not empty has
    // to bring its own ", " in front.
    std::printf("dpiping: %s sent (packet id %u%s)\n", what, id, detail);
    // Flushed before the wait, so that the step is visible while the agent is silent even when the
    // output goes to a pipe or file.
    std::fflush(stdout);
    // The deadline is fixed once, so packets that are passed over do not extend the wait: with 10
    // seconds, an unrelated packet after 4 leaves 6 for the answer.
    const std::time_t deadline = std::time(nullptr) + wait;
    for (;;) {
        const long left = static_cast<long>(deadline - std::time(nullptr));
        unsigned char* in = nullptr;
        std::size_t n = 0;
        // Once the deadline has passed the remaining time is given as 0, never as a negative
        // number.
        rc = awaitDPI_packet(handle, left > 0 ? static_cast<int>(left) : 0, &in, &n);
        if (rc != DPI_OK) {
            std::printf("dpiping: %s: no answer: %s (%d)\n", what, result_text(rc), rc);
            return -1;
        }
        Parsed p(parseDPI_packet(in, n));
        // Bytes that do not parse are reported but do not end the step, as the real answer may
        // still follow.
        if (!p) {
            std::printf("dpiping: %s: the agent sent %zu bytes that are no DPI packet\n", what, n);
            continue;
        }
        // Both tests are needed: the agent may send requests of its own, and a RESPONSE with
        // another id does not answer this packet.
        if (p->packet_type != DPI_RESPONSE || p->packet_id != id) {
            std::printf("dpiping: %s: passing over %s packet id %u (version %u)\n", what,
                        type_name(p->packet_type), p->packet_id, p->version);
            continue;
        }
        const dpi_response* r = p->data.response;
        std::printf("dpiping: answer to %s: RESPONSE packet id %u, error_code %u (%s), error_index %d\n",
                    what, p->packet_id, r->error_code, error_name(r->error_code), r->error_index);
        // r points into the packet owned by p; the code is copied into the return value before p
        // frees it. The callers only compare the result with 0, so -1 and an error_code from the
        // agent both count as failure.
        return r->error_code;
    }
}

}  // namespace

// Reads the options, connects by shared memory or by port query and TCP, then runs OPEN,
// ARE_YOU_THERE and CLOSE over the handle. Wrong usage is reported on standard error; the steps
// and their failures go to standard output, so that they stay in one sequence.
int main(int argc, char** argv) {
    const char* community = "public";
    const char* host = nullptr;
    bool shm = false;
    // -1 means that -t was not given, which keeps it apart from -t 0.
    int wait = -1;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // Takes the word after the option and moves the loop's i past it, so it is not read again
        // as a HOST. The pointer goes into argv and stays valid for the whole run.
        auto value = [&](const char* opt) -> const char* {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "dpiping: %s needs a value\n", opt);
                return nullptr;
            }
            return argv[++i];
        };
        auto number = [&](const char* opt, int& out) {
            const char* v = value(opt);
            if (!v) return false;
            char* end = nullptr;
            long n = std::strtol(v, &end, 10);
            // end == v catches text without digits, *end trailing characters as in "10s". Numbers
            // too large for long are caught by the range, because strtol then returns the largest
            // or smallest long. out is changed only on success.
            if (end == v || *end || n < 0 || n > 86400) {
                std::fprintf(stderr, "dpiping: %s wants a number of 0 to 86400, not \"%s\"\n", opt, v);
                return false;
            }
            out = static_cast<int>(n);
            return true;
        };
        if (a == "-V" || a == "--version") {
            std::printf("dpiping %s\n", ZEL_VERSION);
            return 0;
        }
        if (a == "-h" || a == "--help") {
            usage(stdout);
            return EXIT_OK;
        } else if (a == "--shm") {
            shm = true;
        } else if (a == "-c") {
            if (!(community = value("-c"))) return EXIT_USAGE;
        } else if (a == "-t") {
            if (!number("-t", wait)) return EXIT_USAGE;
        } else if (a == "-d") {
            int level = 0;
            if (!number("-d", level)) return EXIT_USAGE;
            setDPI_debug(level);
        } else if (!a.empty() && a[0] == '-') {
            std::fprintf(stderr, "dpiping: unknown option %s\n", a.c_str());
            usage(stderr);
            return EXIT_USAGE;
        } else if (host) {
            std::fprintf(stderr, "dpiping: one HOST only\n");
            return EXIT_USAGE;
        } else {
            host = argv[i];
        }
    }
    // Both sides are false when neither was given and true when both were, so equality covers the
    // two wrong cases at once.
    if (shm == (host != nullptr)) {   // a HOST, or --shm, but not both
        usage(stderr);
        return EXIT_USAGE;
    }
    if (std::strlen(community) > DPI_PORT_QUERY_MAX_COMMUNITY) {
        std::fprintf(stderr, "dpiping: the community may have at most %zu bytes\n",
                     DPI_PORT_QUERY_MAX_COMMUNITY);
        return EXIT_USAGE;
    }
    // Without -t the port query keeps its own time per attempt, and only the DPI answers use
    // DEFAULT_WAIT.
    if (wait >= 0) setDPI_agent_port_timeout(wait);
    const int dpi_wait = wait >= 0 ? wait : DEFAULT_WAIT;
    // Read here only to show the port in the message below; it is not passed to the query.
    const char* env_port = std::getenv("SNMP_PORT");
    int h = -1;
    int port = 0;
    if (shm) {
        // Stands in for the host name in the closing message. It must stay after the check of HOST
        // against --shm, which relies on host being null.
        host = "shared memory";
        h = connectDPI_shm();
        if (h < 0) {
            std::printf("dpiping: connect failed: %s (%d)\n", result_text(h), h);
            return EXIT_CONNECT;
        }
        std::printf("dpiping: connected to shared-memory queue 1\n");
    } else {
        // The community is a password of SNMPv1: it is sent, never shown.
        std::printf("dpiping: asking %s UDP port %s for the DPI port\n", host, env_port ? env_port : "161");
        std::fflush(stdout);
        port = getDPI_agent_port(host, community, 1);
        if (port < 0) {
            std::printf("dpiping: port query failed: no usable answer from %s (3 attempts; "
                        "check the host, SNMP_PORT, the community and that the agent serves dpiPortForTCP.0)\n",
                        host);
            return EXIT_PORT_QUERY;
        }
        std::printf("dpiping: DPI port is %d\n", port);

        // The call takes the host and community, not the port found above. It can itself end with
        // DPI_NO_AGENT_PORT, which is reported as a failed port query (exit 2) and not as a failed
        // connect (3).
        h = connectDPI_tcp(host, community);
        if (h < 0) {
            std::printf("dpiping: connect failed: %s (%d)\n", result_text(h), h);
            return h == DPI_NO_AGENT_PORT ? EXIT_PORT_QUERY : EXIT_CONNECT;
        }
        std::printf("dpiping: connected to %s TCP port %d\n", host, port);
    }

    int status = EXIT_OK;
    // Held in a variable so that the c_str() passed to ask stays valid during the call.
    const std::string identity = std::string(", subagent ") + SUBAGENT_ID + " \"" + DESCRIPTION + "\"";
    const int open_error = ask(h, "OPEN", identity.c_str(),
                               mkDPIopen_packet(SUBAGENT_ID, DESCRIPTION, 0, 1, 0, 0, nullptr), dpi_wait);
    // ARE_YOU_THERE is made and sent only if OPEN was answered with error_code 0. After a failure
    // the code still goes on to CLOSE and the disconnect, so the connection is ended in either
    // case.
    if (open_error != 0) {
        std::printf("dpiping: failed at OPEN\n");
        status = EXIT_OPEN;
    } else if (ask(h, "ARE_YOU_THERE", "", mkDPIare_you_there_packet(), dpi_wait) != 0) {
        std::printf("dpiping: failed at ARE_YOU_THERE\n");
        status = EXIT_ARE_YOU_THERE;
    }

    const unsigned char* close = mkDPIclose_packet(CLOSE_GOING_DOWN);
    // CLOSE is only sent, with no wait for an answer, so this step fails only if the send does.
    const int rc = sendDPI_packet(h, close, DPI_PACKET_LEN(close));
    if (rc == DPI_OK) {
        std::printf("dpiping: CLOSE sent (packet id %u, reason %d goingDown)\n", DPI_PACKET_ID(close),
                    CLOSE_GOING_DOWN);
    } else {
        std::printf("dpiping: CLOSE: send failed: %s (%d)\n", result_text(rc), rc);
        // The first failure decides the exit status: if OPEN was refused and the CLOSE cannot be
        // sent either, the result stays 4.
        if (status == EXIT_OK) status = EXIT_CLOSE;
    }
    disconnectDPI(h);
    if (status == EXIT_OK) std::printf("dpiping: the agent on %s answered OPEN and ARE_YOU_THERE\n", host);
    return status;
}
