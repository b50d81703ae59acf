#include "kavel/instr/sl_ci.h"

#include <unistd.h>

#include <algorithm>

#include "mifdb/mifdb.h"
#include "platform/msgqueue.h"
#include "platform/os_error.h"
#include "protocol/call.h"
#include "kavel/channel/sl_channel.h"
#include "protocol/block.h"
#include "kavel/answer/sl_confirm.h"
#include "kavel/instr/sl_instr.h"
#include "kavel/core/sl_access.h"
#include "kavel/core/sl_lock.h"
#include "base/sl_chain.h"
#include "base/sl_object.h"
#include "base/sl_string.h"

namespace {

struct ci_entry {
    std::uint32_t group = 0;
    std::uint32_t attribute = 0;
};

// Interface registration. Guarded by the service lock; newest first.
struct sl_ci_reg {
    sl_ci_reg* next = nullptr;
    sl_view* view = nullptr;        // the registration's call section, held while it lives
    std::uint32_t kind = SL_CI_KIND;
    std::uint32_t client_pid = 0;
    std::uint32_t handle = 0;       // the interface handle given out
    std::uint32_t component = 0;
    std::uint32_t access_routine = 0;
    std::uint32_t cancel_routine = 0;
    std::uint32_t entry_count = 0;
    ci_entry* entries = nullptr;    // copied out of the section
    // The request handed over and not yet answered: its section's arrival
    // token, and the confirm and value fields the service wrote before.
    std::uint32_t handed_token = 0;
    std::uint32_t handed_confirm = 0;
    std::uint32_t handed_value = 0;
};

sl_chain<sl_ci_reg> g_regs;
std::uint32_t g_last_handle = 0;

sl_ci_reg* find_reg(std::uint32_t handle) {
    if (handle == 0) return nullptr;
    return g_regs.find([handle](const sl_ci_reg* r) { return r->handle == handle; });
}

std::uint32_t new_handle() {
    for (;;) {
        // Interface handles live apart from management handles: the high bit
        // keeps the two sets from ever being confused in a log or a test.
        g_last_handle = (g_last_handle + 1) & 0x7FFFFFFFu;
        std::uint32_t h = g_last_handle | 0x80000000u;
        if (g_last_handle != 0 && !find_reg(h)) return h;
    }
}

void free_reg(sl_ci_reg* r) {
    sl_free(r->entries);
    sl_delete(r);
}

bool unlink_reg(sl_ci_reg* r) { return g_regs.unlink(r); }

// Ends what the registration had in progress (the request handed over is
// withdrawn from the interface while it is still registered, so it hears of
// it), then unlinks it and lets its section go.
void drop_reg(sl_ci_reg* r) {
    cancel_instrumentation_requests(SL_CI_CANCEL_INTERFACE, r->handle, 0);
    unlink_reg(r);
    release_call_section(r->view);
    free_reg(r);
}

// 0, or the status that refuses entry `e` of component `comp`.
std::uint32_t check_entry(std::uint32_t comp, const ci_entry& e) {
    if (e.group == 0) return db_link_valid(db_group_first(comp)) ? SL_OK : SL_GROUP_NOT_FOUND;
    if (e.attribute == 0)
        return db_link_valid(db_attribute_first(comp, e.group)) ? SL_OK : SL_ATTRIBUTE_NOT_FOUND;
    return db_link_valid(db_attribute_find(comp, e.group, e.attribute)) ? SL_OK : SL_ATTRIBUTE_NOT_FOUND;
}

bool covers(const sl_ci_reg& r, std::uint32_t group, std::uint32_t attribute) {
    for (std::uint32_t i = 0; i < r.entry_count; ++i) {
        const ci_entry& e = r.entries[i];
        if (e.group == 0) return true;
        if (e.group == group && (e.attribute == 0 || e.attribute == attribute)) return true;
    }
    return false;
}

// ---- The hooks the instrumentation engine calls ----

std::uintptr_t hook_covering(std::uint32_t component, std::uint32_t group, std::uint32_t attribute) {
    return covering_registration(component, group, attribute, SL_CI_KIND);
}

std::uint32_t hook_component(std::uintptr_t registration) {
    sl_lock_guard hold;
    sl_ci_reg* r = find_reg(static_cast<std::uint32_t>(registration));
    return r ? r->component : 0;
}

// Hands the command of `p` to the interface. The result is read like a
// library's: 0 accepted, 65539 gone, anything else ends the request.
std::uint32_t hook_invoke(std::uintptr_t registration, sl_pending& p) {
    sl_lock_guard hold;
    sl_ci_reg* r = find_reg(static_cast<std::uint32_t>(registration));
    if (!r || !find_client(r->client_pid) || r->access_routine == 0) return SL_CI_CANCELLED;
    sl_view* v = p.cmd.view;
    // A service-made block has no section to hand over.
    if (!v) return SL_CI_HANDOFF_FAILED;

    // The value place is an offset from the block start, like the confirm
    // buffer's; the interface gets it relative to the confirm buffer.
    std::uint32_t confirm_at = cb_get(p.cmd.block, CB_CONFIRM_ADDRESS);
    std::uint32_t value_at = cb_get(p.cmd.block, CB_VALUE_ADDRESS);
    std::uint32_t value_offset = value_at >= confirm_at ? value_at - confirm_at : 0;
    v->set_header(CH_CLIENT_PROCESS, static_cast<std::uint32_t>(getpid()));
    v->set_header(CH_VALUE_OFFSET, value_offset);
    v->set_header(CH_ACCESS_ROUTINE, r->access_routine);
    v->set_header(CH_INTERFACE_HANDLE, 0);  // the receiver stores the descriptor it got
    v->set_header(CH_CI_STATUS, 0);
    r->handed_token = v->header(CH_ARRIVAL_VIEW);
    r->handed_confirm = confirm_at;
    r->handed_value = value_at;

    sl_named_event_reset();
    if (!post_section_to_client(v, r->client_pid, SLM_CI_REQUEST)) {
        r->handed_token = 0;
        return SL_CI_HANDOFF_FAILED;
    }
    int w = sl_named_event_wait(SL_CI_WAIT_MS);
    if (w != OS_OK && w != OS_E_TIMEOUT) {
        r->handed_token = 0;
        return SL_CI_CANCELLED;
    }
    // After a timeout the service goes on with whatever the status word says.
    std::uint32_t accepted = v->header(CH_CI_STATUS);
    if (accepted != 0) r->handed_token = 0;
    return accepted;
}

void hook_cancel(std::uintptr_t registration) {
    sl_lock_guard hold;
    sl_ci_reg* r = find_reg(static_cast<std::uint32_t>(registration));
    if (!r) return;
    r->handed_token = 0;
    if (r->cancel_routine) post_to_client(r->client_pid, SLM_RELEASE, r->cancel_routine);
}

}  // namespace

