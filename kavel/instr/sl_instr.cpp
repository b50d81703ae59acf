/*
 * Carries a command on an instrumented value from the database step to a loaded library or a
 * registered interface, and brings the answer back into its confirm buffer. sl_route_value writes
 * the request area, creates the request and runs steps 1 to 4 in one turn; these choose or create
 * an entry, queue the request there and hand over the head of the queue. Answers, from
 * DmiCiRespond or an interface, meet in instrumentation_response, which applies them and re-posts
 * the command to step 0 or 5. Entries and requests sit on two global lists under the service lock,
 * and an entry has at most one request handed over at a time. Cancelling, forgetting and the idle
 * sweep take requests and entries off again.
 */
#include "kavel/instr/sl_instr.h"

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>

#include "include/dmi_ci.h"
#include "mifdb/mifdb.h"
#include "platform/dynlib.h"
#include "platform/eventlog.h"
#include "platform/os_error.h"
#include "kavel/channel/sl_channel.h"
#include "protocol/block.h"
#include "protocol/types.h"
#include "kavel/answer/sl_confirm.h"
#include "kavel/core/sl_lock.h"
#include "kavel/core/sl_process.h"
#include "base/sl_chain.h"
#include "base/sl_object.h"
#include "base/sl_string.h"
#include "kavel/answer/sl_row_answer.h"

using ci_invoke_fn = std::uint32_t (*)(void*);
using ci_cancel_fn = void (*)();

// include/dmi_ci.h spells, for libraries written in C, what protocol/ holds.
static_assert(DMI_CI_LEVEL_CHECK == SL_LEVEL_CHECK_A && DMI_CI_COMMAND == CB_COMMAND && DMI_CI_LENGTH == CB_LENGTH &&
              DMI_CI_CONFIRM_LENGTH == CB_CONFIRM_LENGTH && DMI_CI_REQUEST_OFFSET == CB_REQUEST_OFFSET &&
              DMI_CI_VALUE_SPACE == CB_VALUE_SPACE && DMI_CI_VALUE_PLACE == CB_VALUE_ADDRESS &&
              DMI_CI_RESPONSE == CB_RESPONSE_ROUTINE && DMI_CI_COMPONENT == RQ_VALUE_COMPONENT);
static_assert(DMI_CI_RA_GROUP == RA_GROUP && DMI_CI_RA_ATTRIBUTE == RA_ATTRIBUTE && DMI_CI_RA_TYPE == RA_TYPE &&
              DMI_CI_RA_OVERLAY == RA_OVERLAY && DMI_CI_RA_ENVIRONMENT == RA_ENVIRONMENT && DMI_CI_RA_LIBRARY == RA_LIBRARY);
static_assert(DMI_CI_GET == CMD_GET_ATTRIBUTE && DMI_CI_SET == CMD_SET_ATTRIBUTE && DMI_CI_RESERVE == CMD_RESERVE_ATTRIBUTE &&
              DMI_CI_RELEASE == CMD_RELEASE_ATTRIBUTE && DMI_CI_GET_ROW == CMD_GET_ROW &&
              DMI_CI_GET_FIRST_ROW == CMD_GET_FIRST_ROW && DMI_CI_GET_NEXT_ROW == CMD_GET_NEXT_ROW);
static_assert(DMI_CI_COUNTER == DMI_COUNTER && DMI_CI_COUNTER64 == DMI_COUNTER64 && DMI_CI_GAUGE == DMI_GAUGE &&
              DMI_CI_INTEGER == DMI_INTEGER && DMI_CI_INTEGER64 == DMI_INTEGER64 &&
              DMI_CI_OCTETSTRING == DMI_OCTETSTRING && DMI_CI_DISPLAYSTRING == DMI_DISPLAYSTRING && DMI_CI_DATE == DMI_DATE);
// A library returning DMI_CI_GONE thus returns SL_CI_CANCELLED, the one result on which
// invoke_instrumentation drops the whole entry instead of answering a single request.
static_assert(DMI_CI_OK == SL_OK && DMI_CI_ATTRIBUTE_NOT_FOUND == SL_ATTRIBUTE_NOT_FOUND &&
              DMI_CI_VALUE_TOO_LONG == SL_VALUE_TOO_LONG && DMI_CI_READ_ONLY == SL_READ_ONLY &&
              DMI_CI_NO_SPACE == SL_CONFIRM_TOO_SMALL && DMI_CI_GONE == SL_CI_CANCELLED);

// One command handed to (or waiting for) instrumentation.
struct sl_ci_request {
    sl_ci_request* next_all = nullptr;   // every live request
    sl_ci_request* next_wait = nullptr;  // the entry's waiting list
    // Tells this request from a later one allocated at the same address; invoke_instrumentation
    // compares it after the call, when the request may already be freed.
    std::uint32_t serial = 0;
    // Not owned: freeing the request leaves the pending command alone.
    sl_pending* pending = nullptr;
    std::uint32_t group = 0, attribute = 0, type = 0;
    std::uint32_t row = 0;                         // step argument for step 0 afterwards
    // SL_CI_ATTRIBUTE_SLOT means the value becomes an attribute record of the row; another number
    // is the key slot it fills.
    std::uint32_t key_slot = SL_CI_ATTRIBUTE_SLOT;
    std::uint32_t area = 0;   // value place, offset in the confirm buffer
    std::uint32_t space = 0;  // bytes free there
    std::uintptr_t registration = 0;
    struct sl_ci_entry* fresh = nullptr;  // library entry built by step 1, not in the table
    // An id rather than a pointer, because the entry can be dropped while the command is still
    // queued; find_entry then returns null.
    std::uint32_t entry_id = 0;
    // Stays set while the request is on the entry's list, so a command re-posted by post_next is
    // not queued a second time.
    bool waiting = false;
    // What a library was given: the block and its confirm buffer, contiguous.
    std::uint8_t* copy = nullptr;
    // Size of the block part, and so also the offset in the copy at which the confirm buffer
    // starts; copy_size covers both parts.
    std::uint32_t copy_block = 0;
    std::uint32_t copy_size = 0;
};

