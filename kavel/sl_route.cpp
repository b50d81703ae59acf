/*
 * Admits a command block on the channel thread and decides where its work begins: registrations
 * and cancels go straight to their own functions, while database, install and delete commands are
 * queued at a first step. The engine later runs queued commands through the step table, where
 * run_db_command picks the list, value or row code and takes a component claim before values or
 * rows are touched. The block carries the state between the two halves, its status and confirm
 * count being reset before queueing. sl_route_wire joins both halves to the channel and the
 * engine.
 */
#include "kavel/sl_route.h"

#include "kavel/commands/sl_indicate.h"
#include "kavel/commands/sl_install.h"
#include "kavel/commands/sl_list.h"
#include "kavel/commands/sl_register.h"
#include "kavel/commands/sl_values.h"
#include "kavel/core/sl_access.h"
#include "kavel/core/sl_lock.h"
#include "kavel/instr/sl_ci.h"
#include "kavel/instr/sl_instr.h"
#include "mifdb/mifdb.h"
#include "protocol/block.h"

namespace {

bool in_range(std::uint32_t code, std::uint32_t lo, std::uint32_t hi) { return code >= lo && code <= hi; }

// Codes whose confirm buffer is not checked by dispatch.
bool confirm_exempt(std::uint32_t code) {
    return code == CMD_UNREGISTER_MGMT || code == CMD_CANCEL || sl_is_set_type(code) ||
           in_range(code, CMD_UNREGISTER_CI, CMD_DELETE_COMPONENT);
}

// The channel's consumers.
void client_gone(std::uint32_t pid) {
    sl_remove_mgmt_of(pid);
    sl_ci_remove_of(pid);
}

// The engine's view of instrumentation.
void cancelling(std::uint32_t mgmt_handle, std::uint32_t cmd_handle, bool any_command) {
    // With any_command set, the whole management handle is cancelled; otherwise only the one
    // command handle under it.
    cancel_instrumentation_requests(any_command ? SL_CI_CANCEL_HANDLE : SL_CI_CANCEL_COMMAND, mgmt_handle, cmd_handle);
}

}  // namespace

// Entries are found by position, so their order must match the STEP_ numbers. A missing entry
// would still compile and leave a null pointer at the end.
const sl_step_fn sl_step_table[STEP_COUNT] = {
    run_db_command,       route_to_instrumentation, load_ci_library, attach_registered_ci, invoke_instrumentation,
    complete_command,     deliver_indication,       install_component, delete_component,
};

