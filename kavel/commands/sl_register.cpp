#include "kavel/commands/sl_register.h"

#include <new>

#include "base/sl_chain.h"
#include "base/sl_alloc.h"
#include "protocol/call.h"
#include "kavel/channel/sl_channel.h"
#include "protocol/block.h"
#include "kavel/answer/sl_confirm.h"
#include "kavel/core/sl_lock.h"
#include "base/sl_string.h"

namespace {

// Newest first. Guarded by the service lock.
sl_chain<sl_mgmt> g_mgmt;
std::uint32_t g_last_handle = 0;

// The two counted strings of every registration answer.
std::uint8_t* g_dmi_version = nullptr;
std::uint8_t* g_sl_version = nullptr;

std::uint8_t* make_counted(std::string_view text) {
    auto* p = static_cast<std::uint8_t*>(sl_alloc(cs_size(text)));
    if (p) cs_write({p, cs_size(text)}, 0, text);
    return p;
}

zel::bytes_view counted_bytes(const std::uint8_t* p) {
    auto len = zel::get_le32({p, 4}, 0);
    return {p, 4 + (len ? *len : 0)};
}

// A handle nobody holds; never 0.
std::uint32_t new_handle() {
    for (;;) {
        if (++g_last_handle == 0) continue;
        if (!sl_find_mgmt(g_last_handle)) return g_last_handle;
    }
}

void unlink_mgmt(sl_mgmt* m) {
    g_mgmt.unlink(m);
    m->~sl_mgmt();
    sl_free(m);
}

}  // namespace

bool sl_version_strings_create() {
    if (!g_dmi_version) g_dmi_version = make_counted(SL_DMI_VERSION_TEXT);
    if (!g_sl_version) g_sl_version = make_counted(SL_VERSION_TEXT);
    return g_dmi_version && g_sl_version;
}

void sl_version_strings_release() {
    sl_free(g_dmi_version);
    sl_free(g_sl_version);
    g_dmi_version = g_sl_version = nullptr;
}

sl_mgmt* sl_find_mgmt(std::uint32_t handle) {
    if (handle == 0) return nullptr;
    sl_lock_guard hold;
    return g_mgmt.find([handle](const sl_mgmt* m) { return m->handle == handle; });
}

void sl_for_each_mgmt(void (*fn)(const sl_mgmt& m, void* context), void* context) {
    sl_lock_guard hold;
    g_mgmt.each([&](const sl_mgmt* m) { fn(*m, context); });
}

int sl_mgmt_count() {
    sl_lock_guard hold;
    return static_cast<int>(g_mgmt.size());
}

bool sl_post_completion(const sl_cmd& cmd, std::uint32_t pid, bool write_routine, std::uint32_t routine) {
    if (!cmd.view) return false;
    sl_lock_guard hold;
    if (!find_client(pid)) return false;
    if (write_routine) cmd.view->set_header(CH_RESPONSE_ROUTINE, routine);
    // The completion goes back with the number the call came with, whatever
    // the section's own field says.
    return post_to_client(pid, cmd.view->message, cmd.view->header(CH_CLIENT_HANDLE));
}

std::uint32_t sl_register_mgmt(const sl_cmd& cmd, std::uint32_t client_pid) {
    if (!g_dmi_version || !g_sl_version) return SL_OUT_OF_MEMORY;
    std::uint32_t response = cb_get(cmd.block, RM_CONFIRM_ROUTINE);
    std::uint32_t indication = cb_get(cmd.block, RM_INDICATION_ROUTINE);
    // A registration without routines still goes on: its handle is given out,
    // and every command sent with it is refused with 517.
    std::uint32_t status = (response == 0 && indication == 0) ? SL_NO_RESPONSE_ROUTINE : SL_OK;

    sl_lock_guard hold;
    void* mem = sl_alloc(sizeof(sl_mgmt));
    if (!mem) return SL_OUT_OF_MEMORY;
    auto* m = new (mem) sl_mgmt;
    m->response_routine = response;
    m->indication_routine = indication;
    m->client_pid = client_pid;
    m->handle = new_handle();
    g_mgmt.push_front(m);

    const sl_confirm_part parts[2] = {{counted_bytes(g_dmi_version), REG_DMI_VERSION}, {counted_bytes(g_sl_version), REG_SL_VERSION}};
    auto rec = append_confirm_record(cmd.block, cmd.confirm, parts);
    if (!rec) {
        unlink_mgmt(m);
        return cb_get(cmd.block, CB_STATUS) ? cb_get(cmd.block, CB_STATUS) : SL_CONFIRM_TOO_SMALL;
    }
    zel::put_le32(*rec, REG_HANDLE, m->handle);
    cb_put(cmd.block, CB_MGMT_HANDLE, m->handle);

    // With 517 the call ends at once and the client takes the answer from the
    // block; the section is released then, so no completion may be queued on it.
    if (status != SL_OK) return status;
    if (!queue_command(STEP_COMPLETE, cmd, {}, client_pid)) {
        unlink_mgmt(m);
        return SL_OUT_OF_MEMORY;
    }
    return SL_OK;
}

std::uint32_t sl_unregister_mgmt(const sl_cmd& cmd, std::uint32_t client_pid) {
    sl_lock_guard hold;
    sl_mgmt* m = sl_find_mgmt(cb_get(cmd.block, CB_MGMT_HANDLE));
    if (!m) return SL_BAD_MGMT_HANDLE;
    // The completion goes out here, and the call also ends at once (the client's
    // event is set): the client hears of this command twice.
    sl_post_completion(cmd, m->client_pid, true, m->response_routine);
    sl_cancel_pending(m->handle, 0, true);
    unlink_mgmt(m);
    return SL_OK;
}

std::uint32_t sl_cancel(const sl_cmd& cmd, std::uint32_t client_pid) {
    sl_lock_guard hold;
    sl_cancel_pending(cb_get(cmd.block, CB_MGMT_HANDLE), cb_get(cmd.block, CB_CMD_HANDLE), false);
    if (!queue_command(STEP_COMPLETE, cmd, {}, client_pid)) return SL_OUT_OF_MEMORY;
    return SL_OK;
}

void sl_remove_mgmt_of(std::uint32_t pid) {
    sl_lock_guard hold;
    g_mgmt.each([pid](sl_mgmt* m) {
        if (m->client_pid != pid) return;
        sl_cancel_pending(m->handle, 0, true);
        unlink_mgmt(m);
    });
}

bool sl_handle_exempt(std::uint32_t code) { return code == CMD_REGISTER_MGMT || (code >= 0x400 && code <= 0x403); }

int complete_command(sl_pending& p) {
    sl_lock_guard hold;
    sl_mgmt* m = sl_find_mgmt(cb_get(p.cmd.block, CB_MGMT_HANDLE));
    if (!m && sl_handle_exempt(p.command)) {
        // Commands that need no registration are told directly.
        sl_post_completion(p.cmd, p.client_pid, false, 0);
        return SL_STEP_FINISH;
    }
    if (!m) {
        cb_put(p.cmd.block, CB_STATUS, SL_BAD_MGMT_HANDLE);
        return SL_STEP_FINISH;
    }
    sl_post_completion(p.cmd, m->client_pid, true, m->response_routine);
    if (p.command == CMD_UNREGISTER_MGMT) unlink_mgmt(m);
    return SL_STEP_FINISH;
}
