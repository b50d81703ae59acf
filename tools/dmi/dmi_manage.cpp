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
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "lumora.h"
#include "platform/bytes.h"
#include "base/sl_date.h"
#include "protocol/block.h"
#include "protocol/event.h"
#include "base/sl_string.h"
#include "tools/dmi/dmi.h"
#include "tools/dmi/dmi_session.h"

namespace {

// Sends install and delete requests to the running service and prints the indications it sends
// out. Each command parses its options, opens a DmiSession with the style from manage_style(),
// sends DmiBlock requests and turns the status in the answer into output and an exit status.
// Compiler messages and indications arrive through the callbacks on_text() and on_indication(),
// which put them into the one Shared object under its mutex. run_install() collects the messages
// after each request, and run_watch() empties the event queue in its loop. Shared::json has to be
// set before the session opens, because on_text() chooses by it between printing and keeping.
constexpr std::uint32_t LIST_CONFIRM = 4076;

// What the session's threads share with the command: compiler messages and
// indications arrive on Lumora's thread.
struct Shared {
    // Guards texts and events, which the callbacks fill and the command's own thread empties.
    std::mutex mu;
    // Set by run_install() before it opens the session; on_text() reads it for each message.
    bool json = false;
    std::vector<std::string> texts;                // compiler messages (JSON mode)
    std::deque<std::vector<std::uint8_t>> events;  // indications not yet printed
};
// on_indication() is given nothing but the event, so the state has to be reachable without a
// context pointer. The static is built on the first call, and C++ guarantees that two threads
// making that call at once still build it only once.
Shared& shared() {
    static Shared s;
    return s;
}

// Compiler messages come while the install runs: shown at once, or kept for
// the JSON answer.
void on_text(const char* text, void*) {
    // In JSON mode the text is copied into a std::string, so the caller's buffer need not outlive
    // the call. Otherwise it goes to stderr, apart from the results on stdout.
    Shared& s = shared();
    std::lock_guard lk(s.mu);
    if (s.json) {
        s.texts.emplace_back(text);
    } else {
        std::fprintf(stderr, "%s\n", text);
        std::fflush(stderr);
    }
}

// Copies one indication into the queue for run_watch(). The event arrives without a size, so a
// view just long enough to reach the length field is read first. Lengths below EV_HEADER_SIZE or
// above 16777216 (1 << 24) are dropped, which is why print_event() can read the header fields
// without checking.
void on_indication(void* event) {
    auto* p = static_cast<const std::uint8_t*>(event);
    std::uint32_t len = dmi_u32({p, EV_LENGTH + 4}, EV_LENGTH);
    if (len < EV_HEADER_SIZE || len > (1u << 24)) return;
    Shared& s = shared();
    std::lock_guard lk(s.mu);
    s.events.emplace_back(p, p + len);
}

// Explains two statuses in the words of an install and leaves the others to dmi_status_text(). The
// session gets the same function through manage_style(), so both word a status alike.
std::string status_text(std::uint32_t status) {
    // The compiler's own results, which an install passes on.
    if (status == 527) return "the MIF file could not be opened or did not compile (status 527)";
    if (status == 272) return "the component could not be written to the database (status 272)";
    return dmi_status_text(status);
}

// An install compiles the whole file while every other command waits; give
// big files time.
DmiSessionStyle manage_style(bool indications) {
    // Only run_watch() asks for indications. The other commands never empty Shared::events, so
    // they pass no callback and nothing piles up there.
    return {.answer_wait = std::chrono::seconds(300),
            .no_answer = "the service did not answer in time",
            .last_request = 2220,
            .status_text = status_text,
            .on_text = on_text,
            .on_indication = indications ? on_indication : nullptr};
}

// ---- install ----

// "" when `path` names something other than a directory, else why it cannot be sent.
std::string not_a_file(const std::string& path) {
    // stat() follows symbolic links, so a link to a directory is refused as a directory.
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) return std::strerror(errno);
    if (S_ISDIR(st.st_mode)) return "is a directory";
    return "";
}