void sl_ci_install_hooks() {
    sl_set_ci_hooks(sl_ci_hooks{hook_covering, hook_component, hook_invoke, hook_cancel});
}

std::uint32_t sl_register_ci(const sl_cmd& cmd, std::uint32_t client_pid) {
    const zel::bytes_view block = cmd.block;
    const std::uint32_t comp = cb_get(block, RCI_COMPONENT);
    const std::uint32_t access = cb_get(block, RCI_ACCESS);
    const std::uint32_t cancel = cb_get(block, RCI_CANCEL);
    const std::uint32_t count = cb_get(block, RCI_COUNT);
    if (access == 0) return SL_NO_ACCESS_ROUTINE;
    if (cancel == 0) return SL_NO_CANCEL_ROUTINE;
    if (count == 0) return SL_BAD_BUFFER;
    if (!cmd.view) return SL_BAD_BUFFER;
    // Entries are checked in order; the first one that does not lie inside
    // the command gives 513 (the count is the client's).
    const std::uint32_t fit = block.size() < RCI_ENTRIES
                                  ? 0
                                  : static_cast<std::uint32_t>((block.size() - RCI_ENTRIES) / RCI_ENTRY_SIZE);

    sl_lock_guard hold;
    auto* entries = static_cast<ci_entry*>(sl_alloc(sizeof(ci_entry) * (std::min(count, fit) + 1)));
    if (!entries) return SL_OUT_OF_MEMORY;
    for (std::uint32_t i = 0; i < count; ++i) {
        if (i >= fit) {
            sl_free(entries);
            return SL_BAD_BUFFER;
        }
        std::uint32_t at = RCI_ENTRIES + i * RCI_ENTRY_SIZE;
        entries[i] = {cb_get(block, at + RCI_ENTRY_GROUP), cb_get(block, at + RCI_ENTRY_ATTRIBUTE)};
        if (std::uint32_t st = check_entry(comp, entries[i]); st != SL_OK) {
            sl_free(entries);
            return st;
        }
    }
    sl_ci_reg* r = sl_new<sl_ci_reg>();
    if (!r) {
        sl_free(entries);
        return SL_OUT_OF_MEMORY;
    }
    r->view = cmd.view;
    r->client_pid = client_pid;
    r->handle = new_handle();
    r->component = comp;
    r->access_routine = access;
    r->cancel_routine = cancel;
    r->entry_count = count;
    r->entries = entries;

    static const std::uint8_t dmi_text[] = {7, 0, 0, 0, 'D', 'M', 'I', ' ', '1', '.', '1'};
    std::uint8_t version[4 + 32] = {};
    cs_write(version, 0, SL_VERSION_TEXT);
    const sl_confirm_part parts[2] = {{zel::bytes_view(dmi_text, sizeof dmi_text), REG_DMI_VERSION},
                                      {zel::bytes_view(version, cs_size(SL_VERSION_TEXT)), REG_SL_VERSION}};
    auto rec = append_confirm_record(cmd.block, cmd.confirm, parts);
    if (!rec) {
        free_reg(r);
        std::uint32_t st = cb_get(block, CB_STATUS);
        return st ? st : SL_CONFIRM_TOO_SMALL;
    }
    zel::put_le32(*rec, REG_HANDLE, r->handle);
    g_regs.push_front(r);
    return SL_OK;
}

