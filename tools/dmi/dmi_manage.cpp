// The dmi commands that change what a running Kavel manages, and the watch:
//
//   dmi install FILE...       install MIF files (the service opens each one
//                             with the rights of the calling user)
//   dmi install --text FILE   send the file's text instead (kept in BACKUP)
//   dmi delete COMP           delete a component (id or exact name)
//   dmi watch                 print every indication until interrupted
//
// Every command takes --json. Exit status: 0 success, 1 the service answered
// with a failure status, 2 bad usage, 3 the service is not running or cannot
// be reached.
#include <signal.h>
#include <stdlib.h>
#include <limits.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "lumora.h"
#include "platform/bytes.h"
#include "servicelayer/sl_codes.h"
#include "servicelayer/sl_string.h"
#include "tools/dmi/dmi.h"

namespace {

constexpr int EXIT_FAILED = 1;
constexpr int EXIT_USAGE = 2;
constexpr int EXIT_NO_SERVICE = 3;
constexpr std::uint32_t LIST_CONFIRM = 4076;
// An install compiles the whole file while every other command waits; give
// big files time.
constexpr auto ANSWER_WAIT = std::chrono::seconds(300);

std::uint32_t u32(zel::bytes_view b, std::size_t off) { return zel::get_le32(b, off).value_or(0); }

// ---- One synchronous session over Lumora ----

struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    void* done = nullptr;
    bool json = false;
    std::vector<std::string> texts;             // compiler messages (JSON mode)
    std::deque<std::vector<std::uint8_t>> events;  // indications not yet printed
};
Shared& shared() {
    static Shared s;
    return s;
}

void on_confirm(void* block) {
    Shared& s = shared();
    std::lock_guard lk(s.mu);
    s.done = block;
    s.cv.notify_all();
}

// Compiler messages come while the install runs: shown at once, or kept for
// the JSON answer.
void on_text(const char* text, void*) {
    Shared& s = shared();
    std::lock_guard lk(s.mu);
    if (s.json) {
        s.texts.emplace_back(text);
    } else {
        std::fprintf(stderr, "%s\n", text);
        std::fflush(stderr);
    }
}

void on_indication(void* event) {
    auto* p = static_cast<const std::uint8_t*>(event);
    std::uint32_t len = u32({p, 12}, 8);
    if (len < 52 || len > (1u << 24)) return;
    Shared& s = shared();
    std::lock_guard lk(s.mu);
    s.events.emplace_back(p, p + len);
    s.cv.notify_all();
}

struct Block {
    std::vector<std::uint8_t> bytes;
    std::uint32_t cmd_len;
    Block(std::uint32_t code, std::uint32_t cmd_len, std::uint32_t confirm_len, std::uint32_t handle)
        : bytes(std::size_t{cmd_len} + confirm_len, 0), cmd_len(cmd_len) {
        put(CB_LEVEL_CHECK, SL_LEVEL_CHECK_A);
        put(CB_COMMAND, code);
        put(CB_LENGTH, cmd_len);
        put(CB_MGMT_HANDLE, handle);
        put(CB_CONFIRM_LENGTH, confirm_len);
    }
    zel::bytes_mut block() { return {bytes.data(), cmd_len}; }
    zel::bytes_view confirm() const { return {bytes.data() + cmd_len, bytes.size() - cmd_len}; }
    void put(std::uint32_t off, std::uint32_t v) { zel::put_le32(block(), off, v); }
    std::uint32_t get(std::uint32_t off) { return zel::get_le32(block(), off).value_or(0); }
    std::uint32_t status() { return get(CB_STATUS); }
};

std::string status_text(std::uint32_t status) {
    if (status == LUMORA_STATUS_NO_SERVICE) return "the service stopped or could not be reached";
    // The compiler's own results, which an install passes on.
    if (status == 527) return "the MIF file could not be opened or did not compile (status 527)";
    if (status == 272) return "the component could not be written to the database (status 272)";
    const char* n = sl_status_name(status);
    return std::string(n ? n : "unknown status") + " (status " + std::to_string(status) + ")";
}

class Session {
public:
    explicit Session(const char* command) : command_(command) {}
    ~Session() { close(); }

