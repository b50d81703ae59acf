// One synchronous client session with Kavel over Lumora (see dmi_session.h).
#include "tools/dmi/dmi_session.h"

#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

#include "platform/os_error.h"
#include "platform/msgqueue.h"
#include "platform/registry.h"
#include "platform/rundir.h"
#include "platform/service.h"
#include "protocol/block.h"
#include "protocol/call.h"
#include "protocol/codes.h"
#include "protocol/types.h"
#include "base/sl_string.h"
#include "tools/dmi/dmi.h"

namespace {

// Lumora calls the confirm function on its own thread; the waiting command
// thread is woken for the block it sent.
struct Waiter {
    std::mutex mu;
    std::condition_variable cv;
    void* done = nullptr;
};
Waiter& waiter() {
    static Waiter w;
    return w;
}
void on_confirm(void* block) {
    Waiter& w = waiter();
    std::lock_guard lk(w.mu);
    w.done = block;
    w.cv.notify_all();
}

constexpr std::uint32_t REGISTER_CONFIRM_SIZE = 1000;

// A listing whose first record does not fit: the block's confirm buffer is
// enlarged in place (under the waiter's lock, which the waiting thread holds
// while it looks at the block's address) and the listing asked again.
void* grow_block(void* block, std::uint32_t confirm_length, void* context) {
    auto* b = static_cast<DmiBlock*>(context);
    Waiter& w = waiter();
    std::lock_guard lk(w.mu);
    if (block != b->bytes.data()) return nullptr;
    b->bytes.resize(std::size_t{b->cmd_len} + confirm_length, 0);
    b->put(CB_CONFIRM_LENGTH, confirm_length);
    return b->bytes.data();
}

}  // namespace

DmiBlock::DmiBlock(std::uint32_t code, std::uint32_t cmd_len, std::uint32_t confirm_len, std::uint32_t handle)
    : bytes(std::size_t{cmd_len} + confirm_len, 0), cmd_len(cmd_len) {
    cb_init(bytes, code, cmd_len, confirm_len, handle);
}

void DmiBlock::reset_answer() {
    clear_status();
    std::fill(bytes.begin() + cmd_len, bytes.end(), 0);
}

std::optional<std::uint32_t> dmi_as_id(const std::string& word) {
    if (word.empty() || word.size() > 10) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : word) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + static_cast<unsigned>(c - '0');
    }
    if (v == 0 || v > 0xFFFFFFFFu) return std::nullopt;
    return static_cast<std::uint32_t>(v);
}

const char* dmi_type_name(std::uint32_t type) {
    switch (type) {
    case DMI_COUNTER: return "Counter";
    case DMI_COUNTER64: return "Counter64";
    case DMI_GAUGE: return "Gauge";
    case DMI_INTEGER: return "Integer";
    case DMI_INTEGER64: return "Integer64";
    case DMI_OCTETSTRING: return "OctetString";
    case DMI_DISPLAYSTRING: return "DisplayString";
    case DMI_DATE: return "Date";
    default: return "?";
    }
}

namespace {
// The service names its admin group in the registry file it shares with dmi.
std::string admin_group() {
    std::string group;
    if (reg_get_string(SL_PARAMETERS_KEY, SL_ADMIN_GROUP_VALUE, group) != OS_OK || group.empty())
        group = SL_ADMIN_GROUP_DEFAULT;
    return group;
}
}  // namespace

bool dmi_may_change() {
    if (::geteuid() == 0) return true;
    // The service's own user.
    svc_status st;
    struct stat proc_dir{};
    if (svc_read_status_file(svc_status_path("Kavel"), st) == 0 && st.pid > 0 &&
        ::stat(("/proc/" + std::to_string(st.pid)).c_str(), &proc_dir) == 0 && proc_dir.st_uid == ::geteuid())
        return true;
    const ::group* g = ::getgrnam(admin_group().c_str());
    if (!g) return false;
    if (::getegid() == g->gr_gid) return true;
    std::vector<gid_t> groups(static_cast<std::size_t>(std::max(::getgroups(0, nullptr), 0)));
    const int n = ::getgroups(static_cast<int>(groups.size()), groups.data());
    return n > 0 && std::find(groups.begin(), groups.begin() + n, g->gr_gid) != groups.begin() + n;
}