// Reads the file in binary mode, so its bytes arrive unchanged. An empty file succeeds with an
// empty string: copying nothing sets the fail bit of `ss`, but only `in` is tested.
bool read_file(const std::string& path, std::string& out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::stringstream ss;
    ss << in.rdbuf();
    out = ss.str();
    return !in.bad();
}

// The name of component `id` and the other components of that name.
void same_named(DmiSession& s, std::uint32_t id, std::string& name, std::vector<std::uint32_t>& others) {
    // Takes two requests: the first fetches the record of `id` to learn its name, the second walks
    // the listing for components of that name. If either fails, `others` stays empty and the
    // caller gives no warning; the install itself has already succeeded by then.
    others.clear();
    DmiBlock one(CMD_LIST_COMPONENT, RQ_COMPONENT_BLOCK, LIST_CONFIRM, s.handle());
    one.put(RQ_COMPONENT, id);
    if (s.send(one) != 0 || one.status() != SL_OK || one.count() == 0) return;
    // The name field of the record holds an offset into the confirm area, not the text itself.
    auto text = cs_read(one.confirm(), dmi_u32(one.confirm(), CREC_NAME));
    if (!text) return;
    name.assign(*text);
    DmiBlock b(CMD_LIST_FIRST_COMPONENT, RQ_COMPONENT_BLOCK, LIST_CONFIRM, s.handle());
    std::optional<std::uint32_t> first;
    std::uint32_t st = 0;
    // dmi_find_named() may have added some ids before it failed, so a partial list is thrown away.
    if (dmi_find_named(s, b, CREC_RECORD_SIZE, CREC_NAME, name, first, st, &others) != 0) others.clear();
    // The listing includes the new component too: with 3, 7 and 9 found and id 9 just installed, 3
    // and 7 remain.
    std::erase(others, id);
}

