// The online dmi commands: they ask a running Kavel through Lumora.
//
//   dmi status                       the service's state from its status file
//   dmi components [--class FILTER]  the component listing
//   dmi groups COMP                  groups of a component
//   dmi attributes COMP GROUP        attributes of a group
//   dmi describe COMP [GROUP [ATTR]] a description text
//   dmi pragma COMP GROUP            a group's pragma text
//
// COMP, GROUP and ATTR are ids or exact names. Every command takes --json.
// Exit status: 0 success, 1 the service answered with a failure status,
// 2 bad usage, 3 the service is not running or cannot be reached.
#include <signal.h>

#include <cstdio>
#include <ctime>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "lumora.h"
#include "platform/bytes.h"
#include "platform/msgqueue.h"
#include "platform/service.h"
#include "protocol/call.h"
#include "protocol/block.h"
#include "protocol/types.h"
#include "base/sl_string.h"
#include "tools/dmi/dmi.h"
#include "tools/dmi/dmi_session.h"

namespace {

// Turns each command line into requests to the service and prints the answer as a table or as
// JSON. The listing and text commands parse their options, open a session, resolve names to ids
// from the outermost level inwards, then send one block repeatedly until the answer is complete.
// The session must be open before a block is built, because the block carries the session's
// handle. A non-zero result from a helper is already an exit status and is passed up unchanged.
// The status command opens no session: it combines the status file, a process check and a look for
// the window endpoint.
constexpr std::uint32_t CONFIRM_SIZE = 4076;  // what the translator uses too

// Compiler messages are shown as they come.
const DmiSessionStyle ONLINE{.on_text = dmi_text_to_stderr};

// ---------------------------------------------------------------------------
// Answers
// ---------------------------------------------------------------------------

std::string text_at(zel::bytes_view confirm, std::uint32_t off) {
    // Offset 0 means the record has no such string and gives an empty text. An offset that cs_read
    // rejects gives "?" instead, so one unreadable string does not end a whole listing.
    if (off == 0) return {};
    auto s = cs_read(confirm, off);
    return s ? std::string(*s) : std::string("?");
}

// Holds copies of the strings, not views, because walk() clears and refills the confirm buffer
// before the next round.
struct Component {
    std::uint32_t id;
    bool instrumented;
    std::string name;
    std::vector<std::pair<std::uint32_t, std::string>> groups;  // id, class
};
// An empty cls means that the record gave no class; the JSON output writes it as null. The keys
// stay in the order the service listed them.
struct Group {
    std::uint32_t id;
    std::string name, cls;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> keys;  // attribute id, type
};
// access and type keep the raw codes from the record; they become words at output time, through
// access_name() and dmi_type_name().
struct Attribute {
    std::uint32_t id, access, type, size;
    std::string name;
    std::vector<std::pair<std::int32_t, std::string>> enumeration;  // element values are DMI integers
};

// Never returns null, so callers can hand the result straight to printf or to a string_view; a
// code outside the list shows as "?".
const char* access_name(std::uint32_t a) {
    switch (a) {
    case DMI_ACCESS_READ_ONLY: return "read-only";
    case DMI_ACCESS_READ_WRITE: return "read-write";
    case DMI_ACCESS_WRITE_ONLY: return "write-only";
    case DMI_ACCESS_UNSUPPORTED: return "unsupported";
    case DMI_ACCESS_UNKNOWN: return "unknown";
    default: return "?";
    }
}
// Walks a "next" listing to its end: sends the block, reads its records, and
// sends it again while the service says there is more (it wrote back the id
// of the last item listed, so the listing goes on after it).
// `empty_ok`: a "not found" on the first round means an empty list.
template <class Read>
int walk(DmiSession& s, DmiBlock& b, std::uint32_t not_found, bool empty_ok, const std::string& what, Read read) {
    // The bound stops a service that reports more data for ever; running out of rounds ends in the
    // failure below the loop.
    for (int round = 0; round < 100000; ++round) {
        // Clears the status and the old confirm bytes but leaves the rest of the command part
        // alone. The id that the service wrote back there must survive, or each round would list
        // the first items again.
        b.reset_answer();
        if (int rc = s.send(b); rc != 0) return rc;
        const std::uint32_t st = b.status();
        if (st != SL_OK && st != SL_MORE_DATA) {
            // After a round that promised more, "not found" just means that nothing follows the
            // last item. On the first round it is an empty list if the caller allows one,
            // otherwise a failure.
            if (st == not_found && (round > 0 || empty_ok)) return 0;
            return s.failed(what, st);
        }
        // b.confirm() is taken after the send, since grow_block may have resized the block and
        // moved its bytes. The reader must copy what it wants to keep.
        for (std::uint32_t i = 0; i < b.count(); ++i) read(b.confirm(), i);
        if (st == SL_OK) return 0;
        // More data announced but no record delivered: the position has not moved, so the same
        // request would come back the same way until the rounds run out.
        if (b.count() == 0) return s.failed(what, SL_CONFIRM_TOO_SMALL);  // would never progress
    }
    return s.failed(what, SL_MORE_DATA);
}

// A null filter lists every component. A component id is unique to its record, but names may
// repeat, which resolve_component() has to deal with.
int list_components(DmiSession& s, const std::string* filter, std::vector<Component>& out) {
    const std::uint32_t filter_len = filter ? static_cast<std::uint32_t>(cs_size(*filter)) : 0;
    // The filter string is stored directly behind the fixed request fields, so the command part
    // grows by its encoded size and the confirm buffer starts after it.
    DmiBlock b(CMD_LIST_FIRST_COMPONENT, RQ_COMPONENT_BLOCK + filter_len, CONFIRM_SIZE, s.handle());
    if (filter) {
        // The field holds the string's offset from the start of the block, not the string itself;
        // it must match the place cs_write uses on the next line.
        b.put(RQ_CLASS_FILTER, RQ_COMPONENT_BLOCK);
        cs_write(b.block(), RQ_COMPONENT_BLOCK, *filter);
    }
    // An empty result is allowed here: with nothing installed, or nothing matching the filter, the
    // caller gets an empty vector and success.
    return walk(s, b, SL_COMPONENT_NOT_FOUND, true, "listing components", [&](zel::bytes_view c, std::uint32_t i) {
        // Records lie back to back at the start of the confirm buffer, so record 2 begins at 2 *
        // CREC_RECORD_SIZE. The offsets stored inside a record count from the start of the buffer,
        // not from the record.
        const std::size_t r = std::size_t{i} * CREC_RECORD_SIZE;
        Component comp{dmi_u32(c, r + CREC_ID), dmi_u32(c, r + CREC_INSTRUMENTED) != 0, text_at(c, dmi_u32(c, r + CREC_NAME)), {}};
        const std::uint32_t n = dmi_u32(c, r + CREC_GROUP_COUNT), arr = dmi_u32(c, r + CREC_GROUPS);
        // The count and the array offset come from the answer, so each entry must fit whole before
        // it is read; the first that does not ends the list early. Widening to size_t keeps the
        // multiplication from wrapping at 32 bits.
        for (std::uint32_t g = 0; g < n && zel::fits(c.size(), arr + std::size_t{g} * CREC_GROUP_ENTRY_SIZE, CREC_GROUP_ENTRY_SIZE); ++g) {
            const std::size_t e = arr + std::size_t{g} * CREC_GROUP_ENTRY_SIZE;
            comp.groups.emplace_back(dmi_u32(c, e + CREC_GROUP_ID), text_at(c, dmi_u32(c, e + CREC_GROUP_CLASS)));
        }
        out.push_back(std::move(comp));
    });
}

int list_groups(DmiSession& s, std::uint32_t comp, std::vector<Group>& out) {
    DmiBlock b(CMD_LIST_FIRST_GROUP, RQ_GROUP_BLOCK, CONFIRM_SIZE, s.handle());
    b.put(RQ_COMPONENT, comp);
    // Unlike the component listing, "not found" on the first round is a failure here.
    // DmiSession::failed() can then check whether it is the component itself that is missing.
    return walk(s, b, SL_GROUP_NOT_FOUND, false, "component " + std::to_string(comp), [&](zel::bytes_view c, std::uint32_t i) {
        const std::size_t r = std::size_t{i} * GREC_RECORD_SIZE;
        Group g{dmi_u32(c, r + GREC_ID), text_at(c, dmi_u32(c, r + GREC_NAME)), text_at(c, dmi_u32(c, r + GREC_CLASS)), {}};
        const std::uint32_t n = dmi_u32(c, r + GREC_KEY_COUNT), arr = dmi_u32(c, r + GREC_KEYS);
        // The same bound as for a component's groups: a key entry that would reach past the
        // confirm buffer ends the list.
        for (std::uint32_t k = 0; k < n && zel::fits(c.size(), arr + std::size_t{k} * KEY_ENTRY_SIZE, KEY_ENTRY_SIZE); ++k) {
            const std::size_t e = arr + std::size_t{k} * KEY_ENTRY_SIZE;
            g.keys.emplace_back(dmi_u32(c, e + KEY_ATTRIBUTE), dmi_u32(c, e + KEY_TYPE));
        }
        out.push_back(std::move(g));
    });
}

int list_attributes(DmiSession& s, std::uint32_t comp, std::uint32_t grp, std::vector<Attribute>& out) {
    DmiBlock b(CMD_LIST_FIRST_ATTRIBUTE, RQ_ATTRIBUTE_BLOCK, CONFIRM_SIZE, s.handle());
    b.put(RQ_COMPONENT, comp);
    b.put(RQ_GROUP, grp);
    // An empty first round is a failure here too, and failed() can probe for the component and
    // then the group to name the missing part.
    return walk(s, b, SL_ATTRIBUTE_NOT_FOUND, false,
                "component " + std::to_string(comp) + " group " + std::to_string(grp),
                [&](zel::bytes_view c, std::uint32_t i) {
                    const std::size_t r = std::size_t{i} * AREC_RECORD_SIZE;
                    Attribute a{dmi_u32(c, r + AREC_ID), dmi_u32(c, r + AREC_ACCESS), dmi_u32(c, r + AREC_TYPE), dmi_u32(c, r + AREC_SIZE),
                                text_at(c, dmi_u32(c, r + AREC_NAME)), {}};
                    const std::uint32_t n = dmi_u32(c, r + AREC_ENUM_COUNT), arr = dmi_u32(c, r + AREC_ENUMS);
                    for (std::uint32_t e = 0; e < n && zel::fits(c.size(), arr + std::size_t{e} * AREC_ENUM_ENTRY_SIZE, AREC_ENUM_ENTRY_SIZE); ++e) {
                        const std::size_t el = arr + std::size_t{e} * AREC_ENUM_ENTRY_SIZE;
                        // The buffer holds the value as an unsigned word; the cast restores the
                        // sign, so 0xFFFFFFFF is listed as -1.
                        a.enumeration.emplace_back(static_cast<std::int32_t>(dmi_u32(c, el + AREC_ENUM_VALUE)), text_at(c, dmi_u32(c, el + AREC_ENUM_NAME)));
                    }
                    out.push_back(std::move(a));
                });
}

// A description or pragma text, read piece by piece from the position the
// service writes back.
int read_text(DmiSession& s, std::uint32_t code, std::vector<std::uint32_t> ids, const std::string& what,
              std::string& out) {
    // The ids go to the component, group and attribute fields, in that order.
    DmiBlock b(code, RQ_TEXT_BLOCK, CONFIRM_SIZE, s.handle());
    // The id fields are consecutive 4-byte words. For {7, 2, 0}, 7 goes to RQ_COMPONENT, 2 to the
    // word 4 bytes on and 0 to the word 8 bytes on, so the order of the list matters.
    for (std::size_t i = 0; i < ids.size(); ++i) b.put(RQ_COMPONENT + 4 * static_cast<std::uint32_t>(i), ids[i]);
    for (int round = 0; round < 100000; ++round) {
        // As in walk(), the command part is kept between rounds, because the position the service
        // wrote back there selects the next piece.
        b.reset_answer();
        if (int rc = s.send(b); rc != 0) return rc;
        const std::uint32_t st = b.status();
        // There is no special case for "not found" as in walk(): any status but these two is an
        // error, even after some pieces have arrived.
        if (st != SL_OK && st != SL_MORE_DATA) return s.failed(what, st);
        // A good status without a record ends the text; what was gathered so far, possibly
        // nothing, is the result.
        if (b.count() == 0) return 0;
        // The string lies at DESC_TEXT itself, whereas the listings store an offset there and go
        // through text_at().
        auto piece = cs_read(b.confirm(), DESC_TEXT);
        if (!piece) return s.failed(what, SL_BAD_BUFFER);
        out += *piece;
        // An empty piece ends the loop even if more is announced, since it adds nothing and would
        // only be asked for again.
        if (st == SL_OK || piece->empty()) return 0;  // else the service advanced the position
    }
    return 0;
}

// ---------------------------------------------------------------------------
// Names or ids on the command line
// ---------------------------------------------------------------------------

int resolve_component(DmiSession& s, const char* cmd, const std::string& word, std::uint32_t& id) {
    // A word of digits from 1 to 4294967295 is taken as an id without asking the service, so "12"
    // means id 12 even if a component is named "12", and an unknown id shows up only in the later
    // request. "0" is no id and is searched as a name. s.about() notes the id so that failed() can
    // say which part is missing.
    if (auto v = dmi_as_id(word)) return id = *v, s.about(id), 0;
    std::vector<Component> all;
    if (int rc = list_components(s, nullptr, all); rc != 0) return rc;
    std::vector<std::uint32_t> ids;
    // The whole listing is searched, not just up to the first match, so that a shared name is
    // reported with all its ids instead of one being picked silently.
    for (const auto& c : all)
        if (c.name == word) ids.push_back(c.id);
    if (ids.size() > 1) return dmi_ambiguous(cmd, "component", word, ids);
    if (ids.size() == 1) return id = ids[0], s.about(id), 0;
    return dmi_fail(cmd, DMI_EXIT_FAILED, "no component named '" + word + "'");
}

int resolve_group(DmiSession& s, const char* cmd, std::uint32_t comp, const std::string& word, std::uint32_t& id) {
    // Same rule as for components. comp must already be resolved, since both the noted context and
    // the listing below depend on it.
    if (auto v = dmi_as_id(word)) return id = *v, s.about(comp, id), 0;
    std::vector<Group> all;
    // For a component without groups this already fails, so the "no group named" message below is
    // for a listing that had groups but no match.
    if (int rc = list_groups(s, comp, all); rc != 0) return rc;
    std::vector<std::uint32_t> ids;
    for (const auto& g : all)
        if (g.name == word) ids.push_back(g.id);
    if (ids.size() > 1) return dmi_ambiguous(cmd, "group", word, ids);
    if (ids.size() == 1) return id = ids[0], s.about(comp, id), 0;
    return dmi_fail(cmd, DMI_EXIT_FAILED, "component " + std::to_string(comp) + " has no group named '" + word + "'");
}

int resolve_attribute(DmiSession& s, const char* cmd, std::uint32_t comp, std::uint32_t grp, const std::string& word,
                      std::uint32_t& id) {
    // No s.about() is needed at this level: failed() probes for the component and the group only.
    if (auto v = dmi_as_id(word)) return id = *v, 0;
    std::vector<Attribute> all;
    if (int rc = list_attributes(s, comp, grp, all); rc != 0) return rc;
    for (const auto& a : all)
        if (a.name == word) return id = a.id, 0;
    return dmi_fail(cmd, DMI_EXIT_FAILED, "group " + std::to_string(grp) + " has no attribute named '" + word + "'");
}

// ---------------------------------------------------------------------------
// Commands
// ---------------------------------------------------------------------------

int run_status(const std::vector<std::string>& args) {
    DmiOptions opt;
    if (!dmi_parse_options("status", args, {"json"}, {}, opt)) return DMI_EXIT_USAGE;
    if (!opt.positional.empty()) return dmi_fail("status", DMI_EXIT_USAGE, "takes no arguments");
    const std::string path = svc_status_path("Kavel");
    svc_status st;
    const bool have = svc_read_status_file(path, st) == 0;
    // Signal 0 delivers nothing and only tests for the process; EPERM means that it exists but
    // belongs to another user. The pid must be positive because kill() gives 0 and negative values
    // a meaning for process groups. Testing have first keeps st from being used when the file
    // could not be read.
    const bool alive = have && st.pid > 0 && (::kill(st.pid, 0) == 0 || errno == EPERM);
    const bool window = mq_find_window(SL_WINDOW_CLASS, SL_WINDOW_TITLE) == 0;
    // A status file left by a service that died says RUNNING: the process decides.
    // Started by hand (Kavel DEBUG) the service writes no status file; its
    // window endpoint still shows that it serves clients.
    const char* state = alive ? svc_state_name(st.state) : (window ? "RUNNING" : "NOT RUNNING");
    // The window endpoint is required in every case. If the recorded process lives, its recorded
    // state must be running as well: a paused service with a window counts as not running. With no
    // file, or one left by a dead process, the window alone decides.
    const bool running = window && (!have || !alive || st.state == SVC_RUNNING);
    if (opt.has("json")) {
        JsonWriter j;
        j.begin_object().field("state", std::string_view(state)).field("running", running).field("status_file", path);
        // The recorded fields appear only if the file was read, so a reader of the JSON must treat
        // them as optional; the state, running, status_file and accepting_clients fields are
        // present in either case.
        if (have) {
            j.field("recorded_state", std::string_view(svc_state_name(st.state)))
                .field("pid", static_cast<long long>(st.pid))
                .field("checkpoint", st.checkpoint)
                .field("wait_hint_ms", st.wait_hint)
                .field("exit_code", st.exit_code)
                .field("specific_exit_code", st.specific_exit_code)
                .field("install_running", alive && st.install_running != 0);
            // A dead process may have left its install flag set, so the install details are given
            // only while the process lives.
            if (alive && st.install_running)
                j.field("install_client", st.install_client).field("install_started", st.install_started);
        }
        j.field("accepting_clients", window).end_object().finish();
    } else if (!alive && window) {
        // Tested first because it covers both a missing file and a stale one; the branches below
        // would otherwise call a service with a live window "not running".
        std::printf("Kavel: RUNNING, accepting clients (no current status file %s: started by hand?)\n", path.c_str());
    } else if (!have) {
        std::printf("Kavel: not running (no status file %s)\n", path.c_str());
    } else if (!alive) {
        std::printf("Kavel: not running (last recorded %s, pid %d, exit code %u)\n", svc_state_name(st.state),
                    static_cast<int>(st.pid), st.exit_code);
    } else {
        std::printf("Kavel: %s, pid %d%s\n", state, static_cast<int>(st.pid),
                    window ? "" : " (not accepting clients yet)");
        if (st.checkpoint || st.wait_hint) std::printf("  checkpoint %u, wait hint %u ms\n", st.checkpoint, st.wait_hint);
        if (st.exit_code) std::printf("  exit code %u (%u)\n", st.exit_code, st.specific_exit_code);
        if (st.install_running) {
            const long long now = static_cast<long long>(std::time(nullptr));
            // A start time of 0, or one later than the current clock, gives 0 seconds rather than
            // a negative or huge number. Started at 1000 and now 1045 gives 45.
            const long long for_s = st.install_started && now >= st.install_started ? now - st.install_started : 0;
            std::printf("  installing a component for process %u (for %lld s); other commands are answered meanwhile\n",
                        st.install_client, for_s);
        }
    }
    // The exit status follows running, not the printed word, so a live service that is starting or
    // paused also yields DMI_EXIT_NO_SERVICE.
    return running ? 0 : DMI_EXIT_NO_SERVICE;
}

int run_components(const std::vector<std::string>& args) {
    DmiOptions opt;
    if (!dmi_parse_options("components", args, {"json"}, {"class"}, opt)) return DMI_EXIT_USAGE;
    if (!opt.positional.empty()) return dmi_fail("components", DMI_EXIT_USAGE, "takes no arguments besides --class");
    DmiSession s("components", ONLINE);
    if (int rc = s.open(); rc != 0) return rc;
    std::vector<Component> all;
    // value() gives null when --class is absent, which list_components() takes as no filter.
    if (int rc = list_components(s, opt.value("class"), all); rc != 0) return rc;
    if (opt.has("json")) {
        JsonWriter j;
        j.begin_array();
        for (const auto& c : all) {
            j.begin_object().field("id", c.id).field("name", c.name).field("instrumented", c.instrumented);
            j.key("groups").begin_array();
            for (const auto& [gid, cls] : c.groups) {
                j.begin_object().field("id", gid);
                j.key("class");
                if (cls.empty()) j.null(); else j.str(cls);
                j.end_object();
            }
            j.end_array().end_object();
        }
        j.end_array().finish();
        return 0;
    }
    // Reached for the table form only; the JSON form has already printed an empty array. An empty
    // list counts as success in both.
    if (all.empty()) {
        std::printf(opt.value("class") ? "no component matches the class filter\n" : "no components installed\n");
        return 0;
    }
    std::printf("%-6s %-40s %s\n", "ID", "NAME", "GROUPS");
    for (const auto& c : all)
        std::printf("%-6u %-40s %zu%s\n", c.id, c.name.c_str(), c.groups.size(), c.instrumented ? " (instrumented)" : "");
    return 0;
}

int run_groups(const std::vector<std::string>& args) {
    DmiOptions opt;
    if (!dmi_parse_options("groups", args, {"json"}, {}, opt)) return DMI_EXIT_USAGE;
    if (opt.positional.size() != 1) return dmi_fail("groups", DMI_EXIT_USAGE, "expects COMP (an id or a name)");
    DmiSession s("groups", ONLINE);
    if (int rc = s.open(); rc != 0) return rc;
    // Left unset on purpose of the flow: it is read only after resolve_component() has returned 0,
    // and each of its success paths assigns it.
    std::uint32_t comp;
    if (int rc = resolve_component(s, "groups", opt.positional[0], comp); rc != 0) return rc;
    std::vector<Group> all;
    if (int rc = list_groups(s, comp, all); rc != 0) return rc;
    if (opt.has("json")) {
        JsonWriter j;
        j.begin_array();
        for (const auto& g : all) {
            j.begin_object().field("id", g.id).field("name", g.name);
            j.key("class");
            if (g.cls.empty()) j.null(); else j.str(g.cls);
            j.key("keys").begin_array();
            for (const auto& [aid, type] : g.keys) j.begin_object().field("attribute", aid).field("type", type).end_object();
            j.end_array().end_object();
        }
        j.end_array().finish();
        return 0;
    }
    std::printf("%-6s %-32s %-36s %s\n", "ID", "NAME", "CLASS", "KEYS");
    for (const auto& g : all) {
        std::string keys;
        // Only the attribute ids go into the table, so keys on attributes 1 and 3 show as "1,3"
        // and a group without keys as "-"; the key types are in the JSON form.
        for (const auto& [aid, type] : g.keys) keys += (keys.empty() ? "" : ",") + std::to_string(aid);
        std::printf("%-6u %-32s %-36s %s\n", g.id, g.name.c_str(), g.cls.c_str(), keys.empty() ? "-" : keys.c_str());
    }
    return 0;
}

int run_attributes(const std::vector<std::string>& args) {
    DmiOptions opt;
    if (!dmi_parse_options("attributes", args, {"json"}, {}, opt)) return DMI_EXIT_USAGE;
    if (opt.positional.size() != 2) return dmi_fail("attributes", DMI_EXIT_USAGE, "expects COMP GROUP (ids or names)");
    DmiSession s("attributes", ONLINE);
    if (int rc = s.open(); rc != 0) return rc;
    std::uint32_t comp, grp;
    if (int rc = resolve_component(s, "attributes", opt.positional[0], comp); rc != 0) return rc;
    // Must follow the component lookup, because a group name is searched within that component's
    // groups.
    if (int rc = resolve_group(s, "attributes", comp, opt.positional[1], grp); rc != 0) return rc;
    std::vector<Attribute> all;
    if (int rc = list_attributes(s, comp, grp, all); rc != 0) return rc;
    if (opt.has("json")) {
        JsonWriter j;
        j.begin_array();
        for (const auto& a : all) {
            // The JSON carries the type both as a name and as type_code, so a type that
            // dmi_type_name() shows as "?" can still be told apart.
            j.begin_object().field("id", a.id).field("name", a.name).field("access", std::string_view(access_name(a.access)))
                .field("type", std::string_view(dmi_type_name(a.type))).field("type_code", a.type).field("size", a.size);
            j.key("enumeration").begin_array();
            for (const auto& [v, n] : a.enumeration) j.begin_object().field("value", static_cast<long long>(v)).field("name", n).end_object();
            j.end_array().end_object();
        }
        j.end_array().finish();
        return 0;
    }
    std::printf("%-6s %-32s %-12s %-14s %-6s %s\n", "ID", "NAME", "ACCESS", "TYPE", "SIZE", "ENUMERATION");
    for (const auto& a : all) {
        std::string e;
        // Builds one cell per attribute: values 1 and 2 named "on" and "off" give "1=on 2=off". An
        // attribute without an enumeration leaves the cell empty.
        for (const auto& [v, n] : a.enumeration) e += (e.empty() ? "" : " ") + std::to_string(v) + "=" + n;
        std::printf("%-6u %-32s %-12s %-14s %-6u %s\n", a.id, a.name.c_str(), access_name(a.access), dmi_type_name(a.type),
                    a.size, e.c_str());
    }
    return 0;
}

void print_text(bool json, const std::string& text) {
    if (json) {
        JsonWriter j;
        j.begin_object().field("text", text).end_object().finish();
        return;
    }
    // Written by length rather than as a format string, so percent signs and embedded zero bytes
    // come out unchanged.
    std::fwrite(text.data(), 1, text.size(), stdout);
    // A line end is added only if the text lacks one; an empty text therefore prints a blank line.
    if (text.empty() || text.back() != '\n') std::fputc('\n', stdout);
}

int run_describe(const std::vector<std::string>& args) {
    DmiOptions opt;
    if (!dmi_parse_options("describe", args, {"json"}, {}, opt)) return DMI_EXIT_USAGE;
    const auto& p = opt.positional;
    if (p.empty() || p.size() > 3) return dmi_fail("describe", DMI_EXIT_USAGE, "expects COMP [GROUP [ATTR]]");
    DmiSession s("describe", ONLINE);
    if (int rc = s.open(); rc != 0) return rc;
    // Levels not named on the command line stay 0 and are sent as 0 in the request.
    std::uint32_t comp = 0, grp = 0, attr = 0;
    if (int rc = resolve_component(s, "describe", p[0], comp); rc != 0) return rc;
    if (p.size() > 1)
        if (int rc = resolve_group(s, "describe", comp, p[1], grp); rc != 0) return rc;
    if (p.size() > 2)
        if (int rc = resolve_attribute(s, "describe", comp, grp, p[2], attr); rc != 0) return rc;
    // The number of words picks the command: "describe 3 2" asks for a group description, and
    // "describe 3 2 5" for that of attribute 5.
    const std::uint32_t code = p.size() == 1 ? CMD_LIST_COMPONENT_DESC
                               : p.size() == 2 ? CMD_LIST_GROUP_DESC
                                               : CMD_LIST_ATTRIBUTE_DESC;
    std::string what = "component " + std::to_string(comp);
    if (p.size() > 1) what += " group " + std::to_string(grp);
    if (p.size() > 2) what += " attribute " + std::to_string(attr);
    std::string text;
    // The list fills four consecutive words of the request, so "describe 3 2" sends 3, 2, 0, 0.
    if (int rc = read_text(s, code, {comp, grp, attr, 0}, what, text); rc != 0) return rc;
    print_text(opt.has("json"), text);
    return 0;
}

int run_pragma(const std::vector<std::string>& args) {
    DmiOptions opt;
    if (!dmi_parse_options("pragma", args, {"json"}, {}, opt)) return DMI_EXIT_USAGE;
    if (opt.positional.size() != 2) return dmi_fail("pragma", DMI_EXIT_USAGE, "expects COMP GROUP (ids or names)");
    DmiSession s("pragma", ONLINE);
    if (int rc = s.open(); rc != 0) return rc;
    std::uint32_t comp, grp;
    if (int rc = resolve_component(s, "pragma", opt.positional[0], comp); rc != 0) return rc;
    if (int rc = resolve_group(s, "pragma", comp, opt.positional[1], grp); rc != 0) return rc;
    std::string text;
    // Shares the piecewise reading with describe; just the command code and the ids differ.
    if (int rc = read_text(s, CMD_LIST_GROUP_PRAGMA, {comp, grp, 0},
                           "component " + std::to_string(comp) + " group " + std::to_string(grp), text);
        rc != 0)
        return rc;
    print_text(opt.has("json"), text);
    return 0;
}

// Nothing calls the run functions by name: these namespace-scope objects, built during static
// initialisation, are what ties each command word to its function, so a new command needs an entry
// here too.
DmiCommandRegistration r_status{{"status", "[--json]", "state of the service (Kavel) from its status file", run_status}};
DmiCommandRegistration r_components{
    {"components", "[--class FILTER] [--json]", "list installed components (online)", run_components}};
DmiCommandRegistration r_groups{{"groups", "COMP [--json]", "list the groups of a component (online)", run_groups}};
DmiCommandRegistration r_attributes{
    {"attributes", "COMP GROUP [--json]", "list the attributes of a group (online)", run_attributes}};
DmiCommandRegistration r_describe{
    {"describe", "COMP [GROUP [ATTR]] [--json]", "print a description text (online)", run_describe}};
DmiCommandRegistration r_pragma{{"pragma", "COMP GROUP [--json]", "print a group's pragma text (online)", run_pragma}};

}  // namespace
