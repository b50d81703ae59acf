// The event-block reader on arbitrary bytes: the checks, the component-interface
// event reader and the component listing of added / deleted events never read
// outside the block, and every value they give turns into a var-bind or stops.
#include <cstddef>
#include <cstdint>

#include "translator/tb_trap.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    zel::bytes_view ev(data, size);
    if (tb::event_check(ev) != 0) return 0;
    tb::tb_ci_event e;
    if (tb::read_ci_event(ev, e)) {
        for (const auto& v : e.values) {
            tb::tb_trap_varbind vb;
            (void)tb::event_value_varbind(v, vb);
        }
    }
    tb::tb_trap_record t;
    std::uint32_t comp = 0;
    std::string name;
    (void)tb::component_trap(ev, t, comp, name);
    return 0;
}