std::string dmi_status_text(std::uint32_t status) {
    if (status == LUMORA_STATUS_NO_SERVICE) return "the service stopped or could not be reached";
    if (status == LUMORA_STATUS_BUSY) return dmi_busy_text();
    if (status == SL_NOT_PERMITTED) return "permission denied: changing commands need root or group " + admin_group();
    const char* n = sl_status_name(status);
    return std::string(n ? n : "unknown status") + " (status " + std::to_string(status) + ")";
}

std::string dmi_busy_text() {
    return "the service is busy (its queue stayed full for " + std::to_string(LUMORA_SEND_WAIT_MS / 1000) + " s); try again";
}

void dmi_text_to_stderr(const char* text, void*) { std::fprintf(stderr, "%s\n", text); }

namespace {
// The pid of a service whose status file says PAUSED and that still runs; 0
// otherwise. A paused service takes no commands until it is continued, so a
// command would only wait out its time-out.
pid_t paused_service() {
    svc_status st;
    if (svc_read_status_file(svc_status_path("Kavel"), st) != 0 || st.state != SVC_PAUSED || st.pid <= 0) return 0;
    return ::kill(st.pid, 0) == 0 || errno == EPERM ? st.pid : 0;
}

int paused_failure(const char* command, pid_t pid) {
    const std::string p = std::to_string(pid);
    return dmi_fail(command, DMI_EXIT_NO_SERVICE,
                    "the service is paused (pid " + p + "; continue it with 'kill -CONT " + p +
                        "' or 'systemctl kill -s CONT Kavel')");
}
}  // namespace

int DmiSession::open() {
    if (style_.on_text) lumora_set_text_function(style_.on_text, nullptr);
    const int connected = lumora_connect();
    if (connected == LUMORA_E_BUSY) return dmi_fail(command_, DMI_EXIT_NO_SERVICE, dmi_busy_text());
    if (connected != LUMORA_OK) {
        // A service whose runtime directory does not admit this user.
        if (mq_find_window(SL_WINDOW_CLASS, SL_WINDOW_TITLE) == OS_E_ACCESS)
            return dmi_fail(command_, DMI_EXIT_NO_SERVICE,
                            "permission denied reaching the service in " + os_runtime_dir() +
                                " (its runtime directory admits root, the service's user and its group)");
        return dmi_fail(command_, DMI_EXIT_NO_SERVICE,
                        "the service is not running (no Kavel answered; start it with 'Kavel DEBUG' "
                        "or 'systemctl start Kavel', and check DMIPATH / ZEL_RUNTIME_DIR)");
    }
    if (pid_t paused = paused_service()) return paused_failure(command_, paused);
    DmiBlock reg(CMD_REGISTER_MGMT, RM_BLOCK_SIZE, REGISTER_CONFIRM_SIZE, 0);
    // A service that has just started refuses commands (516) until its
    // start-up scan of MIF files is over: wait for it a little.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
        reg.put(RM_CONFIRM_ROUTINE, lumora_confirm_token(on_confirm));
        reg.put(RM_INDICATION_ROUTINE, lumora_indication_token(style_.on_indication));  // 0 for none
        if (int rc = send(reg); rc != 0) return rc;
        if (reg.status() != SL_OUT_OF_MEMORY || std::chrono::steady_clock::now() > until) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
        reg.put(CB_STATUS, 0);
    }
    if (reg.status() != SL_OK) return failed("registration", reg.status());
    handle_ = dmi_u32(reg.confirm(), REG_HANDLE);
    if (handle_ == 0) return dmi_fail(command_, DMI_EXIT_FAILED, "the service gave no management handle");
    return 0;
}

void DmiSession::close() {
    if (handle_ != 0) {
        DmiBlock un(CMD_UNREGISTER_MGMT, CB_HEADER_SIZE, 0, handle_);
        lumora_command(un.bytes.data());  // no confirm comes for it
        handle_ = 0;
    }
    lumora_shutdown();
}

