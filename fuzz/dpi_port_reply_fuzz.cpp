// The DPI port-query reply reader on arbitrary replies, and the request builder on
// arbitrary communities: no crash, no read outside the reply, no leak.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "dpi/dpi_port_query.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<unsigned char> reply(data, data + size);
    int port = readDPI_port_reply(reply.data(), reply.size(), 1);
    if (port < -1 || port > 0xFFFF) __builtin_trap();

    std::string community(reinterpret_cast<const char*>(data), size);
    community = community.substr(0, community.find('\0'));
    unsigned char request[DPI_PORT_QUERY_BUFFER_SIZE];
    int n = buildDPI_port_query(request, sizeof request, community.c_str(), 1);
    if (n != -1 && n != static_cast<int>(community.size()) + 37) __builtin_trap();
    return 0;
}