    int open(bool indications) {
        lumora_set_text_function(on_text, nullptr);
        if (lumora_connect() != LUMORA_OK)
            return dmi_fail(command_, EXIT_NO_SERVICE,
                            "the service is not running (no Kavel answered; start it with 'Kavel DEBUG' "
                            "or 'systemctl start Kavel', and check DMIPATH / ZEL_RUNTIME_DIR)");
        Block reg(CMD_REGISTER_MGMT, 72, 1000, 0);
        // A service that has just started refuses commands (516) until its
        // start-up scan is over.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        for (;;) {
            reg.put(64, lumora_confirm_token(on_confirm));
            reg.put(68, indications ? lumora_indication_token(on_indication) : 0);
            if (int rc = send(reg); rc != 0) return rc;
            if (reg.status() != SL_OUT_OF_MEMORY || std::chrono::steady_clock::now() > until) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
            reg.put(CB_STATUS, 0);
        }
        if (reg.status() != SL_OK) return failed("registration", reg.status());
        handle_ = u32(reg.confirm(), 8);
        if (handle_ == 0) return dmi_fail(command_, EXIT_FAILED, "the service gave no management handle");
        return 0;
    }

    void close() {
        if (handle_ != 0) {
            Block un(CMD_UNREGISTER_MGMT, 64, 0, handle_);
            lumora_command(un.bytes.data());
            handle_ = 0;
        }
        lumora_shutdown();
    }

    std::uint32_t handle() const { return handle_; }

    int send(Block& b) {
        Shared& s = shared();
        {
            std::lock_guard lk(s.mu);
            s.done = nullptr;
        }
        b.put(CB_CMD_HANDLE, ++request_id_);
        const int r = lumora_command(b.bytes.data());
        if (r == LUMORA_E_BAD_BLOCK || r == LUMORA_E_THREAD)
            return dmi_fail(command_, EXIT_FAILED, "the command could not be sent (Lumora result " + std::to_string(r) + ")");
        std::unique_lock lk(s.mu);
        if (!s.cv.wait_for(lk, ANSWER_WAIT, [&] { return s.done == b.bytes.data(); }))
            return dmi_fail(command_, EXIT_NO_SERVICE, "the service did not answer in time");
        if (b.status() == LUMORA_STATUS_NO_SERVICE) {
            handle_ = 0;
            return dmi_fail(command_, EXIT_NO_SERVICE,
                            r == LUMORA_OK ? "the service stopped before it answered" : "the service is not running");
        }
        return 0;
    }

    int failed(const std::string& what, std::uint32_t status) {
        return dmi_fail(command_, EXIT_FAILED, what + ": " + status_text(status));
    }

private:
    const char* command_;
    std::uint32_t handle_ = 0;
    std::uint32_t request_id_ = 2220;
};

// ---- install ----

bool read_file(const std::string& path, std::string& out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::stringstream ss;
    ss << in.rdbuf();
    out = ss.str();
    return !in.bad();
}