std::uint32_t sl_unregister_ci(const sl_cmd& cmd, std::uint32_t client_pid) {
    sl_lock_guard hold;
    sl_ci_reg* r = find_reg(cb_get(cmd.block, UCI_HANDLE));
    // A handle is good only for the process that registered it.
    if (!r || r->client_pid != client_pid) return SL_CI_NOT_FOUND;
    drop_reg(r);
    return SL_OK;
}

std::uint32_t covering_registration(std::uint32_t component, std::uint32_t group, std::uint32_t attribute,
                                    std::uint32_t kind) {
    sl_lock_guard hold;
    const sl_ci_reg* r = g_regs.find([&](const sl_ci_reg* q) {
        return (kind == 0 || q->kind == kind) && q->component == component && covers(*q, group, attribute);
    });
    return r ? r->handle : 0;
}

void sl_ci_answer(const mq_message& m) {
    // Only a sender that may change answers for an interface (its registration
    // needed the same right; this also covers a process that gave it up since).
    if (!m.from_own_process && !sl_may_change(m.sender_uid)) return;
    const std::uint32_t token = static_cast<std::uint32_t>(m.lparam);
    sl_lock_guard hold;
    sl_ci_reg* r = g_regs.find([&](const sl_ci_reg* q) {
        return q->handed_token != 0 && q->handed_token == token &&
               q->client_pid == static_cast<std::uint32_t>(m.sender_pid);
    });
    if (!r) return;
    sl_view* v = find_view(token);
    sl_pending* p = v ? sl_pending_of_view(v) : nullptr;
    if (!p || p->cmd.view != v) return;
    r->handed_token = 0;

    // The interface could write anywhere in the section: the spans are the
    // ones the service checked when the command arrived, and the fields the
    // service set before the hand-over are put back.
    cb_put(p->cmd.block, CB_CONFIRM_ADDRESS, r->handed_confirm);
    cb_put(p->cmd.block, CB_VALUE_ADDRESS, r->handed_value);
    cb_put(p->cmd.block, CB_MGMT_HANDLE, p->mgmt_handle);
    cb_put(p->cmd.block, CB_CMD_HANDLE, p->cmd_handle);
    v->set_header(CH_CLIENT_PROCESS, p->client_pid);
    std::uint32_t level = v->header(CH_ANSWER_LEVEL);
    std::uint32_t status = v->header(CH_ANSWER_STATUS);
    instrumentation_response(level, p->cmd.block, p->cmd.confirm, status);
}

void sl_ci_remove_of(std::uint32_t pid) {
    sl_lock_guard hold;
    // drop_reg may end requests that change the list: look again each time.
    while (sl_ci_reg* r = g_regs.find([pid](const sl_ci_reg* q) { return q->client_pid == pid; })) drop_reg(r);
}

bool sl_ci_is_registered(std::uint32_t pid) {
    sl_lock_guard hold;
    return g_regs.find([pid](const sl_ci_reg* r) { return r->client_pid == pid; }) != nullptr;
}

int sl_ci_count() {
    sl_lock_guard hold;
    return static_cast<int>(g_regs.size());
}