// Prepares every item before the session opens, so an unreadable file anywhere on the command line
// ends the command before anything is installed. Then it sends one request per item, --text files
// first, and stops at the first one the service refuses. Components installed before that stay
// installed.
int run_install(const std::vector<std::string>& args) {
    DmiOptions o;
    if (!dmi_parse_options("install", args, {"json", "help"}, {"text"}, o)) return DMI_EXIT_USAGE;
    if (o.has("help")) {
        std::printf("usage: dmi install [--json] FILE...\n"
                    "       dmi install [--json] --text FILE\n"
                    "Installs MIF files into the running service, one after the other, stopping at the\n"
                    "first that fails. The service opens each FILE with your rights; with --text the\n"
                    "file's contents are sent instead (and kept in the service's BACKUP directory).\n"
                    "Compiler messages are shown as they come.\n");
        return 0;
    }
    // The payload depends on the type: for 3 it is the text of the file, for 2 its absolute path.
    // `shown` keeps the name as the user typed it, for messages.
    struct Item {
        std::uint32_t type;
        std::string shown, payload;
    };
    std::vector<Item> items;
    for (const std::string& t : o.values("text")) {
        Item it{3, t, {}};
        if (std::string why = not_a_file(t); !why.empty())
            return dmi_fail("install", DMI_EXIT_USAGE, "cannot read " + t + ": " + why);
        if (!read_file(t, it.payload))
            return dmi_fail("install", DMI_EXIT_USAGE, "cannot read " + t + ": " + std::strerror(errno));
        items.push_back(std::move(it));
    }
    for (const std::string& f : o.positional) {
        // The service resolves relative paths from its own directory.
        char full[PATH_MAX];
        // realpath() also fails for a file that does not exist, so that case ends here with its
        // errno text. The buffer must hold PATH_MAX bytes.
        if (!realpath(f.c_str(), full))
            return dmi_fail("install", DMI_EXIT_USAGE, "cannot read " + f + ": " + std::strerror(errno));
        if (std::string why = not_a_file(full); !why.empty())
            return dmi_fail("install", DMI_EXIT_USAGE, "cannot read " + f + ": " + why);
        items.push_back({2, f, full});
    }
    if (items.empty()) return dmi_fail("install", DMI_EXIT_USAGE, "name a MIF file (see dmi install --help)");

    const bool json = o.has("json");
    // Has to come before s.open(), after which messages may arrive on the other thread.
    shared().json = json;
    DmiSession s("install", manage_style(false));
    if (int rc = s.open(); rc != 0) return rc;

    // The outcome of one request, kept for the JSON answer. `component` is 0 unless the status is
    // SL_OK.
    struct Done {
        std::string file;
        std::uint32_t status, component;
        std::vector<std::string> messages;
        std::vector<std::uint32_t> same_name;  // other components of the new one's name
    };
    std::vector<Done> done;
    int exit_code = 0;
    for (const Item& it : items) {
        // One item, its text right behind it.
        constexpr std::uint32_t text_at = IC_ITEMS + IC_ITEM_SIZE;
        // The block holds the count, one item and then the payload, so its length is the offset of
        // the text plus the size that cs_size() gives for it.
        const std::uint32_t len = text_at + static_cast<std::uint32_t>(cs_size(it.payload));
        DmiBlock b(CMD_INSTALL_COMPONENT, len, 0, s.handle());
        b.put(IC_COUNT, 1);
        b.put(IC_ITEMS + IC_ITEM_TYPE, it.type);
        // The item refers to its text by the offset from the start of the block, the same one
        // cs_write() uses below; the two must stay equal.
        b.put(IC_ITEMS + IC_ITEM_TEXT, text_at);
        cs_write(b.block(), text_at, it.payload);
        if (!json) std::fprintf(stderr, "installing %s\n", it.shown.c_str());
        // A nonzero rc means that no usable answer came, and ends the command. A refusal by the
        // service is no such error: it comes back in b.status() and is handled below.
        if (int rc = s.send(b); rc != 0) return rc;
        Done d{it.shown, b.status(), b.status() == SL_OK ? b.get(IC_COMPONENT) : 0, {}, {}};
        {
            std::lock_guard lk(shared().mu);
            // The swap takes the messages of this item and leaves an empty list for the next one,
            // so each file is reported with its own messages.
            d.messages.swap(shared().texts);
        }
        std::string name;
        // Sends further requests on the same session, so it comes after this item's messages have
        // been taken.
        if (d.status == SL_OK) same_named(s, d.component, name, d.same_name);
        if (!json) {
            if (d.status == SL_OK) std::printf("%s: installed as component %u\n", d.file.c_str(), d.component);
            if (!d.same_name.empty()) {
                std::string ids;
                for (std::uint32_t i : d.same_name) ids += (ids.empty() ? "" : ", ") + std::to_string(i);
                std::fprintf(stderr, "dmi install: warning: component %u has the same name as component%s %s (\"%s\"); "
                             "name them by id\n", d.component, d.same_name.size() > 1 ? "s" : "", ids.c_str(), name.c_str());
            }
            else std::fprintf(stderr, "dmi install: %s: %s\n", d.file.c_str(), status_text(d.status).c_str());
        }
        done.push_back(std::move(d));
        // `d` has been moved from, so the status is read from the stored copy.
        if (done.back().status != SL_OK) {
            // Items after the failed one are not sent and do not appear in the JSON list.
            exit_code = DMI_EXIT_FAILED;
            break;
        }
    }
    // Written after a refusal as well: the last entry then has "error" in place of "component" and
    // "same_name", together with its compiler messages.
    if (json) {
        JsonWriter w;
        w.begin_object().key("installed").begin_array();
        for (const Done& d : done) {
            w.begin_object().field("file", d.file).field("status", d.status);
            if (d.status == SL_OK) {
                w.field("component", d.component).key("same_name").begin_array();
                for (std::uint32_t i : d.same_name) w.unum(i);
                w.end_array();
            } else {
                w.field("error", status_text(d.status));
            }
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

// The id of the component named `name` (exact), by walking the listing.
int find_component(DmiSession& s, const std::string& name, std::uint32_t& id) {
    DmiBlock b(CMD_LIST_FIRST_COMPONENT, RQ_COMPONENT_BLOCK, LIST_CONFIRM, s.handle());
    std::optional<std::uint32_t> found;
    std::uint32_t st = 0;
    std::vector<std::uint32_t> all;
    if (int rc = dmi_find_named(s, b, CREC_RECORD_SIZE, CREC_NAME, name, found, st, &all); rc != 0) return rc;
    // Names need not be unique, so more than one match is refused with the list of ids rather than
    // deleting whichever came first.
    if (all.size() > 1) return dmi_ambiguous("delete", "component", name, all);
    // The comma expression stores the id and returns 0.
    if (found) return id = *found, 0;
    // These three statuses are ordinary ends of the listing and lead to "no component named"; any
    // other one means the listing itself failed.
    if (st != SL_OK && st != SL_MORE_DATA && st != SL_COMPONENT_NOT_FOUND) return s.failed("listing components", st);
    return dmi_fail("delete", DMI_EXIT_FAILED, "no component named '" + name + "'");
}

// Accepts an id or an exact name; only a name costs the extra listing requests. A failure is
// reported on stderr and in the exit status even when the JSON object has been written.
int run_delete(const std::vector<std::string>& args) {
    DmiOptions o;
    if (!dmi_parse_options("delete", args, {"json", "help"}, {}, o)) return DMI_EXIT_USAGE;
    if (o.has("help")) {
        std::printf("usage: dmi delete [--json] COMP\n"
                    "Deletes the component COMP (an id or its exact name) from the running service.\n");
        return 0;
    }
    if (o.positional.size() != 1) return dmi_fail("delete", DMI_EXIT_USAGE, "name one component (id or name)");
    DmiSession s("delete", manage_style(false));
    if (int rc = s.open(); rc != 0) return rc;
    std::uint32_t id = 0;
    // Text that dmi_as_id() accepts is used as an id without looking at names, so a component
    // whose name reads like a number has to be deleted by its id.
    if (auto v = dmi_as_id(o.positional[0])) id = *v;
    else if (int rc = find_component(s, o.positional[0], id); rc != 0) return rc;
    // The block ends right after the 32-bit id, hence DC_COMPONENT + 4.
    DmiBlock b(CMD_DELETE_COMPONENT, DC_COMPONENT + 4, 0, s.handle());
    b.put(DC_COMPONENT, id);
    if (int rc = s.send(b); rc != 0) return rc;
    const std::uint32_t st = b.status();
    // The service keeps its own component; a sender it refuses hears so for any.
    const bool own = st == SL_NOT_PERMITTED && id == 1 && dmi_may_change();
    const std::string own_text = "component 1 is the service layer's own and cannot be deleted";
    if (o.has("json")) {
        JsonWriter w;
        w.begin_object().field("component", id).field("status", st);
        if (st != SL_OK) w.field("error", own ? own_text : status_text(st));
        w.end_object();
        w.finish();
    } else if (st == SL_OK) {
        std::printf("component %u deleted\n", id);
    }
    // Checked before the general case, so that the refusal for component 1 gets its own
    // explanation instead of the plain status text.
    if (own) return dmi_fail("delete", DMI_EXIT_FAILED, own_text);
    if (st != SL_OK) return s.failed("component " + std::to_string(id), st);
    return 0;
}

// ---- watch ----

const char* event_kind(std::uint32_t type) {
    switch (type) {
    case EV_COMPONENT_ADDED: return "component added";
    case EV_COMPONENT_DELETED: return "component deleted";
    default: return "component event";
    }
}

// Prints one event as a line of text or one JSON object. It relies on on_indication() having
// dropped events shorter than the header. The service's own events show the component's name, the
// others a hex dump of their data.
void print_event(const std::vector<std::uint8_t>& e, bool json) {
    zel::bytes_view ev = e;
    const std::uint32_t type = dmi_u32(ev, EV_TYPE), comp = dmi_u32(ev, EV_COMPONENT), data_at = dmi_u32(ev, EV_DATA_OFFSET);
    // The time stamp is a field of fixed width. Building the string with a length keeps any NUL
    // bytes in it, so it is then cut at the first one.
    std::string stamp(reinterpret_cast<const char*>(e.data() + EV_TIME_STAMP), DMI_DATE_TEXT);
    stamp.resize(stamp.find('\0') == std::string::npos ? stamp.size() : stamp.find('\0'));
    // The service's own events carry the component's listing.
    const bool own = type == EV_COMPONENT_ADDED || type == EV_COMPONENT_DELETED;
    std::string name;
    // The name is looked for only if the data lies where the service puts its listing and the
    // event is longer than the header part.
    if (own && data_at == EV_SERVICE_DATA && e.size() > EV_SERVICE_DATA) {
        // Offsets inside the record count from the start of the record, not of the event, so
        // cs_read() gets a view that begins there.
        zel::bytes_view c = ev.subspan(EV_SERVICE_DATA);
        if (auto n = cs_read(c, dmi_u32(c, CREC_NAME))) name = *n;
    }
    std::string hex;
    if (!own && data_at >= EV_HEADER_SIZE && data_at < e.size()) {
        static const char digits[] = "0123456789abcdef";
        // At most 256 bytes are shown, which makes 512 hex digits; the "length" field in JSON
        // still gives the full size of the event. A byte 0xa7 is written as "a7", high half first.
        for (std::size_t i = data_at; i < e.size() && i < data_at + 256u; ++i) {
            hex += digits[e[i] >> 4];
            hex += digits[e[i] & 15];
        }
    }
    if (json) {
        JsonWriter w;
        w.begin_object().field("type", type).field("kind", event_kind(type)).field("component", comp);
        w.field("time", stamp).field("length", static_cast<std::uint32_t>(e.size()));
        // Name and data are left out when empty rather than written as null.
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
    // Without the flush, a pipe or file would get the events only when the stdio buffer fills up.
    std::fflush(stdout);
}

// Blocks SIGINT and SIGTERM, opens the session and then alternates between waiting for a signal
// and printing what has been queued. An interrupt ends it with 0, a lost service with
// DMI_EXIT_NO_SERVICE.
int run_watch(const std::vector<std::string>& args) {
    DmiOptions o;
    if (!dmi_parse_options("watch", args, {"json", "help"}, {}, o)) return DMI_EXIT_USAGE;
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
    // Has to happen before s.open(): a thread started with these signals unblocked could receive
    // one, and its default action would end the process.
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);

    DmiSession s("watch", manage_style(true));
    if (int rc = s.open(); rc != 0) return rc;
    std::fprintf(stderr, "watching; interrupt to stop\n");
    Shared& sh = shared();
    for (;;) {
        // 200 million nanoseconds, so an event waits about 0.2 seconds at most before the loop
        // comes round to it, and a stopped service is noticed at the same pace.
        timespec tick{0, 200 * 1000 * 1000};
        // sigtimedwait() returns the number of the signal it took, or -1 when the time runs out,
        // and the loop then goes on.
        if (sigtimedwait(&stop, nullptr, &tick) > 0) break;
        std::deque<std::vector<std::uint8_t>> now;
        {
            std::lock_guard lk(sh.mu);
            // Swapping under the lock and printing outside it keeps a slow terminal from holding
            // up on_indication().
            now.swap(sh.events);
        }
        for (const auto& e : now) print_event(e, json);
        // Tested after the printing, so events queued before the service stopped are still shown.
        if (!lumora_connected()) return dmi_fail("watch", DMI_EXIT_NO_SERVICE, "the service stopped");
    }
    return 0;
}

// The three commands are handed over separately, each with its own usage line, summary and run
// function.
DmiCommandRegistration reg_install{{"install", "[--json] FILE... | --text FILE", "install MIF files into the running service", run_install}};
DmiCommandRegistration reg_delete{{"delete", "[--json] COMP", "delete a component", run_delete}};
DmiCommandRegistration reg_watch{{"watch", "[--json]", "print every indication until interrupted", run_watch}};

}  // namespace
