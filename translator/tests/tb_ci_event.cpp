// Test helper, a component interface of one group of a component:
//   tb_ci_event COMPONENT GROUP ATTRIBUTE VALUE CLASS
//     sends Kavel one event of type 1 in the layout the translator reads (one
//     group entry with a class text, one row with one integer value), then ends;
//   tb_ci_event --serve COMPONENT GROUP SECONDS
//     serves the group's requests for that long, printing a line
//     "request 0xCODE attribute N" for each (every request succeeds; a get
//     answers the integer 7).
#include <chrono>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <string>
#include <vector>

#include "examples/component-interface/ci_client.h"
#include "platform/bytes.h"
#include "protocol/codes.h"
#include "protocol/event.h"
#include "protocol/types.h"

namespace {

int serve(std::uint32_t comp, std::uint32_t group, int seconds) {
    ci_client ci;
    if (!ci.open() || !ci.connect()) return 3;
    std::uint32_t handle = 0;
    if (ci.register_ci(comp, {{group, 0}}, handle) != 0) return 1;
    std::printf("registered\n");
    std::fflush(stdout);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < end) {
        ci_request r;
        ci_event_kind k = ci.next(r, 200);
        if (k == ci_event_kind::released) break;
        if (k != ci_event_kind::request) continue;
        ci.accept(r);
        std::printf("request 0x%x attribute %u\n", r.command, r.attribute);
        std::fflush(stdout);
        std::vector<std::uint8_t> seven(4, 0);
        seven[0] = 7;
        ci.answer(r, 0, r.command == CMD_GET_ATTRIBUTE ? seven : std::vector<std::uint8_t>{});
    }
    ci.unregister_ci(handle);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 5 && std::strcmp(argv[1], "--serve") == 0)
        return serve(static_cast<std::uint32_t>(std::strtoul(argv[2], nullptr, 10)),
                     static_cast<std::uint32_t>(std::strtoul(argv[3], nullptr, 10)), std::atoi(argv[4]));
    if (argc != 6) {
        std::fprintf(stderr, "usage: tb_ci_event COMPONENT GROUP ATTRIBUTE VALUE CLASS\n");
        return 2;
    }
    const auto comp = static_cast<std::uint32_t>(std::strtoul(argv[1], nullptr, 10));
    const auto group = static_cast<std::uint32_t>(std::strtoul(argv[2], nullptr, 10));
    const auto attr = static_cast<std::uint32_t>(std::strtoul(argv[3], nullptr, 10));
    const auto value = static_cast<std::uint32_t>(std::strtol(argv[4], nullptr, 10));
    const std::string cls = argv[5];

    // Offsets count from the event block's start; the data follows its header.
    const std::uint32_t base = EV_HEADER_SIZE;
    const std::uint32_t class_at = base + 4 + 16, rows_at = class_at + 4 + static_cast<std::uint32_t>(cls.size());
    const std::uint32_t row_at = rows_at + 4, value_at = row_at + 16 + 16;
    std::vector<std::uint8_t> d(value_at + 4 - base, 0);
    auto put = [&](std::uint32_t at, std::uint32_t v) { zel::put_le32(d, at - base, v); };
    put(base, 1);
    put(base + 4 + 4, class_at);
    put(base + 4 + 8, 1);
    put(base + 4 + 12, rows_at);
    put(class_at, static_cast<std::uint32_t>(cls.size()));
    for (std::size_t i = 0; i < cls.size(); ++i) d[class_at + 4 + i - base] = static_cast<std::uint8_t>(cls[i]);
    put(rows_at, row_at);
    put(row_at, group);
    put(row_at + 12, 1);
    put(row_at + 16 + 4, attr);
    put(row_at + 16 + 8, DMI_INTEGER);
    put(row_at + 16 + 12, value_at);
    put(value_at, value);

    ci_client ci;
    if (!ci.open() || !ci.connect()) {
        std::fprintf(stderr, "tb_ci_event: no service\n");
        return 3;
    }
    // Events come from registered interfaces only.
    std::uint32_t handle = 0;
    if (std::uint32_t st = ci.register_ci(comp, {{group, 0}}, handle); st != 0) {
        std::fprintf(stderr, "tb_ci_event: registration refused with status %u\n", st);
        return 1;
    }
    const std::int64_t rc = ci.send_event(1, comp, d);
    ci.unregister_ci(handle);
    std::printf("sent: %lld\n", static_cast<long long>(rc));
    return rc == 0 ? 0 : 1;
}