int run_install(const std::vector<std::string>& args) {
    DmiOptions o;
    if (!dmi_parse_options("install", args, {"json", "help"}, {"text"}, o)) return EXIT_USAGE;
    if (o.has("help")) {
        std::printf("usage: dmi install [--json] FILE...\n"
                    "       dmi install [--json] --text FILE\n"
                    "Installs MIF files into the running service, one after the other, stopping at the\n"
                    "first that fails. The service opens each FILE with your rights; with --text the\n"
                    "file's contents are sent instead (and kept in the service's BACKUP directory).\n"
                    "Compiler messages are shown as they come.\n");
        return 0;
    }
    struct Item {
        std::uint32_t type;
        std::string shown, payload;
    };
    std::vector<Item> items;
    for (const std::string& t : o.values("text")) {
        Item it{3, t, {}};
        if (!read_file(t, it.payload)) return dmi_fail("install", EXIT_USAGE, "cannot read " + t);
        items.push_back(std::move(it));
    }
    for (const std::string& f : o.positional) {
        // The service resolves relative paths from its own directory.
        char full[PATH_MAX];
        if (!realpath(f.c_str(), full)) return dmi_fail("install", EXIT_USAGE, "no such file: " + f);
        items.push_back({2, f, full});
    }
    if (items.empty()) return dmi_fail("install", EXIT_USAGE, "name a MIF file (see dmi install --help)");

    const bool json = o.has("json");
    shared().json = json;
    Session s("install");
    if (int rc = s.open(false); rc != 0) return rc;

    struct Done {
        std::string file;
        std::uint32_t status, component;
        std::vector<std::string> messages;
    };
    std::vector<Done> done;
    int exit_code = 0;
    for (const Item& it : items) {
        const std::uint32_t len = 80 + static_cast<std::uint32_t>(cs_size(it.payload));
        Block b(CMD_INSTALL_COMPONENT, len, 0, s.handle());
        b.put(68, 1);
        b.put(72, it.type);
        b.put(76, 80);
        cs_write(b.block(), 80, it.payload);
        if (!json) std::fprintf(stderr, "installing %s\n", it.shown.c_str());
        if (int rc = s.send(b); rc != 0) return rc;
        Done d{it.shown, b.status(), b.status() == SL_OK ? b.get(64) : 0, {}};
        {
            std::lock_guard lk(shared().mu);
            d.messages.swap(shared().texts);
        }
        if (!json) {
            if (d.status == SL_OK) std::printf("%s: installed as component %u\n", d.file.c_str(), d.component);
            else std::fprintf(stderr, "dmi install: %s: %s\n", d.file.c_str(), status_text(d.status).c_str());
        }
        done.push_back(std::move(d));
        if (done.back().status != SL_OK) {
            exit_code = EXIT_FAILED;
            break;
        }
    }
    if (json) {
        JsonWriter w;
        w.begin_object().key("installed").begin_array();
        for (const Done& d : done) {
            w.begin_object().field("file", d.file).field("status", d.status);
            if (d.status == SL_OK) w.field("component", d.component);
            else w.field("error", status_text(d.status));
            w.key("messages").begin_array();
            for (const auto& m : d.messages) w.str(m);
            w.end_array().end_object();
        }
        w.end_array().end_object();
        w.finish();
    }
    return exit_code;
}

// ---- delete ----

std::optional<std::uint32_t> as_id(const std::string& s) {
    if (s.empty() || s.size() > 10) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + static_cast<unsigned>(c - '0');
    }
    if (v == 0 || v > 0xFFFFFFFFu) return std::nullopt;
    return static_cast<std::uint32_t>(v);
}

// The id of the component named `name` (exact), by walking the listing.
int find_component(Session& s, const std::string& name, std::uint32_t& id) {
    Block b(CMD_LIST_FIRST_COMPONENT, 80, LIST_CONFIRM, s.handle());
    for (int round = 0; round < 100000; ++round) {
        b.put(CB_CONFIRM_COUNT, 0);
        b.put(CB_STATUS, 0);
        if (int rc = s.send(b); rc != 0) return rc;
        const std::uint32_t st = b.status();
        if (st == SL_COMPONENT_NOT_FOUND) break;
        if (st != SL_OK && st != SL_MORE_DATA) return s.failed("listing components", st);
        zel::bytes_view c = b.confirm();
        for (std::uint32_t i = 0; i < b.get(CB_CONFIRM_COUNT); ++i) {
            auto n = cs_read(c, u32(c, i * 28 + 8));
            if (n && *n == name) return id = u32(c, i * 28), 0;
        }
        if (st == SL_OK || b.get(CB_CONFIRM_COUNT) == 0) break;
    }
    return dmi_fail("delete", EXIT_FAILED, "no component is named \"" + name + "\"");
}

int run_delete(const std::vector<std::string>& args) {
    DmiOptions o;
    if (!dmi_parse_options("delete", args, {"json", "help"}, {}, o)) return EXIT_USAGE;
    if (o.has("help")) {
        std::printf("usage: dmi delete [--json] COMP\n"
                    "Deletes the component COMP (an id or its exact name) from the running service.\n");
        return 0;
    }
    if (o.positional.size() != 1) return dmi_fail("delete", EXIT_USAGE, "name one component (id or name)");
    Session s("delete");
    if (int rc = s.open(false); rc != 0) return rc;
    std::uint32_t id = 0;
    if (auto v = as_id(o.positional[0])) id = *v;
    else if (int rc = find_component(s, o.positional[0], id); rc != 0) return rc;
    Block b(CMD_DELETE_COMPONENT, 68, 0, s.handle());
    b.put(64, id);
    if (int rc = s.send(b); rc != 0) return rc;
    const std::uint32_t st = b.status();
    if (o.has("json")) {
        JsonWriter w;
        w.begin_object().field("component", id).field("status", st);
        if (st != SL_OK) w.field("error", status_text(st));
        w.end_object();
        w.finish();
    } else if (st == SL_OK) {
        std::printf("component %u deleted\n", id);
    }
    if (st != SL_OK) return s.failed("component " + std::to_string(id), st);
    return 0;
}

