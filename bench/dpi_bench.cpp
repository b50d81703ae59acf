// Making and parsing a DPI GET and a one-var-bind DPI RESPONSE, against net-snmp
// encoding and decoding the equivalent SNMPv1 GetRequest and Response messages
// (community "public", sysDescr.0, an INTEGER 42 in the response). Each side does
// the whole job: build the var-bind, write the message, parse it into a fresh
// record with its community and release it. The ratios are printed at the end.
//
// The net-snmp side parses straight from one writable buffer with one session, as
// the DPI side parses straight from its bytes: no copy of the message or of the
// session is made per decode (the parser only reads the buffer: a decode that
// found it changed would fail and stop the benchmark).

#include <benchmark/benchmark.h>

#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "dpi/dpi_packet.h"

namespace {

// ---- DPI ----

std::vector<unsigned char> copy_packet(const unsigned char* p) {
    return {p, p + DPI_PACKET_LEN(p)};
}

void make_get() {
    benchmark::DoNotOptimize(mkDPIget_packet("public", "1.3.6.1.2.1.1.", "1.0"));
}

void parse_packet(const std::vector<unsigned char>& b) {
    dpi_packet* p = parseDPI_packet(b.data(), b.size());
    benchmark::DoNotOptimize(p);
    freeDPI_packet(p);
}

void make_response(const dpi_packet* request) {
    const std::int32_t v = 42;
    dpi_varbind* vb = mkDPIset_packet(nullptr, "1.3.6.1.2.1.1.", "1.0", DPI_TYPE_INTEGER32, 4, &v);
    benchmark::DoNotOptimize(mkDPIresponse_packet(request, 0, 0, vb));
}

const std::vector<unsigned char>& dpi_get_bytes() {
    static const std::vector<unsigned char> b = copy_packet(mkDPIget_packet("public", "1.3.6.1.2.1.1.", "1.0"));
    return b;
}
const dpi_packet* dpi_request() {
    static dpi_packet* p = parseDPI_packet(dpi_get_bytes().data(), dpi_get_bytes().size());
    return p;
}
const std::vector<unsigned char>& dpi_response_bytes() {
    static const std::vector<unsigned char> b = [] {
        make_response(dpi_request());
        const std::int32_t v = 42;
        return copy_packet(mkDPIresponse_packet(
            dpi_request(), 0, 0, mkDPIset_packet(nullptr, "1.3.6.1.2.1.1.", "1.0", DPI_TYPE_INTEGER32, 4, &v)));
    }();
    return b;
}

// ---- net-snmp ----

const oid kSysDescr0[] = {1, 3, 6, 1, 2, 1, 1, 1, 0};

netsnmp_session& session() {
    static netsnmp_session s = [] {
        netsnmp_session x;
        snmp_sess_init(&x);
        x.version = SNMP_VERSION_1;
        x.community = reinterpret_cast<u_char*>(const_cast<char*>("public"));
        x.community_len = 6;
        return x;
    }();
    return s;
}

struct Encoder {
    u_char* buf = static_cast<u_char*>(std::malloc(4096));
    size_t size = 4096;
    ~Encoder() { std::free(buf); }
};

// Encodes one message; returns its bytes (the reverse encoder writes from the end).
std::vector<unsigned char> encode(Encoder& e, int command, bool with_value, bool keep) {
    netsnmp_pdu* pdu = snmp_pdu_create(command);
    pdu->version = SNMP_VERSION_1;
    pdu->reqid = 1;
    if (with_value) {
        const long v = 42;
        snmp_pdu_add_variable(pdu, kSysDescr0, OID_LENGTH(kSysDescr0), ASN_INTEGER, &v, sizeof v);
    } else {
        snmp_add_null_var(pdu, kSysDescr0, OID_LENGTH(kSysDescr0));
    }
    size_t offset = 0;
    if (snmp_build(&e.buf, &e.size, &offset, &session(), pdu) != 0) std::abort();
    std::vector<unsigned char> out;
    if (keep) {
#ifdef NETSNMP_USE_REVERSE_ASNENCODING
        out.assign(e.buf + e.size - offset, e.buf + e.size);
#else
        out.assign(e.buf, e.buf + offset);
#endif
    }
    benchmark::DoNotOptimize(e.buf);
    snmp_free_pdu(pdu);
    return out;
}

// `b` is the message in a buffer of the benchmark's own (the parser takes
// writable bytes); the session is the one the encoder uses.
void decode(std::vector<unsigned char>& b) {
    netsnmp_pdu* pdu = static_cast<netsnmp_pdu*>(std::calloc(1, sizeof(netsnmp_pdu)));
    if (snmp_parse(nullptr, &session(), pdu, b.data(), b.size()) != 0) std::abort();
    benchmark::DoNotOptimize(pdu->variables);
    snmp_free_pdu(pdu);
}

Encoder& encoder() {
    static Encoder e;
    return e;
}
const std::vector<unsigned char>& snmp_get_bytes() {
    static const std::vector<unsigned char> b = encode(encoder(), SNMP_MSG_GET, false, true);
    return b;
}
const std::vector<unsigned char>& snmp_response_bytes() {
    static const std::vector<unsigned char> b = encode(encoder(), SNMP_MSG_RESPONSE, true, true);
    return b;
}

// ---- Benchmarks: make + parse of one message ----

void BM_Dpi_Get(benchmark::State& st) {
    const auto& bytes = dpi_get_bytes();
    for (auto _ : st) {
        make_get();
        parse_packet(bytes);
    }
}
void BM_NetSnmp_Get(benchmark::State& st) {
    std::vector<unsigned char> bytes = snmp_get_bytes();
    for (auto _ : st) {
        encode(encoder(), SNMP_MSG_GET, false, false);
        decode(bytes);
    }
}
void BM_Dpi_Response(benchmark::State& st) {
    const auto& bytes = dpi_response_bytes();
    const dpi_packet* request = dpi_request();
    for (auto _ : st) {
        make_response(request);
        parse_packet(bytes);
    }
}
void BM_NetSnmp_Response(benchmark::State& st) {
    std::vector<unsigned char> bytes = snmp_response_bytes();
    for (auto _ : st) {
        encode(encoder(), SNMP_MSG_RESPONSE, true, false);
        decode(bytes);
    }
}
BENCHMARK(BM_Dpi_Get);
BENCHMARK(BM_NetSnmp_Get);
BENCHMARK(BM_Dpi_Response);
BENCHMARK(BM_NetSnmp_Response);

// Collects the time per iteration of every benchmark for the ratio lines: the
// median when the run is repeated, else the one run.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    std::map<std::string, double> ns;
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs) {
            const std::string name = r.run_name.function_name;
            if (r.run_type == Run::RT_Iteration && r.iterations > 0 && !medians_.count(name))
                ns[name] = r.GetAdjustedCPUTime();
            if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median") {
                ns[name] = r.GetAdjustedCPUTime();
                medians_.insert({name, true});
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }

private:
    std::map<std::string, bool> medians_;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (dpi_get_bytes().empty() || !dpi_request() || dpi_response_bytes().empty() ||
        snmp_get_bytes().empty() || snmp_response_bytes().empty()) {
        std::fprintf(stderr, "dpi_bench: could not prepare the messages\n");
        return 1;
    }
    std::printf("DPI GET %zu bytes, SNMP GetRequest %zu bytes; DPI RESPONSE %zu bytes, SNMP Response %zu bytes\n",
                dpi_get_bytes().size(), snmp_get_bytes().size(), dpi_response_bytes().size(),
                snmp_response_bytes().size());
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    auto ratio = [&](const char* what, const char* dpi, const char* snmp) {
        if (!reporter.ns.count(dpi) || !reporter.ns.count(snmp)) return;
        const double d = reporter.ns[dpi], s = reporter.ns[snmp];
        std::printf("%s make+parse: DPI %.0f ns, net-snmp %.0f ns, DPI is %.2fx faster (target 3x)\n",
                    what, d, s, s / d);
    };
    ratio("GET", "BM_Dpi_Get", "BM_NetSnmp_Get");
    ratio("RESPONSE", "BM_Dpi_Response", "BM_NetSnmp_Response");
    benchmark::Shutdown();
    return 0;
}