std::uint32_t dispatch_command(const sl_cmd& given, std::uint32_t client_pid) {
    // A confirm buffer with a length but no memory is no confirm buffer: the
    // codes that need none go on with none (their steps then get a scratch
    // buffer), and nothing writes through the missing one.
    sl_cmd cmd = given;
    const bool confirm_missing = cmd.confirm.data() == nullptr;
    if (confirm_missing) cmd.confirm = {};
    zel::bytes_mut block = cmd.block;
    // A block this short may not contain the status field, so the error goes back only as the
    // return value.
    if (block.size() < CB_HEADER_SIZE) return SL_BAD_BUFFER;
    std::uint32_t code = cb_get(block, CB_COMMAND);
    std::uint32_t status = SL_OK;

    // Each later check runs only while status is still SL_OK, so the first failure is the one
    // reported.
    if (!sl_level_check_ok(cb_get(block, CB_LEVEL_CHECK))) status = SL_BAD_LEVEL_CHECK;
    // Changing commands only from senders allowed to change (the uid is the
    // kernel's, recorded when the call arrived); a refused one does nothing.
    if (status == SL_OK && sl_is_changing_command(code) && cmd.view &&
        !sl_may_change(static_cast<uid_t>(cmd.view->peer_uid)))
        status = SL_NOT_PERMITTED;

    if (status == SL_OK && !sl_handle_exempt(code)) {
        // The lock covers the lookup and the reads through m; it is released before any command
        // function or queueing below.
        sl_lock_guard hold;
        sl_mgmt* m = sl_find_mgmt(cb_get(block, CB_MGMT_HANDLE));
        // A handle is good only for the process it was given to.
        if (!m || m->client_pid != client_pid)
            status = SL_BAD_MGMT_HANDLE;
        else if (m->response_routine == 0 && m->indication_routine == 0)
            status = SL_NO_RESPONSE_ROUTINE;
    }
    if (status == SL_OK && !confirm_exempt(code)) {
        // The size comes from the caller's original span, because cmd.confirm may have been
        // emptied above. A null buffer with length 100 gives SL_BAD_BUFFER, one with length 1024
        // SL_NO_CONFIRM_BUFFER.
        if (given.confirm.size() < 512)
            status = SL_BAD_BUFFER;  // wins over a missing buffer
        else if (confirm_missing)
            status = SL_NO_CONFIRM_BUFFER;
    }
    if (status != SL_OK) {
        cb_put(block, CB_STATUS, status);
        return status;
    }

    // Reset before queueing, since a queued step may change these fields; value commands also
    // compare this count with the request count.
    cb_put(block, CB_CONFIRM_COUNT, 0);
    cb_put(block, CB_STATUS, 0);

    switch (code) {
    case CMD_REGISTER_MGMT: status = sl_register_mgmt(cmd, client_pid); break;
    case CMD_UNREGISTER_MGMT: status = sl_unregister_mgmt(cmd, client_pid); break;
    case CMD_CANCEL: status = sl_cancel(cmd, client_pid); break;
    case CMD_REGISTER_CI: status = sl_register_ci(cmd, client_pid); break;
    case CMD_UNREGISTER_CI: status = sl_unregister_ci(cmd, client_pid); break;
    case CMD_INSTALL_COMPONENT:
        if (!queue_command(STEP_INSTALL, cmd, sl_step_arg{.client = client_pid}, client_pid)) status = SL_OUT_OF_MEMORY;
        break;
    case CMD_DELETE_COMPONENT:
        if (!queue_command(STEP_DELETE, cmd, sl_step_arg{.client = client_pid}, client_pid)) status = SL_OUT_OF_MEMORY;
        break;
    default:
        // The high byte selects the class: 0x301 gives 3. An unrecognised code in class 2 or 3 is
        // still queued and gets SL_UNKNOWN_COMMAND in run_db_command.
        switch (code >> 8) {
        case 2:
            cb_first_to_next(block);
            if (!queue_command(STEP_DB_COMMAND, cmd, {}, client_pid)) status = SL_OUT_OF_MEMORY;
            break;
        case 3:
            zel::put_le32(cmd.confirm, 0, 0);
            if (!queue_command(STEP_DB_COMMAND, cmd, {}, client_pid)) status = SL_OUT_OF_MEMORY;
            break;
        default: status = SL_UNKNOWN_COMMAND; break;
        }
    }
    // On success the block is left alone, as the command's own work may already have stored a
    // status there.
    if (status != SL_OK) cb_put(block, CB_STATUS, status);
    return status;
}

int run_db_command(sl_pending& p) {
    std::uint32_t code = cb_get(p.cmd.block, CB_COMMAND);
    if (sl_is_list_command(code)) return sl_list_command(p.cmd.block, p.cmd.confirm);

    if (sl_is_value_command(code) || sl_is_row_command(code)) {
        // Tested before claiming, so a request for 0 values completes on its first turn without
        // needing the component.
        if (sl_is_value_command(code) &&
            cb_get(p.cmd.block, CB_CONFIRM_COUNT) == cb_get(p.cmd.block, CB_REQUEST_COUNT))
            return SL_STEP_COMPLETE;
        // The claim is taken once and remembered in p, so later turns skip the lookup.
        if (!p.holds_claim) {
            if (!db_link_valid(db_component_find(p.claimed))) {
                cb_put(p.cmd.block, CB_STATUS, SL_COMPONENT_NOT_FOUND);
                return SL_STEP_COMPLETE;
            }
            int c = db_claim_component(p.claimed, p.mgmt_handle);
            if (c < 0) {
                cb_put(p.cmd.block, CB_STATUS, SL_COMPONENT_NOT_FOUND);
                return SL_STEP_COMPLETE;
            }
            // holds_claim stays false, so the next turn repeats the lookup and notices if the
            // component has gone meanwhile.
            if (c == 0) return SL_STEP_AGAIN;  // another handle holds it: try again later
            p.holds_claim = true;
        }
        return sl_is_value_command(code) ? sl_value_step(p) : sl_row_step(p);
    }
    cb_put(p.cmd.block, CB_STATUS, SL_UNKNOWN_COMMAND);
    return SL_STEP_COMPLETE;
}

void sl_route_wire() {
    sl_channel_handlers h;
    h.command = dispatch_command;
    h.event = sl_queue_interface_event;
    h.ci_answer = sl_ci_answer;
    h.client_gone = client_gone;
    h.calls_begin = sl_hold_step_posts;
    h.calls_done = sl_release_step_posts;
    channel_set_handlers(h);
    // The table has static storage, so it outlives this call, unlike the local h and k.
    sl_engine_set_steps(sl_step_table);
    sl_engine_hooks k;
    k.worker_started = sl_ci_install_hooks;
    k.idle = idle_instrumentation_sweep;
    k.cancelling = cancelling;
    k.finishing = sl_instr_forget;
    sl_engine_set_hooks(k);
}