// ---- watch ----

const char* event_kind(std::uint32_t type) {
    switch (type) {
    case 2: return "component added";
    case 3: return "component deleted";
    default: return "component event";
    }
}

void print_event(const std::vector<std::uint8_t>& e, bool json) {
    zel::bytes_view ev = e;
    const std::uint32_t type = u32(ev, 4), comp = u32(ev, 12), data_at = u32(ev, 48);
    std::string stamp(reinterpret_cast<const char*>(e.data() + 16), 25);
    stamp.resize(stamp.find('\0') == std::string::npos ? stamp.size() : stamp.find('\0'));
    // The service's own events carry the component's listing from offset 80.
    std::string name;
    if ((type == 2 || type == 3) && data_at == 80 && e.size() > 80) {
        zel::bytes_view c = ev.subspan(80);
        if (auto n = cs_read(c, u32(c, 8))) name = *n;
    }
    std::string hex;
    if (type != 2 && type != 3 && data_at >= 52 && data_at < e.size()) {
        static const char digits[] = "0123456789abcdef";
        for (std::size_t i = data_at; i < e.size() && i < data_at + 256u; ++i) {
            hex += digits[e[i] >> 4];
            hex += digits[e[i] & 15];
        }
    }
    if (json) {
        JsonWriter w;
        w.begin_object().field("type", type).field("kind", event_kind(type)).field("component", comp);
        w.field("time", stamp).field("length", static_cast<std::uint32_t>(e.size()));
        if (!name.empty()) w.field("name", name);
        if (!hex.empty()) w.field("data", hex);
        w.end_object();
        w.finish();
    } else {
        std::printf("%s  %s (type %u)  component %u", stamp.c_str(), event_kind(type), type, comp);
        if (!name.empty()) std::printf("  \"%s\"", name.c_str());
        if (!hex.empty()) std::printf("  data %s", hex.c_str());
        std::printf("\n");
    }
    std::fflush(stdout);
}

int run_watch(const std::vector<std::string>& args) {
    DmiOptions o;
    if (!dmi_parse_options("watch", args, {"json", "help"}, {}, o)) return EXIT_USAGE;
    if (o.has("help")) {
        std::printf("usage: dmi watch [--json]\n"
                    "Prints every indication the running service sends (components added and deleted,\n"
                    "events of component interfaces) until interrupted. --json prints one object a line.\n");
        return 0;
    }
    const bool json = o.has("json");
    // The signals are taken by this thread only (Lumora's thread inherits the mask).
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);

    Session s("watch");
    if (int rc = s.open(true); rc != 0) return rc;
    std::fprintf(stderr, "watching; interrupt to stop\n");
    Shared& sh = shared();
    for (;;) {
        timespec tick{0, 200 * 1000 * 1000};
        if (sigtimedwait(&stop, nullptr, &tick) > 0) break;
        std::deque<std::vector<std::uint8_t>> now;
        {
            std::lock_guard lk(sh.mu);
            now.swap(sh.events);
        }
        for (const auto& e : now) print_event(e, json);
        if (!lumora_connected()) return dmi_fail("watch", EXIT_NO_SERVICE, "the service stopped");
    }
    return 0;
}

DmiCommandRegistration reg_install{{"install", "[--json] FILE... | --text FILE", "install MIF files into the running service", run_install}};
DmiCommandRegistration reg_delete{{"delete", "[--json] COMP", "delete a component", run_delete}};
DmiCommandRegistration reg_watch{{"watch", "[--json]", "print every indication until interrupted", run_watch}};

}  // namespace
