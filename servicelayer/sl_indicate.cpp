#include "servicelayer/sl_indicate.h"

#include <vector>

#include "protocol/call.h"
#include "servicelayer/sl_channel.h"
#include "servicelayer/sl_ci.h"
#include "protocol/block.h"
#include "servicelayer/sl_confirm.h"
#include "servicelayer/sl_lock.h"
#include "servicelayer/sl_register.h"

namespace {

// Indications each receiver holds and has not returned yet (pid, view token).
// A receiver that never returns them would otherwise make the service hold a
// section (and its descriptor) for every event until it runs out of
// descriptors; past the limit it gets no more until it returns some.
// Guarded by the service lock.
inline constexpr int OUTSTANDING_LIMIT = 256;
std::vector<std::pair<std::uint32_t, std::uint32_t>> g_outstanding;

int outstanding_of(std::uint32_t pid) {
    // Returned (or released) sections are no longer among the service's views.
    std::erase_if(g_outstanding, [](const auto& o) { return find_view(o.second) == nullptr; });
    int n = 0;
    for (const auto& o : g_outstanding) n += o.first == pid;
    return n;
}

struct delivery {
    zel::bytes_view event;
    int sent = 0;
};

void deliver_to(const sl_mgmt& m, void* context) {
    auto& d = *static_cast<delivery*>(context);
    if (m.indication_routine == 0 || !find_client(m.client_pid)) return;
    if (outstanding_of(m.client_pid) >= OUTSTANDING_LIMIT) return;
    sl_view* v = create_call_section(static_cast<std::uint32_t>(d.event.size()) + CALL_HEADER_SIZE, SLM_EVENT);
    if (!v) return;
    zel::put_bytes(v->payload(), 0, d.event);
    // The copy says its own length, whatever the sender's block claimed.
    cb_put(v->payload(), EV_LENGTH, static_cast<std::uint32_t>(d.event.size()));
    v->set_header(CH_SERVICE_VIEW, v->token);
    v->set_header(CH_INDICATION_ROUTINE, m.indication_routine);
    // The section stays mapped until the receiver returns it (1072); a copy
    // that could not be sent is let go at once.
    if (send_section_to_client(v, m.client_pid) != 0 || !post_section_to_client(v, m.client_pid, SLM_EVENT)) {
        release_call_section(v);
        return;
    }
    g_outstanding.emplace_back(m.client_pid, v->token);
    ++d.sent;
}

}  // namespace

int sl_deliver_event(zel::bytes_mut event) {
    if (event.size() < EV_HEADER_SIZE || event.size() > 0xFFFFFFFFu - CALL_HEADER_SIZE) return 0;
    cb_put(event, EV_STATUS, 0);
    if (event[EV_TIME_STAMP] == 0) sl_time_stamp(event.subspan(EV_TIME_STAMP, 28));
    sl_lock_guard hold;
    delivery d{event};
    sl_for_each_mgmt(deliver_to, &d);
    return d.sent;
}

int deliver_indication(sl_pending& p) {
    sl_deliver_event(p.cmd.block);
    // finish_command lets the interface's section go.
    return SL_STEP_FINISH;
}

std::uint32_t sl_queue_interface_event(sl_view* v, std::uint32_t sender) {
    if (!sl_ci_is_registered(sender)) return SL_CI_NOT_FOUND;
    std::uint32_t size = v->header(CH_SIZE);
    if (size > v->size || size < CALL_HEADER_SIZE) return SL_BAD_BUFFER;
    zel::bytes_mut payload = v->bytes().subspan(CALL_HEADER_SIZE, size - CALL_HEADER_SIZE);
    std::uint32_t len = cb_get(payload, EV_LENGTH);
    if (len < EV_HEADER_SIZE || len > payload.size()) return SL_BAD_BUFFER;
    sl_cmd cmd;
    cmd.view = v;
    cmd.block = payload.subspan(0, len);
    if (!queue_command(STEP_INDICATION, cmd, sender, sender)) return SL_OUT_OF_MEMORY;
    return SL_OK;
}
