// An example component interface: it registers as the instrumentation of the
// "Readings" group (2) of a component installed from sensor.mif, answers get
// and set requests for its two attributes, and sends an event each time the
// temperature crosses 30 degrees.
//
//   ci_sensor COMPONENT_ID [--requests N]
//
// Ends after N requests (default: never) or on SIGINT/SIGTERM, unregistering
// first. Run `dmi install examples/component-interface/sensor.mif` to get the
// component id, then `dmi watch` in another terminal to see the events.
#include <signal.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "examples/component-interface/ci_client.h"
#include "platform/bytes.h"
#include "protocol/block.h"

namespace {

std::atomic<bool> g_stop{false};
void on_signal(int) { g_stop = true; }

constexpr std::uint32_t GROUP_READINGS = 2, ATTR_TEMPERATURE = 1, ATTR_LOCATION = 2;
constexpr std::uint32_t EVENT_TEMPERATURE_HIGH = 0x1001;

struct sensor {
    std::int32_t temperature = 21;
    std::string location = "rack 4";
    bool was_high = false;
};

// The value for a get, as the service expects it at the value place.
std::vector<std::uint8_t> value_of(const sensor& s, std::uint32_t attribute) {
    std::vector<std::uint8_t> v;
    if (attribute == ATTR_TEMPERATURE) {
        v.resize(4);
        zel::put_le32(v, 0, static_cast<std::uint32_t>(s.temperature));
    } else {
        v.resize(4 + s.location.size());
        zel::put_le32(v, 0, static_cast<std::uint32_t>(s.location.size()));
        std::memcpy(v.data() + 4, s.location.data(), s.location.size());
    }
    return v;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2 || std::strcmp(argv[1], "--help") == 0) {
        std::fprintf(stderr, "usage: ci_sensor COMPONENT_ID [--requests N]\n");
        return argc < 2 ? 2 : 0;
    }
    std::uint32_t component = static_cast<std::uint32_t>(std::strtoul(argv[1], nullptr, 10));
    long limit = -1;
    if (argc >= 4 && std::strcmp(argv[2], "--requests") == 0) limit = std::strtol(argv[3], nullptr, 10);
    signal(SIGINT, on_signal);
    signal(SIGTERM, on_signal);

    ci_client ci;
    if (!ci.open() || !ci.connect()) {
        std::fprintf(stderr, "ci_sensor: no Kavel answered\n");
        return 3;
    }
    std::uint32_t handle = 0;
    std::uint32_t st = ci.register_ci(component, {{GROUP_READINGS, 0}}, handle);
    if (st != SL_OK) {
        std::fprintf(stderr, "ci_sensor: registration refused with status %u\n", st);
        return 1;
    }
    std::printf("registered for component %u, handle %u\n", component, handle);
    std::fflush(stdout);

    sensor s;
    long served = 0;
    while (!g_stop && (limit < 0 || served < limit)) {
        ci_request r;
        ci_event_kind k = ci.next(r, 500);
        if (k == ci_event_kind::released) break;
        if (k != ci_event_kind::request) continue;
        ci.accept(r);
        ++served;
        if (r.attribute != ATTR_TEMPERATURE && r.attribute != ATTR_LOCATION) {
            ci.answer(r, SL_ATTRIBUTE_NOT_FOUND, {});
            continue;
        }
        if (r.command == CMD_SET_ATTRIBUTE) {
            auto v = r.new_value();
            if (r.attribute == ATTR_LOCATION && v.size() >= 4)
                s.location.assign(reinterpret_cast<const char*>(v.data() + 4), v.size() - 4);
            ci.answer(r, v.empty() ? SL_BAD_BUFFER : SL_OK, {});
            continue;
        }
        if (r.command >= 0x301 && r.command <= 0x303) {  // reserve, release
            ci.answer(r, SL_OK, {});
            continue;
        }
        // Every read warms the sensor a little, so the example shows an event.
        s.temperature += 5;
        ci.answer(r, SL_OK, value_of(s, r.attribute));
        bool high = s.temperature > 30;
        if (high && !s.was_high) {
            std::uint8_t data[4];
            zel::put_le32(data, 0, static_cast<std::uint32_t>(s.temperature));
            ci.send_event(EVENT_TEMPERATURE_HIGH, component, data);
        }
        s.was_high = high;
    }
    ci.unregister_ci(handle);
    return 0;
}