int DmiSession::send(DmiBlock& b) {
    Waiter& w = waiter();
    {
        std::lock_guard lk(w.mu);
        w.done = nullptr;
    }
    b.put(CB_CMD_HANDLE, ++request_id_);
    // Listings never fail on the size of a record: Lumora asks again with a
    // larger confirm buffer (grow_block).
    const int r = lumora_command_growing(b.bytes.data(), grow_block, &b);
    if (r == LUMORA_E_BAD_BLOCK || r == LUMORA_E_THREAD)
        return dmi_fail(command_, DMI_EXIT_FAILED,
                        "the command could not be sent (Lumora result " + std::to_string(r) + ")");
    std::unique_lock lk(w.mu);
    // Waited for in slices: a service paused meanwhile is said at once.
    const auto until = std::chrono::steady_clock::now() + style_.answer_wait;
    while (!w.cv.wait_for(lk, std::chrono::seconds(1), [&] { return w.done == b.bytes.data(); })) {
        if (std::chrono::steady_clock::now() >= until) return dmi_fail(command_, DMI_EXIT_NO_SERVICE, style_.no_answer);
        lk.unlock();
        const pid_t paused = paused_service();
        lk.lock();
        if (paused && w.done != b.bytes.data()) return paused_failure(command_, paused);
    }
    if (b.status() == LUMORA_STATUS_BUSY) return dmi_fail(command_, DMI_EXIT_NO_SERVICE, dmi_busy_text());
    if (b.status() == LUMORA_STATUS_NO_SERVICE) {
        handle_ = 0;
        if (style_.stopped) return dmi_fail(command_, DMI_EXIT_NO_SERVICE, style_.stopped);
        return dmi_fail(command_, DMI_EXIT_NO_SERVICE,
                        r == LUMORA_OK ? "the service stopped before it answered" : "the service is not running");
    }
    return 0;
}

int DmiSession::failed(const std::string& what, std::uint32_t status) {
    // The service answers for the thing it looked for last; say which part of
    // what the user named is missing.
    if (component_ && handle_ && (status == SL_GROUP_NOT_FOUND || status == SL_ATTRIBUTE_NOT_FOUND)) {
        const std::uint32_t comp = component_, grp = group_;
        component_ = group_ = 0;  // the probes below must not recurse
        DmiBlock c(CMD_LIST_COMPONENT, RQ_COMPONENT_BLOCK, 4096, handle_);
        c.put(RQ_COMPONENT, comp);
        if (send(c) == 0 && c.status() == SL_COMPONENT_NOT_FOUND)
            return failed("component " + std::to_string(comp), SL_COMPONENT_NOT_FOUND);
        if (grp && status == SL_ATTRIBUTE_NOT_FOUND) {
            DmiBlock g(CMD_LIST_GROUP, RQ_GROUP_BLOCK, 4096, handle_);
            g.put(RQ_COMPONENT, comp);
            g.put(RQ_GROUP, grp);
            if (send(g) == 0 && g.status() == SL_GROUP_NOT_FOUND)
                return failed("component " + std::to_string(comp) + ": group " + std::to_string(grp), SL_GROUP_NOT_FOUND);
        }
    }
    const char* name = status == LUMORA_STATUS_NO_SERVICE ? "no service" : sl_status_name(status);
    return dmi_fail_status(command_, DMI_EXIT_FAILED, what + ": " + style_.status_text(status), status, name);
}

int dmi_find_named(DmiSession& s, DmiBlock& b, std::uint32_t record, std::uint32_t name_at, const std::string& word,
                   std::optional<std::uint32_t>& id, std::uint32_t& status, std::vector<std::uint32_t>* all) {
    id.reset();
    if (all) all->clear();
    // The whole listing is read: a name may be taken more than once.
    for (int round = 0; round < 100000; ++round) {
        b.clear_status();
        if (int rc = s.send(b); rc != 0) return rc;
        status = b.status();
        if (status != SL_OK && status != SL_MORE_DATA) return 0;
        const zel::bytes_view c = b.confirm();
        for (std::uint32_t i = 0; i < b.count(); ++i) {
            auto name = cs_read(c, dmi_u32(c, std::size_t{i} * record + name_at));
            if (!name || *name != word) continue;
            const std::uint32_t found = dmi_u32(c, std::size_t{i} * record);
            if (!id) id = found;
            if (!all) return 0;
            all->push_back(found);
        }
        if (status == SL_OK || b.count() == 0) return 0;
    }
    return 0;
}

int dmi_ambiguous(const char* command, const char* what, const std::string& word,
                  const std::vector<std::uint32_t>& ids) {
    std::string list;
    for (std::uint32_t i : ids) list += (list.empty() ? "" : ", ") + std::to_string(i);
    return dmi_fail(command, DMI_EXIT_FAILED,
                    "'" + word + "' names " + std::to_string(ids.size()) + " " + what + "s (ids " + list +
                        "); give the id of the one you mean");
}