// An instrumentation entry: a loaded library, or a registered interface.
struct sl_ci_entry {
    sl_ci_entry* next = nullptr;
    std::uint32_t id = 0;
    int kind = 0;  // 1 library, 0 interface
    // True while the head of the waiting list is handed over and unanswered.
    bool busy = false;
    // Raised when a request picks the entry, before it is on the waiting list. The idle sweep
    // wants both a zero here and an empty list.
    std::uint32_t use_count = 0;
    sl_chain<sl_ci_request, &sl_ci_request::next_wait> waiting;  // first in, first served
    std::uint32_t component = 0;
    char* overlay = nullptr;  // NUL-terminated
    char* path = nullptr;     // released once the library is loaded
    dl_library* library = nullptr;
    ci_invoke_fn invoke = nullptr;
    ci_cancel_fn cancel = nullptr;
    std::uintptr_t registration = 0;
    // Copies of cancelled requests: a library may still be finishing with one,
    // so they go only with the entry.
    std::uint8_t* retired = nullptr;
};

namespace {

// Guarded by the service lock.
sl_chain<sl_ci_entry> g_entries;
sl_chain<sl_ci_request, &sl_ci_request::next_all> g_requests;
std::uint32_t g_last_entry_id = 0;
std::uint32_t g_last_serial = 0;
// A hook may be null, so each call through this tests it first.
sl_ci_hooks g_hooks{};

// The token libraries hand back with their answers (offset 60 of the block).
std::uint32_t response_token() {
    // Drawn once, on first use, then the same for the life of the process. Zero is skipped so that
    // a cleared field never matches.
    static const std::uint32_t token = [] {
        std::random_device rd;
        std::uint32_t t = 0;
        while (t == 0) t = rd();
        return t;
    }();
    return token;
}




// The caller owns the result. Null means memory is short, which route_to_instrumentation answers
// with SL_OUT_OF_MEMORY.
char* copy_text(std::string_view s) {
    auto* out = static_cast<char*>(sl_alloc(s.size() + 1));
    if (out) std::memcpy(out, s.data(), s.size());
    return out;
}

// A copy's allocation starts one link before the block the library sees.
constexpr std::size_t COPY_LINK = 16;
// Null stays null: a request that was never handed to a library has no copy, and retire_copy
// relies on this to do nothing for it.
std::uint8_t* copy_base(std::uint8_t* copy) { return copy ? copy - COPY_LINK : nullptr; }

// Takes null and half-built entries. An entry that was on the list must be unlinked first and have
// no waiting requests, since those are not freed here.
void free_entry(sl_ci_entry* e) {
    if (!e) return;
    while (std::uint8_t* base = e->retired) {
        // The first bytes of each retired allocation hold the address of the next one, so the link
        // has to be read before the memory is released.
        std::memcpy(&e->retired, base, sizeof e->retired);
        sl_free(base);
    }
    if (e->library) {
        dl_close(*e->library);
        sl_delete(e->library);
    }
    sl_free(e->overlay);
    sl_free(e->path);
    sl_delete(e);
}

sl_ci_entry* find_entry(std::uint32_t id) {
    return g_entries.find([id](const sl_ci_entry* e) { return e->id == id; });
}

void unlink_entry(sl_ci_entry* e) { g_entries.unlink(e); }

void append_entry(sl_ci_entry* e) { g_entries.push_back(e); }

bool live_request(const sl_ci_request* r) { return g_requests.contains(r); }

void remove_waiting(sl_ci_entry* e, sl_ci_request* r) {
    // A request that is not on the list leaves its flags untouched.
    if (!e->waiting.unlink(r)) return;
    r->next_wait = nullptr;
    r->waiting = false;
}

// The request must already be off its entry's waiting list, which is not touched here. A library
// entry still in `fresh` belongs to the request and goes with it.
void free_request(sl_ci_request* r) {
    g_requests.unlink(r);
    free_entry(r->fresh);
    sl_free(copy_base(r->copy));
    sl_delete(r);
}

// The request handed over to `e` is withdrawn: its copy stays with the entry.
void retire_copy(sl_ci_entry* e, sl_ci_request* r) {
    std::uint8_t* base = copy_base(r->copy);
    if (!base) return;
    std::memcpy(base, &e->retired, sizeof e->retired);
    // The copy becomes the new head of the entry's retired chain. Clearing r->copy keeps
    // free_request from releasing it and keeps DmiCiRespond from matching a late answer to it.
    e->retired = base;
    r->copy = nullptr;
}

void lower_use(sl_ci_entry* e) {
    if (e->use_count > 0) --e->use_count;
}

// Switches a waiting command to step `step` and posts it.
void post_to(sl_pending* p, sl_step_index step, std::uint32_t row) {
    p->step = step;
    // Replacing the whole argument also drops the pointer to the request, which the callers have
    // freed by now.
    p->arg = sl_step_arg{.row = row};
    sl_repost(p);
}

// Hands the next waiting request of an idle entry over, on the worker thread.
void post_next(sl_ci_entry* e) {
    // The waiting command still has STEP_INVOKE and its request as argument, so re-posting it is
    // enough to run invoke_instrumentation again.
    if (!e->busy && e->waiting.head()) sl_repost(e->waiting.head()->pending);
}

std::uint32_t request_offset(const sl_pending& p) {
    const std::uint32_t code = cb_get(p.cmd.block, CB_COMMAND);
    const std::uint32_t count = cb_get(p.cmd.block, CB_CONFIRM_COUNT);
    if (sl_is_row_command(code)) return 0;
    // The confirm count is the number of entries already answered, so this is the offset of the
    // next one: with a count of 2, a get is at its third entry, RQ_ENTRIES + 2 * GET_ENTRY_SIZE.
    // Row commands have no such entry and get 0.
    return RQ_ENTRIES + count * (code == CMD_GET_ATTRIBUTE ? GET_ENTRY_SIZE : SET_ENTRY_SIZE);
}

// Invokes or cancels the request `r` at entry `e`.
std::uint32_t ci_call(bool invoke, sl_ci_entry* e, sl_ci_request* r) {
    if (e->kind == 0) {
        if (!invoke) {
            if (g_hooks.cancel) g_hooks.cancel(e->registration);
            return 0;
        }
        // Without an invoke hook the interface counts as gone, and the caller drops the entry.
        return g_hooks.invoke ? g_hooks.invoke(e->registration, *r->pending) : SL_CI_CANCELLED;
    }
    if (!invoke) {
        // The call names no request; it needs none, because only the head of the list is ever
        // handed over.
        if (e->cancel) e->cancel();
        return 0;
    }
    // The library gets its own copy of the block with the confirm buffer right
    // behind it, so that the value place is an offset inside what it was given
    // (also for a service-made confirm buffer) and a late or stray write never
    // lands in the client's section.
    sl_pending& p = *r->pending;
    // Summed in 64 bits, because the offsets and sizes put into the copy are 32 bits wide and a
    // larger sum would wrap.
    const std::uint64_t size = std::uint64_t{p.cmd.block.size()} + p.cmd.confirm.size();
    if (size > 0xFFFFFFFFu) return SL_OUT_OF_MEMORY;
    sl_free(copy_base(r->copy));
    r->copy = nullptr;
    auto* base = static_cast<std::uint8_t*>(sl_alloc(size + COPY_LINK));
    if (!base) return SL_OUT_OF_MEMORY;
    r->copy = base + COPY_LINK;
    r->copy_block = static_cast<std::uint32_t>(p.cmd.block.size());
    r->copy_size = static_cast<std::uint32_t>(size);
    std::memcpy(r->copy, p.cmd.block.data(), p.cmd.block.size());
    std::memcpy(r->copy + r->copy_block, p.cmd.confirm.data(), p.cmd.confirm.size());
    zel::bytes_mut copy{r->copy, r->copy_block};
    cb_put(copy, CB_LENGTH, r->copy_block);
    cb_put(copy, CB_CONFIRM_LENGTH, static_cast<std::uint32_t>(p.cmd.confirm.size()));
    // Offsets count from the start of the copy. With a block of 200 bytes and an area at 40, the
    // confirm buffer is at 200 and the value place at 240.
    cb_put(copy, CB_CONFIRM_ADDRESS, r->copy_block);
    cb_put(copy, CB_REQUEST_OFFSET, request_offset(p));
    cb_put(copy, CB_VALUE_SPACE, r->space);
    cb_put(copy, CB_VALUE_ADDRESS, r->copy_block + r->area);
    cb_put(copy, CB_RESPONSE_ROUTINE, response_token());
    // Runs under the service lock. The library may answer from inside this call, which frees `r`
    // and its copy, so nothing here may touch them afterwards.
    return e->invoke(r->copy);
}

// The first waiting request of `e` is answered with `status`.
void answer_first(sl_ci_entry* e, std::uint32_t status, zel::bytes_view answer_block, zel::bytes_view answer_confirm) {
    sl_ci_request* r = e->waiting.head();
    if (!r) return;
    // The entry has to be idle and the answered request off the list before post_next, which
    // otherwise would post nothing or the same request again.
    e->busy = false;
    remove_waiting(e, r);
    post_next(e);
    lower_use(e);
    sl_pending* p = r->pending;
    // An answer on another copy of the block brings its confirm buffer along.
    if (!answer_block.empty() && answer_block.data() != p->cmd.block.data()) {
        // Only the confirm buffer is brought back, cut to the smaller of the two sizes. What the
        // library changed in its copy of the block is not taken over.
        const std::size_t n = std::min(answer_confirm.size(), p->cmd.confirm.size());
        std::memmove(p->cmd.confirm.data(), answer_confirm.data(), n);
    }
    apply_instrumentation_answer(*p, *r, status);
    // Saved because the request is freed next; answer_block and answer_confirm may point into its
    // copy, so they must not be read after that either.
    const std::uint32_t row = r->row;
    free_request(r);
    // A value command whose last entry this was goes straight to the completion.
    const std::uint32_t code = cb_get(p->cmd.block, CB_COMMAND);
    // The count already includes this answer. With 3 entries requested, a count of 3 is done and
    // goes to step 5, while a count of 2 goes back to step 0 for the next entry.
    const bool done = code <= CMD_RELEASE_ATTRIBUTE &&
                      cb_get(p->cmd.block, CB_CONFIRM_COUNT) >= cb_get(p->cmd.block, CB_REQUEST_COUNT);
    if (cb_get(p->cmd.block, CB_STATUS) == SL_OK && !done)
        post_to(p, STEP_DB_COMMAND, row);
    else
        post_to(p, STEP_COMPLETE, 0);
}

// Ends every waiting request of `e` with 65539 and removes the entry.
void drop_entry(sl_ci_entry* e) {
    // Used when the instrumentation itself reported that it is gone, so the request handed over is
    // ended like the others, without a cancel call. The head is read anew each round because each
    // round removes it.
    while (sl_ci_request* r = e->waiting.head()) {
        remove_waiting(e, r);
        sl_pending* p = r->pending;
        cb_put(p->cmd.block, CB_STATUS, SL_CI_CANCELLED);
        free_request(r);
        post_to(p, STEP_COMPLETE, 0);
    }
    unlink_entry(e);
    free_entry(e);
}

// The request a step was given, checked against the live ones.
sl_ci_request* step_request(sl_pending& p) {
    // The request may have been freed while the command was queued, so it is looked up among the
    // live ones before its `pending` is read.
    sl_ci_request* r = p.arg.request;
    if (!r || !live_request(r) || r->pending != &p) return nullptr;
    return r;
}

bool network_file_system(long type) {
    // Where long has 32 bits, a type such as 0xFF534D42 arrives negative and matches only as an
    // unsigned value.
    switch (static_cast<unsigned long>(type)) {
    case 0x6969:      // NFS
    case 0x517B:      // SMB
    case 0xFF534D42:  // CIFS
    case 0xFE534D42:  // SMB2
    case 0x73757245:  // Coda
    case 0x5346414F:  // AFS
    case 0x01021997:  // 9P
    case 0x65735546:  // FUSE (sshfs and the like)
    case 0x00C36400:  // Ceph
    case 0x47504653:  // GPFS
    case 0x0BD00BD0:  // Lustre
        return true;
    default: return false;
    }
}

bool owner_ok(const struct stat& st) {
    const uid_t me = geteuid();
    // Mode 0755 passes and 0775 fails, because the group could write.
    return (st.st_uid == 0 || st.st_uid == me) && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

}  // namespace

void sl_set_ci_hooks(const sl_ci_hooks& hooks) {
    sl_lock_guard hold;
    g_hooks = hooks;
}

std::uintptr_t sl_ci_covering(std::uint32_t component, std::uint32_t group, std::uint32_t attribute) {
    // Zero means that nothing covers the value or that no hook is set; route_to_instrumentation
    // ends both with SL_CI_NOT_FOUND.
    return g_hooks.covering_registration ? g_hooks.covering_registration(component, group, attribute) : 0;
}

int sl_ci_entry_count() {
    sl_lock_guard hold;
    int n = 0;
    for (sl_ci_entry* e = g_entries.head(); e; e = e->next) ++n;
    return n;
}

// ---------------------------------------------------------------------------
// Step 0's hand-over: the request area
// ---------------------------------------------------------------------------

std::uint32_t sl_ci_path_environment(std::uint32_t component, std::string_view overlay) {
    // The fallback is returned without checking that it has a path; sl_route_value finds that out
    // when it looks the path up.
    if (db_path_kind(component, DB_ENV_UNIX, overlay) != 0) return DB_ENV_UNIX;
    return SL_CI_ENVIRONMENT;
}

int sl_route_value(sl_pending& p, const sl_ci_target& t) {
    zel::bytes_mut block = p.cmd.block;
    zel::bytes_mut confirm = p.cmd.confirm;
    const std::uint32_t code = cb_get(block, CB_COMMAND);
    const std::uint32_t comp = cb_get(block, RQ_VALUE_COMPONENT);
    // With no entry answered yet the buffer is simply too small; once some are in it, the client
    // gets those and is told there is more.
    const std::uint32_t full = cb_get(block, CB_CONFIRM_COUNT) == 0 ? SL_CONFIRM_TOO_SMALL : SL_MORE_DATA;

    std::uint32_t area = 0, space = 0;
    if (sl_is_set_type(code)) {
        // A set writes no records into the confirm buffer, its answer only raises the count, so
        // the whole buffer can serve as request area.
        space = static_cast<std::uint32_t>(std::min<std::size_t>(confirm.size(), 0xFFFFFFFFu));
    } else if (sl_is_row_command(code)) {
        sl_row_space s = sl_row_free(confirm);
        // The area begins where the row's records end and takes all the free bytes, so what
        // earlier answers stored stays untouched.
        area = s.records_end;
        space = s.free();
    } else {
        sl_confirm_space s = sl_confirm_free(block, confirm);
        area = s.records_end;
        space = s.free();
    }
    if (space < RA_MIN_SPACE) return sl_end_with(p, full);

    // The path: a covering interface wins, else the overlay's library.
    std::string library;
    const std::uint32_t env = sl_ci_path_environment(comp, t.overlay);
    if (!t.registration) {
        // A direct path can be served only by a registered interface, and none covers this value.
        if (db_path_kind(comp, env, t.overlay) == DB_PATH_DIRECT) return sl_end_with(p, SL_NO_CI_REGISTERED);
        if (t.overlay.empty()) return sl_end_with(p, SL_ATTRIBUTE_NOT_FOUND);
        zel::bytes_view path = db_path_lookup(comp, env, t.overlay);
        std::optional<std::string_view> text = path.empty() ? std::nullopt : cs_read(path, 0);
        if (!text || text->empty()) return sl_end_with(p, SL_ATTRIBUTE_NOT_FOUND);
        library.assign(*text);
    }
    // Counts the fixed part and the strings actually written, in 64 bits, so nothing is written
    // unless all of it fits.
    const std::uint64_t need = RA_STRINGS + (t.overlay.empty() ? 0 : cs_size(t.overlay)) +
                               (library.empty() ? 0 : cs_size(library));
    if (need > space) return sl_end_with(p, full);

    zel::bytes_mut ra = confirm.subspan(area, space);
    // The string offsets must start as zero: route_to_instrumentation takes a zero RA_LIBRARY to
    // mean an interface, not a library.
    std::fill(ra.begin(), ra.begin() + RA_STRINGS, std::uint8_t{0});
    zel::put_le32(ra, RA_GROUP, t.group);
    zel::put_le32(ra, RA_ATTRIBUTE, t.attribute);
    zel::put_le32(ra, RA_TYPE, t.type);
    zel::put_le32(ra, RA_ENVIRONMENT, env);
    std::uint32_t at = RA_STRINGS;
    if (!t.overlay.empty()) {
        cs_write(ra, at, t.overlay);
        // Offsets are stored from the start of the confirm buffer, not of the area: with the area
        // at 100, the first string is at 100 + RA_STRINGS.
        zel::put_le32(ra, RA_OVERLAY, area + at);
        at += static_cast<std::uint32_t>(cs_size(t.overlay));
    }
    if (!library.empty()) {
        cs_write(ra, at, library);
        zel::put_le32(ra, RA_LIBRARY, area + at);
    }

    auto* r = sl_new<sl_ci_request>();
    if (!r) return sl_end_with(p, SL_OUT_OF_MEMORY);
    r->serial = ++g_last_serial;
    r->pending = &p;
    r->group = t.group;
    r->attribute = t.attribute;
    r->type = t.type;
    r->row = t.row;
    r->key_slot = t.key_slot;
    r->area = area;
    r->space = space;
    r->registration = t.registration;
    // From here on the request is live and step_request accepts it; later failures leave it on the
    // list until sl_instr_forget or an answer frees it.
    g_requests.push_front(r);

    cb_put(block, CB_REQUEST_OFFSET, request_offset(p));
    cb_put(block, CB_VALUE_SPACE, space);
    // Counted from the block's start as if the confirm buffer followed directly behind it, the
    // same reckoning ci_call uses for a library's copy.
    cb_put(block, CB_VALUE_ADDRESS, static_cast<std::uint32_t>(block.size()) + area);
    cb_put(block, CB_RESPONSE_ROUTINE, response_token());
    p.step = STEP_ROUTE;
    p.arg = sl_step_arg{.request = r};
    // Steps 1 to 3 only choose the entry; they run in this turn, up to the
    // hand-over of step 4, which is the one piece of work of the turn.
    int result = SL_STEP_AGAIN;
    while (result == SL_STEP_AGAIN && p.step >= STEP_ROUTE && p.step <= STEP_INVOKE) result = sl_run_step(p);
    // SL_STEP_WAIT when the request reached its entry, or SL_STEP_COMPLETE with the status already
    // in the block when a step refused it.
    return result;
}

// ---------------------------------------------------------------------------
// Steps 1 to 4
// ---------------------------------------------------------------------------

int route_to_instrumentation(sl_pending& p) {
    sl_ci_request* r = step_request(p);
    if (!r) return SL_STEP_FAULT;
    zel::bytes_view ra = zel::bytes_view(p.cmd.confirm).subspan(r->area);
    const std::uint32_t comp = cb_get(p.cmd.block, RQ_VALUE_COMPONENT);
    const std::uint32_t path_at = cb_get(ra, RA_LIBRARY);
    if (path_at == 0) {
        // The covering interface is looked up again here, and this result replaces the
        // registration noted when the request was made.
        const std::uintptr_t reg = sl_ci_covering(comp, r->group, r->attribute);
        if (!reg) return sl_end_with(p, SL_CI_NOT_FOUND);
        r->registration = reg;
        p.step = STEP_ATTACH_CI;
        return SL_STEP_AGAIN;
    }
    std::optional<std::string_view> path = cs_read(p.cmd.confirm, path_at);
    // The overlay is present on this path, because sl_route_value refuses an empty one before it
    // looks for a library.
    std::optional<std::string_view> overlay = cs_read(p.cmd.confirm, cb_get(ra, RA_OVERLAY));
    if (!path || !overlay) return sl_end_with(p, SL_ATTRIBUTE_NOT_FOUND);
    auto* e = sl_new<sl_ci_entry>();
    if (e) {
        e->kind = 1;
        e->component = comp;
        e->overlay = copy_text(*overlay);
        e->path = copy_text(*path);
    }
    if (!e || !e->overlay || !e->path) {
        free_entry(e);
        return sl_end_with(p, SL_OUT_OF_MEMORY);
    }
    // The request owns the entry until load_ci_library takes it, so a command that ends in between
    // does not leak it.
    r->fresh = e;
    p.step = STEP_LOAD_LIBRARY;
    return SL_STEP_AGAIN;
}

// A new entry joins the list with its first user, the request, which goes on to
// invoke it.
static int use_new_entry(sl_pending& p, sl_ci_request& r, sl_ci_entry* e) {
    e->id = ++g_last_entry_id;
    // This first use is the request's own; it keeps the idle sweep away until the request is
    // answered or forgotten.
    e->use_count = 1;
    append_entry(e);
    r.entry_id = e->id;
    p.step = STEP_INVOKE;
    return SL_STEP_AGAIN;
}

int load_ci_library(sl_pending& p) {
    sl_ci_request* r = step_request(p);
    if (!r || !r->fresh) return SL_STEP_FAULT;
    sl_lock_guard hold;
    sl_ci_entry* fresh = r->fresh;
    for (sl_ci_entry* e = g_entries.head(); e; e = e->next) {
        // Entries are shared by component and overlay. The path cannot be compared, since a loaded
        // entry has released it; a path changed in the database therefore takes effect only after
        // the old entry is gone.
        if (e->kind == 1 && e->component == fresh->component && std::strcmp(e->overlay, fresh->overlay) == 0) {
            free_entry(fresh);
            r->fresh = nullptr;
            ++e->use_count;
            r->entry_id = e->id;
            p.step = STEP_INVOKE;
            return SL_STEP_AGAIN;
        }
    }
    // The entry now belongs to this function. Left in the request, it would be freed a second time
    // by free_request after a refusal.
    r->fresh = nullptr;
    // Whoever looks for why a get failed finds the library and the reason in
    // the event log (and on standard error).
    auto refuse = [&](std::string why) {
        // The text is built first because free_entry releases the path it quotes.
        std::string text = std::string("cannot load the instrumentation library ") +
                           (fresh->path ? fresh->path : "(none)") + ": " + why;
        evlog_report(SL_SERVICE_NAME, EVLOG_WARNING, 0, {text});
        std::fprintf(stderr, "Kavel: %s\n", text.c_str());
        free_entry(fresh);
        return sl_end_with(p, SL_LIBRARY_REFUSED);
    };
    // Only what passed the owner check is loaded: its resolved name, so no
    // link along the way can be swapped after the check.
    const bool secure = sl_secure_libraries();
    std::string load = fresh->path;
    // Root always gets the check; another user gets it only when sl_secure_libraries says so, and
    // otherwise the path goes to dl_open as it is in the database.
    if (geteuid() == 0 || secure) {
        char real[PATH_MAX];
        if (fresh->path[0] != '/') return refuse("not an absolute path");
        if (!realpath(fresh->path, real)) return refuse(std::strerror(errno));
        if (!library_owner_check(real, secure))
            return refuse("refused: not a regular file on a local file system whose owner and directory's "
                          "owner are trusted and that nobody else can write");
        load = real;
    }
    fresh->library = sl_new<dl_library>();
    if (!fresh->library) return refuse("out of memory");
    if (dl_open(load, *fresh->library) != 0) return refuse(os_last_error());
    fresh->invoke = dl_function<ci_invoke_fn>(*fresh->library, "DmiCiInvoke");
    fresh->cancel = dl_function<ci_cancel_fn>(*fresh->library, "DmiCiCancel");
    // Both functions are required up front, so a library entry on the list can always be invoked
    // and cancelled.
    if (!fresh->invoke || !fresh->cancel) return refuse("it has no DmiCiInvoke or no DmiCiCancel");
    sl_free(fresh->path);
    fresh->path = nullptr;
    return use_new_entry(p, *r, fresh);
}

int attach_registered_ci(sl_pending& p) {
    sl_ci_request* r = step_request(p);
    if (!r) return SL_STEP_FAULT;
    sl_lock_guard hold;
    for (sl_ci_entry* e = g_entries.head(); e; e = e->next) {
        // One entry per registration, so requests to the same interface queue behind each other
        // however many clients send them.
        if (e->kind == 0 && e->registration == r->registration) {
            ++e->use_count;
            r->entry_id = e->id;
            p.step = STEP_INVOKE;
            return SL_STEP_AGAIN;
        }
    }
    auto* e = sl_new<sl_ci_entry>();
    if (!e) return sl_end_with(p, SL_OUT_OF_MEMORY);
    e->kind = 0;
    e->registration = r->registration;
    // Without the hook, the component of the command stands in for that of the registration.
    e->component = g_hooks.registration_component ? g_hooks.registration_component(r->registration)
                                                  : cb_get(p.cmd.block, RQ_VALUE_COMPONENT);
    return use_new_entry(p, *r, e);
}

int invoke_instrumentation(sl_pending& p) {
    sl_ci_request* r = step_request(p);
    if (!r) return SL_STEP_FAULT;
    sl_lock_guard hold;
    sl_ci_entry* e = find_entry(r->entry_id);
    if (!e) return sl_end_with(p, SL_LIBRARY_REFUSED);
    // A command that post_next re-posted is already on the list and keeps its place.
    if (!r->waiting) {
        e->waiting.push_back(r);
        r->waiting = true;
    }
    // The request stays queued; post_next re-posts its command when it has become the head and the
    // entry is idle.
    if (e->busy) return SL_STEP_WAIT;

    // The head is served, which need not be the request of this command: one that waited longer
    // goes first, and this one stays queued.
    sl_ci_request* first = e->waiting.head();
    // Serial and id are copied because the call can free both the request and the entry.
    const std::uint32_t serial = first->serial;
    const std::uint32_t id = e->id;
    e->busy = true;
    const std::uint32_t result = ci_call(true, e, first);
    // The call may have answered already (and so freed the request): look again.
    e = find_entry(id);
    // Any difference means that the request was answered or cancelled during the call, and
    // `result` no longer concerns the one now at the head.
    if (!e || !e->busy || !e->waiting.head() || e->waiting.head()->serial != serial) return SL_STEP_WAIT;
    // A library or interface that is gone takes all its waiting requests with it; any other error
    // answers just the one handed over. A zero result leaves it waiting for its answer.
    if (result == SL_CI_CANCELLED) {
        drop_entry(e);
    } else if (result != 0) {
        answer_first(e, result, {}, {});
    }
    // WAIT also after an error: drop_entry and answer_first have already posted the command with
    // its next step, and another result would run it twice.
    return SL_STEP_WAIT;
}

// ---------------------------------------------------------------------------
// Answers
// ---------------------------------------------------------------------------

void apply_instrumentation_answer(sl_pending& p, const sl_ci_request& r, std::uint32_t status) {
    zel::bytes_mut block = p.cmd.block;
    zel::bytes_mut confirm = p.cmd.confirm;
    const std::uint32_t code = cb_get(block, CB_COMMAND);
    const std::uint32_t count = cb_get(block, CB_CONFIRM_COUNT);
    // The same rule as in sl_route_value: when entries are already answered, lack of space means
    // more data, not failure.
    if (status == SL_CONFIRM_TOO_SMALL && count > 0) status = SL_MORE_DATA;
    cb_put(block, CB_STATUS, status);
    if (status != SL_OK) return;
    if (sl_is_set_type(code)) {
        // A set brings no value back, so the count is its whole answer.
        cb_put(block, CB_CONFIRM_COUNT, count + 1);
        return;
    }

    // The value the instrumentation wrote at the value place goes next to the
    // variable data already present, so the variable area stays contiguous.
    zel::bytes_view place = zel::bytes_view(confirm).subspan(std::min<std::size_t>(r.area, confirm.size()));
    place = place.first(std::min<std::size_t>(place.size(), r.space));
    // The size is worked out from the type within the space offered; a value that does not fit its
    // place yields none and ends as SL_BAD_BUFFER.
    std::optional<std::uint32_t> size = sl_value_size_at(r.type, place, 0);
    if (!size) {
        cb_put(block, CB_STATUS, SL_BAD_BUFFER);
        return;
    }
    // Copied out first, because the place is cleared next and the packing writes into the same
    // buffer.
    std::vector<std::uint8_t> value(place.begin(), place.begin() + *size);
    std::fill(confirm.begin() + r.area, confirm.begin() + r.area + r.space, std::uint8_t{0});

    if (code == CMD_GET_ATTRIBUTE) {
        const sl_confirm_part part{value, GA_VALUE};
        auto rec = append_confirm_record(block, confirm, {&part, 1});
        if (!rec) return;  // 512 or 1 set by the writer
        zel::put_le32(*rec, GA_GROUP, r.group);
        zel::put_le32(*rec, GA_ATTRIBUTE, r.attribute);
        zel::put_le32(*rec, GA_TYPE, r.type);
        return;
    }
    // Rows: a key entry, or the next attribute record.
    bool ok;
    if (r.key_slot != SL_CI_ATTRIBUTE_SLOT) {
        std::optional<std::uint32_t> off = sl_row_pack(confirm, value);
        ok = off && sl_row_put_key(confirm, r.key_slot, r.attribute, r.type, *off);
    } else {
        sl_row_space s = sl_row_free(confirm);
        // The first attribute record needs only room for its value, later ones also ROW_ATTR_SIZE:
        // 12 bytes of value need 12, then 12 + ROW_ATTR_SIZE. Checking before packing keeps a
        // value without a record out of the row.
        const std::uint64_t need = value.size() + (cb_get(confirm, ROW_ATTR_COUNT) == 0 ? 0 : ROW_ATTR_SIZE);
        std::optional<std::uint32_t> off = s.ok && need <= s.free() ? sl_row_pack(confirm, value) : std::nullopt;
        ok = off && sl_row_put_attribute(confirm, r.group, r.attribute, r.type, *off);
        // Moves the row's position past this attribute, only once its record is stored.
        if (ok) cb_put(block, RQ_ROW_AFTER, r.attribute);
    }
    if (!ok) cb_put(block, CB_STATUS, SL_MORE_DATA);
}

void instrumentation_response(std::uint32_t level_check, zel::bytes_mut block, zel::bytes_view confirm,
                              std::uint32_t status) {
    sl_lock_guard hold;
    if (!sl_level_check_ok(level_check)) {
        // The status goes into the block the answer came with, and the request stays handed over.
        // For a library that block is its own copy.
        cb_put(block, CB_STATUS, SL_BAD_LEVEL_CHECK);
        return;
    }
    const std::uint32_t mgmt = cb_get(block, CB_MGMT_HANDLE);
    const std::uint32_t handle = cb_get(block, CB_CMD_HANDLE);
    for (sl_ci_entry* e = g_entries.head(); e; e = e->next) {
        // Only the head of a busy entry has been handed over, so no other request can be the one
        // answered.
        if (!e->busy || !e->waiting.head()) continue;
        zel::bytes_view waiting = e->waiting.head()->pending->cmd.block;
        // Matched by both handles, since a library answers on a copy whose address differs from
        // the command's block. An answer that matches nothing, such as one after a cancel, is
        // ignored.
        if (cb_get(waiting, CB_MGMT_HANDLE) != mgmt || cb_get(waiting, CB_CMD_HANDLE) != handle) continue;
        answer_first(e, status, block, confirm);
        return;
    }
}

extern "C" void DmiCiRespond(std::uint32_t response_routine, const DmiCiAnswer* answer) {
    if (!answer || response_routine != response_token()) return;
    sl_lock_guard hold;
    // Only a block the service handed out is read: find its copy.
    for (sl_ci_request* r = g_requests.head(); r; r = r->next_all) {
        // The address is only compared, never read through, until it proves to be a live copy.
        if (!r->copy || r->copy != answer->block) continue;
        zel::bytes_mut block{r->copy, r->copy_block};
        zel::bytes_view confirm{r->copy + r->copy_block, r->copy_size - r->copy_block};
        instrumentation_response(answer->level_check, block, confirm, answer->status);
        // The answer may have freed `r` and its copy, so the loop must not go on to r->next_all.
        return;
    }
}

// ---------------------------------------------------------------------------
// Cancel, forget, sweep
// ---------------------------------------------------------------------------

void cancel_instrumentation_requests(std::uint32_t reason, std::uintptr_t handle, std::uint32_t cmd_handle) {
    sl_lock_guard hold;
    for (sl_ci_entry* e = g_entries.head(); e; e = e->next) {
        // `handle` is a registration when the reason is SL_CI_CANCEL_INTERFACE, and a management
        // handle otherwise.
        const bool whole_entry = reason == SL_CI_CANCEL_INTERFACE && e->kind == 0 && e->registration == handle;
        if (reason == SL_CI_CANCEL_INTERFACE && !whole_entry) continue;
        bool handed_over_ended = false;
        for (sl_ci_request* r = e->waiting.head(); r;) {
            // Taken now, because a matching request is freed below.
            sl_ci_request* next = r->next_wait;
            zel::bytes_view b = r->pending->cmd.block;
            const bool match = whole_entry || (cb_get(b, CB_MGMT_HANDLE) == handle &&
                                               (reason == SL_CI_CANCEL_HANDLE || cb_get(b, CB_CMD_HANDLE) == cmd_handle));
            if (match) {
                sl_pending* p = r->pending;
                cb_put(p->cmd.block, CB_STATUS, SL_CI_CANCELLED);
                // Only the request handed over is known to the instrumentation, so the others end
                // without a cancel call. Its copy must be retired before free_request, or memory
                // the library may still use would be released.
                if (e->busy && r == e->waiting.head()) {
                    ci_call(false, e, r);
                    retire_copy(e, r);
                    e->busy = false;
                    handed_over_ended = true;
                }
                remove_waiting(e, r);
                free_request(r);
                post_to(p, STEP_COMPLETE, 0);
            }
            r = next;
        }
        // Waits until the loop is over, so that the next request is not posted and then cancelled
        // by the same call.
        if (handed_over_ended) post_next(e);
    }
    for (sl_ci_entry* e = g_entries.head(); e; e = e->next) lower_use(e);
}

void sl_instr_forget(const sl_pending* p) {
    sl_lock_guard hold;
    for (sl_ci_request* r = g_requests.head(); r;) {
        sl_ci_request* next = r->next_all;
        if (r->pending == p) {
            // A request not yet on a waiting list has nothing to withdraw and is just freed.
            if (sl_ci_entry* e = r->waiting ? find_entry(r->entry_id) : nullptr) {
                if (e->busy && e->waiting.head() == r) {
                    // The same order as when cancelling: tell the instrumentation, keep the copy
                    // with the entry, then free. The command is not re-posted, since it is itself
                    // about to be freed.
                    ci_call(false, e, r);
                    retire_copy(e, r);
                    e->busy = false;
                }
                remove_waiting(e, r);
                lower_use(e);
                post_next(e);
            }
            free_request(r);
        }
        r = next;
    }
}

void idle_instrumentation_sweep() {
    sl_lock_guard hold;
    for (sl_ci_entry* e = g_entries.head(); e;) {
        sl_ci_entry* next = e->next;
        // The use count also covers a request that has picked the entry but is not on its list
        // yet. A library stays loaded between commands and is closed here once it is unused.
        if (!e->waiting.head() && e->use_count == 0) {
            unlink_entry(e);
            free_entry(e);
        }
        e = next;
    }
}

bool library_owner_check(const char* path, bool secure) {
    if (geteuid() != 0 && !secure) return true;
    if (!path || path[0] != '/') return false;
    struct stat st{};
    // stat follows links and so judges the target; load_ci_library passes a name that is already
    // resolved.
    if (stat(path, &st) != 0 || !S_ISREG(st.st_mode) || !owner_ok(st)) return false;
    std::string dir(path);
    // "/usr/lib/x.so" gives "/usr/lib", and "/x.so" keeps one character and gives "/". The
    // directory counts because whoever can write it can replace the file.
    dir.resize(dir.rfind('/') == 0 ? 1 : dir.rfind('/'));
    struct stat ds{};
    if (stat(dir.c_str(), &ds) != 0 || !S_ISDIR(ds.st_mode) || !owner_ok(ds)) return false;
    struct statfs fs{};
    // On a network file system another machine decides what owner and mode are reported, so the
    // checks above would prove little.
    if (statfs(path, &fs) != 0 || network_file_system(fs.f_type)) return false;
    return true;
}
