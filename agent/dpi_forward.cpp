// Requests forwarded to subagents: the engine's handler for every DPI subtree,
// the requests in flight, their answers and time-outs, and subagent traps.
//
// One engine request becomes one DPI request (one var-bind per packet). The
// engine request is delegated until the answer or the time-out ends it:
//
//   GET      ── GET ──────────────────────────> value / exception / error
//   GETNEXT  ─┬ GET region start (inclusive) ─> value, else ─┐
//   GETBULK   └──────────────────────────────> GETNEXT cursor <─ answer before the
//                                               region: cursor = answer, again
//            answer in the region: value; past it, outside the subtree, not
//            increasing, endOfMibView or noSuchName: left to the next region
//   SET      RESERVE1 ─ SET (prepare); COMMIT ─ COMMIT; FREE ─ UNDO (answer
//            ignored); UNDO ─ UNDO. Only prepared var-binds get COMMIT or UNDO.
#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>
#include <net-snmp/agent/net-snmp-agent-includes.h>
#include <net-snmp/agent/bulk_to_next.h>

#include <cstdint>
#include <map>
#include <string>
#include <utility>

#include "agent/agent_value.h"
#include "agent/dpi_master.h"
#include "dpi/dpi_packet.h"

namespace dpiagent {

namespace {

// get_start and next are the two halves of one GETNEXT or GETBULK step. undo and free_undo send
// the same packet type, but free_undo is filed without a cache, so its answer reaches no engine
// request.
enum class op { get, get_start, next, set, commit, undo, free_undo, are_you_there };

const char* op_name(op k) {
    switch (k) {
    case op::get: case op::get_start: return "GET";
    case op::next: return "GETNEXT";
    case op::set: return "SET";
    case op::commit: return "COMMIT";
    case op::undo: case op::free_undo: return "UNDO";
    default: return "ARE_YOU_THERE";
    }
}

// One request in flight, owned by g_pending under its token. conn_id and packet_id together form
// its key in g_by_packet, so packet_id may change only where that map changes too (send_step). The
// connection is kept by id and looked up again at each use, because it may be doomed before the
// answer comes.
struct pending {
    op kind = op::get;
    int conn_id = 0;
    std::uint16_t packet_id = 0;
    netsnmp_delegated_cache* cache = nullptr;   // null: nobody waits for the answer
    unsigned alarm = 0;
    int timeout = 0;
    std::string group;          // subtree text
    oid_vec root;
    oid_vec cursor;             // GETNEXT: where the next step starts
    std::string community;
};

// What a SET var-bind keeps between the engine's passes.
struct set_state {
    // The connection that received the SET. COMMIT and UNDO go back to this one, even if another
    // registration has become the best by then.
    int conn_id = 0;
    // True once the SET was answered without error or timed out. The later passes skip a var-bind
    // where it is false.
    bool prepared = false;
    std::string group;
    oid_vec root;
    std::string community;
};
// The name under which RESERVE1 hangs the set_state on the request and state_of finds it again.
constexpr const char* SET_STATE = "dpiagent-set";

// Keyed by token rather than by address: an alarm carries the token, and a token whose entry has
// gone simply finds nothing.
std::map<unsigned, pending> g_pending;
std::map<std::pair<int, std::uint16_t>, unsigned> g_by_packet;
unsigned g_next_token = 1;
// Counts the entries that hold a cache. Probes and UNDOs sent for FREE are left out, so they do
// not hold up sync_engine.
std::size_t g_delegated = 0;

// The instance text of `name` under `root` ("" when they are equal).
std::string instance_of(const oid* name, std::size_t len, const oid_vec& root) {
    // Only the lengths are compared, so the caller must know that `name` lies under `root`. With
    // root 1.3.6 and name 1.3.6.1.0 the result is "1.0".
    return len > root.size() ? oid_to_text(name + root.size(), len - root.size()) : std::string();
}

// Turns an empty optional field into a null pointer. The result points into `s`, so callers keep
// the string in a named variable until the packet is made.
const char* opt(const std::string& s) { return s.empty() ? nullptr : s.c_str(); }

void on_alarm(unsigned int, void* arg);

// Sends `packet` for `p` and files it under its packet id.
bool send_step(pending& p, unsigned token, const unsigned char* packet) {
    // Checked before anything is changed: on false the maps and `p` are as they were, and the
    // caller decides how the request ends.
    dpi_connection* c = dpi_find_connection(p.conn_id);
    if (!packet || !c) return false;
    // A GETNEXT may send several packets under one token. Dropping the old id first means a
    // repeated answer to an earlier step no longer matches this request.
    g_by_packet.erase({p.conn_id, p.packet_id});
    p.packet_id = DPI_PACKET_ID(packet);   // made packets are version 2
    g_by_packet[{p.conn_id, p.packet_id}] = token;
    // True means handed over, not delivered. If sending dooms the connection, the entry stays
    // filed and dpi_fail_connection ends it later.
    dpi_send(*c, packet);
    return true;
}

// Files a new request in flight; false (nothing filed) when it cannot be sent.
bool start(pending p, const unsigned char* packet) {
    const unsigned token = g_next_token++;
    // Filed before sending because send_step records the packet id in the stored entry. From here
    // on `p` is moved from and `q` is the one to use.
    auto [it, fresh] = g_pending.emplace(token, std::move(p));
    pending& q = it->second;
    if (!send_step(q, token, packet)) {
        g_pending.erase(it);
        return false;
    }
    // The timer is set once per request, and later GETNEXT steps do not restart it. With a
    // time-out of 5 s, three steps share those 5 s.
    timeval tv{q.timeout, 0};
    q.alarm = snmp_alarm_register_hr(tv, 0, on_alarm,
                                     reinterpret_cast<void*>(static_cast<std::uintptr_t>(token)));
    // Counted after the send has succeeded; forget takes it back under the same test on `cache`,
    // so the two must stay in step.
    if (q.cache) ++g_delegated;
    return true;
}

// Forgets a request in flight (its alarm too unless that is what fired).
void forget(unsigned token, bool alarm_fired) {
    const auto it = g_pending.find(token);
    if (it == g_pending.end()) return;
    pending& p = it->second;
    // The alarm is registered without the repeat flag, so the library removes it by itself once it
    // has fired.
    if (!alarm_fired && p.alarm) snmp_alarm_unregister(p.alarm);
    g_by_packet.erase({p.conn_id, p.packet_id});
    if (p.cache) {
        // The engine request must be finished or failed before this point, since the callers reach
        // it through this cache.
        netsnmp_free_delegated_cache(p.cache);
        --g_delegated;
    }
    // References to the entry are dead after this, so callers make forget their last step.
    g_pending.erase(it);
}

// Ends the engine request: a GETBULK repetition moves on to the next slot.
void finish_request(netsnmp_delegated_cache* cache, netsnmp_request_info* r) {
    r->delegated = REQUEST_IS_NOT_DELEGATED;
    if (cache->reqinfo->mode == MODE_GETBULK) {
        // With a list a, b, c and an answer for b, the helper would otherwise advance c as well,
        // although c is still waiting. The link is put back afterwards.
        netsnmp_request_info* next = r->next;
        r->next = nullptr;   // the helper walks the list it is given
        netsnmp_bulk_to_next_fix_requests(r);
        r->next = next;
    }
}

// Also takes exceptions such as SNMP_NOSUCHOBJECT: net-snmp puts those into the var-bind as its
// type instead of failing the whole PDU.
void fail_request(netsnmp_delegated_cache* cache, netsnmp_request_info* r, int err) {
    netsnmp_set_request_error(cache->reqinfo, r, err);   // clears `delegated`
}

// The error for a write that got no usable answer. Kinds other than commit and undo, a timed-out
// SET among them, give genErr.
int failure_code(op kind) {
    return kind == op::commit ? SNMP_ERR_COMMITFAILED
           : kind == op::undo ? SNMP_ERR_UNDOFAILED
                              : SNMP_ERR_GENERR;
}

// The SNMP error of a subagent's refusal of a SET.
int set_error(int dpi_code) {
    // The three SNMPv1 codes become their closest SNMPv2 SET errors. Other codes from 1 to
    // inconsistentName (18) pass unchanged; a negative or larger one, such as DPI's own codes,
    // becomes genErr. Zero is success and is handled by the caller.
    switch (dpi_code) {
    case SNMP_ERR_NOSUCHNAME: return SNMP_ERR_NOCREATION;
    case SNMP_ERR_BADVALUE: return SNMP_ERR_WRONGVALUE;
    case SNMP_ERR_READONLY: return SNMP_ERR_NOTWRITABLE;
    default: return dpi_code >= 1 && dpi_code <= SNMP_ERR_INCONSISTENTNAME ? dpi_code : SNMP_ERR_GENERR;
    }
}

// Null when RESERVE1 attached nothing, for example because the name was refused there.
set_state* state_of(netsnmp_request_info* r) {
    return static_cast<set_state*>(netsnmp_request_get_list_data(r, SET_STATE));
}

// Called by net-snmp when it frees the request's data list, so a set_state lives as long as its
// request and nothing here deletes it.
void free_set_state(void* p) { delete static_cast<set_state*>(p); }

// Asks for what follows p.cursor. A cursor equal to the root gives no instance, which asks for the
// first object of the subtree.
const unsigned char* make_next(const pending& p) {
    const std::string inst = instance_of(p.cursor.data(), p.cursor.size(), p.root);
    return mkDPInext_packet(opt(p.community), p.group.c_str(), opt(inst));
}

// The name is passed in because a plain GET leaves p.cursor empty; get_start passes the cursor
// itself.
const unsigned char* make_get(const pending& p, const oid* name, std::size_t len) {
    const std::string inst = instance_of(name, len, p.root);
    return mkDPIget_packet(opt(p.community), p.group.c_str(), opt(inst));
}

// A SET, COMMIT or UNDO packet carrying the request's var-bind.
const unsigned char* make_write(int type, const set_state& s, const netsnmp_variable_list* var,
                                int version) {
    const std::string inst = instance_of(var->name, var->name_length, s.root);
    dpi_varbind* chain = engine_to_dpi_varbind(nullptr, s.group.c_str(), opt(inst), var, version);
    // The value could not be turned into a DPI var-bind. Callers treat the null like a packet that
    // could not be sent.
    if (!chain) return nullptr;
    return mkDPIrequest_packet(type, opt(s.community), chain);
}

// ---- Answers ----

enum class step { done, again };

// A GETNEXT step's answer. `again` when another packet went out for the request.
step on_next_answer(unsigned token, pending& p, netsnmp_delegated_cache* cache,
                    netsnmp_request_info* r, const dpi_response* resp) {
    // A RESPONSE without a body is read as a general error, so the code below needs no separate
    // case for it.
    const dpi_varbind* vb = resp ? resp->varbinds : nullptr;
    const int code = resp ? resp->error_code : DPI_ERR_GEN_ERR;
    // The GET of the start name succeeds only on a plain value with exactly that name. An error,
    // an exception or another name is no failure here: it means nothing sits on the start itself,
    // and the GETNEXT below looks behind it.
    if (p.kind == op::get_start) {
        oid_vec name;
        if (code == 0 && vb && !dpi_is_exception(vb->value_type) && oid_from_text(vb->object_id, name) &&
            name == p.cursor) {
            if (snmp_set_var_objid(r->requestvb, name.data(), name.size()) == 0 &&
                dpi_to_engine_value(vb, r->requestvb))
                return finish_request(cache, r), step::done;
        }
        // Changed before sending, so that the next answer for this token takes the GETNEXT branch.
        p.kind = op::next;
        if (send_step(p, token, make_next(p))) return step::again;
        return fail_request(cache, r, SNMP_ERR_GENERR), step::done;
    }
    // noSuchName is let through because it is how a subagent may say that its subtree has ended;
    // other errors fail the request.
    if (code != 0 && code != SNMP_ERR_NOSUCHNAME) return fail_request(cache, r, SNMP_ERR_GENERR), step::done;
    oid_vec name;
    if (code != 0 || !vb || dpi_is_exception(vb->value_type) || !oid_from_text(vb->object_id, name))
        return finish_request(cache, r), step::done;   // nothing more here
    // The cursor test keeps a walk from going round in circles: if the answer to a GETNEXT after
    // x.5 is x.5 or x.4, passing it on would make the manager ask for the same names again.
    if (!oid_inside(name.data(), name.size(), p.root) ||
        oid_compare(name.data(), name.size(), p.cursor.data(), p.cursor.size()) <= 0) {
        snmp_log(LOG_DEBUG, "DPI: GETNEXT answer %s after %s ignored\n", oid_to_text(name).c_str(),
                 oid_to_text(p.cursor).c_str());
        return finish_request(cache, r), step::done;
    }
    const netsnmp_subtree* region = r->subtree;
    if (region && oid_compare(name.data(), name.size(), region->start_a, region->start_len) < 0) {
        p.cursor = name;   // still before this region: ask again from there
        if (send_step(p, token, make_next(p))) return step::again;
        return fail_request(cache, r, SNMP_ERR_GENERR), step::done;
    }
    // range_end is exclusive. With an end of x.7, x.6.9 is returned, but x.7 and x.7.0 are not,
    // since another registration may own them.
    if (r->range_end && oid_compare(name.data(), name.size(), r->range_end, r->range_end_len) >= 0)
        return finish_request(cache, r), step::done;   // the next region answers
    // A GETNEXT answers with another name than it was asked for, so the name is set along with the
    // value.
    if (snmp_set_var_objid(r->requestvb, name.data(), name.size()) != 0 ||
        !dpi_to_engine_value(vb, r->requestvb))
        return fail_request(cache, r, SNMP_ERR_GENERR), step::done;
    return finish_request(cache, r), step::done;
}

void on_get_answer(netsnmp_delegated_cache* cache, netsnmp_request_info* r, const dpi_response* resp) {
    const dpi_varbind* vb = resp ? resp->varbinds : nullptr;
    const int code = resp ? resp->error_code : DPI_ERR_GEN_ERR;
    // Given as an exception on this var-bind, so the other var-binds of the same GET can still
    // return their values.
    if (code == SNMP_ERR_NOSUCHNAME) return fail_request(cache, r, SNMP_NOSUCHOBJECT);
    if (code == SNMP_ERR_TOOBIG) return fail_request(cache, r, SNMP_ERR_TOOBIG);
    if (code != 0 || !vb) return fail_request(cache, r, SNMP_ERR_GENERR);
    if (dpi_is_exception(vb->value_type)) {
        const int tag = dpi_exception_tag(vb->value_type);
        // endOfMibView has no meaning in the answer to a GET, so it is changed to noSuchInstance;
        // other exceptions keep their tag.
        return fail_request(cache, r, tag == SNMP_ENDOFMIBVIEW ? SNMP_NOSUCHINSTANCE : tag);
    }
    if (!dpi_to_engine_value(vb, r->requestvb)) return fail_request(cache, r, SNMP_ERR_GENERR);
    finish_request(cache, r);
}

void on_write_answer(op kind, netsnmp_delegated_cache* cache, netsnmp_request_info* r,
                     const dpi_response* resp) {
    const int code = resp ? resp->error_code : DPI_ERR_GEN_ERR;
    if (kind == op::set) {
        if (code != 0) return fail_request(cache, r, set_error(code));
        // Only now does the var-bind qualify for the later passes. A refused SET returned above
        // and keeps prepared false, so no COMMIT or UNDO follows for it.
        if (set_state* s = state_of(r)) s->prepared = true;
    } else {
        if (set_state* s = state_of(r)) s->prepared = false;
        if (code != 0) return fail_request(cache, r, failure_code(kind));
    }
    finish_request(cache, r);
}

void on_alarm(unsigned int, void* arg) {
    // The argument is the token itself, not a pointer, so an entry removed in the meantime is
    // harmless.
    const unsigned token = static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(arg));
    const auto it = g_pending.find(token);
    if (it == g_pending.end()) return;
    pending& p = it->second;
    dpi_connection* c = dpi_find_connection(p.conn_id);
    // An unanswered probe is the one time-out that closes the connection. dpi_doom just marks it;
    // its other requests are ended when dpi_master_settle calls dpi_fail_connection.
    if (p.kind == op::are_you_there) {
        if (c) {
            c->ayt_outstanding = false;
            dpi_doom(*c, "no answer to ARE_YOU_THERE");
        }
        return forget(token, true);
    }
    if (p.cache) {
        // Null when the engine has already dropped the request; then there is nobody to report to,
        // but the entry must still be forgotten.
        if (netsnmp_delegated_cache* cache = netsnmp_handler_check_cache(p.cache)) {
            netsnmp_request_info* r = cache->requests;
            // Marked so that the engine's clean-up pass sends an UNDO for this var-bind instead of
            // skipping it.
            if (p.kind == op::set)
                if (set_state* s = state_of(r)) s->prepared = true;   // it may have been applied
            fail_request(cache, r, failure_code(p.kind));
        }
    }
    if (c) {
        snmp_log(LOG_WARNING, "DPI: %s gave no answer to %s in %s within %d s\n",
                 c->subagent_id.c_str(), op_name(p.kind), p.group.c_str(), p.timeout);
        // A slow answer alone does not cost the subagent its connection; the probe decides. It
        // adds an entry to g_pending, which leaves `p` valid because std::map does not move its
        // elements.
        dpi_probe(*c);
    }
    forget(token, true);
}

}  // namespace

std::size_t dpi_delegated_count() { return g_delegated; }

// Called by the engine for one pass over a list of requests in this subtree. It sends one packet
// per request and returns at once; the results arrive later through dpi_on_response, on_alarm or
// dpi_fail_connection.
int dpi_handler(netsnmp_mib_handler* handler, netsnmp_handler_registration* reginfo,
                netsnmp_agent_request_info* reqinfo, netsnmp_request_info* requests) {
    const dpi_subtree* st = static_cast<const dpi_subtree*>(handler->myvoid);
    const dpi_registration* best = st ? st->best() : nullptr;
    // Null when there is no registration or its connection is doomed. The modes below then answer
    // without sending anything.
    dpi_connection* c = best ? dpi_find_connection(best->conn_id) : nullptr;
    std::string community;
    // The community goes along only if the registration asked for view selection. It is copied by
    // length, as it need not end in a zero byte.
    if (c && best->view_selection && reqinfo->asp && reqinfo->asp->pdu &&
        reqinfo->asp->pdu->community)
        community.assign(reinterpret_cast<const char*>(reqinfo->asp->pdu->community),
                         reqinfo->asp->pdu->community_len);

    for (netsnmp_request_info* r = requests; r; r = r->next) {
        if (r->processed) continue;
        netsnmp_variable_list* var = r->requestvb;
        pending p;
        if (c) {
            p.conn_id = c->id;
            p.timeout = dpi_timeout_of(*best);
            p.group = st->text;
            p.root = st->root;
            p.community = community;
        }
        // Creates the cache, marks the request delegated and files it; on failure both are undone,
        // so the caller can set an error. Moving `p` copies the raw cache pointer, which is why
        // p.cache can still be freed here.
        const auto delegate = [&](op kind, const unsigned char* packet) {
            p.kind = kind;
            p.cache = netsnmp_create_delegated_cache(handler, reginfo, reqinfo, r, nullptr);
            r->delegated = REQUEST_IS_DELEGATED;
            if (start(std::move(p), packet)) return true;
            netsnmp_free_delegated_cache(p.cache);
            r->delegated = REQUEST_IS_NOT_DELEGATED;
            return false;
        };
        switch (reqinfo->mode) {
        case MODE_GET:
            if (!c || !oid_inside(var->name, var->name_length, st->root)) {
                netsnmp_set_request_error(reqinfo, r, SNMP_NOSUCHOBJECT);
                break;
            }
            if (!delegate(op::get, make_get(p, var->name, var->name_length)))
                netsnmp_set_request_error(reqinfo, r, SNMP_ERR_GENERR);
            break;
        case MODE_GETNEXT:
        case MODE_GETBULK: {
            if (!c) break;   // nothing here: the next region answers
            // Other registrations can cut the subtree into several regions, and the engine asks
            // for one at a time. Without a region the whole subtree counts.
            const netsnmp_subtree* region = r->subtree;
            const oid* start_a = region ? region->start_a : st->root.data();
            const std::size_t start_len = region ? region->start_len : st->root.size();
            // If the region starts at x.5 and the manager asks after x.2, the search starts at
            // x.5, and x.5 itself is a valid answer. If it asks after x.6, the search starts
            // behind x.6.
            const bool before = oid_compare(var->name, var->name_length, start_a, start_len) < 0;
            const bool inclusive = before || r->inclusive;
            r->inclusive = 0;
            if (before) p.cursor.assign(start_a, start_a + start_len);
            else p.cursor.assign(var->name, var->name + var->name_length);
            // GETNEXT skips the name it is given, so an inclusive start needs a GET first. A
            // cursor equal to the root needs none: GETNEXT without an instance already covers what
            // lies below it.
            const bool get_first = inclusive && p.cursor.size() > p.root.size();
            const bool sent = get_first ? delegate(op::get_start, make_get(p, p.cursor.data(), p.cursor.size()))
                                        : delegate(op::next, make_next(p));
            if (!sent) netsnmp_set_request_error(reqinfo, r, SNMP_ERR_GENERR);
            break;
        }
        case MODE_SET_RESERVE1: {
            if (!c || !oid_inside(var->name, var->name_length, st->root)) {
                netsnmp_set_request_error(reqinfo, r, SNMP_ERR_NOTWRITABLE);
                break;
            }
            auto* s = new set_state{c->id, false, st->text, st->root, community};
            // Attached before the packet is made, so the request owns the state on the failure
            // paths below too.
            netsnmp_request_add_list_data(r, netsnmp_create_data_list(SET_STATE, s, free_set_state));
            const unsigned char* packet = make_write(DPI_SET, *s, var, c->version);
            if (!packet) {
                netsnmp_set_request_error(reqinfo, r, SNMP_ERR_WRONGTYPE);
                break;
            }
            if (!delegate(op::set, packet)) netsnmp_set_request_error(reqinfo, r, SNMP_ERR_GENERR);
            break;
        }
        case MODE_SET_COMMIT:
        case MODE_SET_UNDO:
        case MODE_SET_FREE: {
            set_state* s = state_of(r);
            // Nothing was prepared for this var-bind, so the subagent has nothing to commit or
            // undo.
            if (!s || !s->prepared) break;
            dpi_connection* owner = dpi_find_connection(s->conn_id);
            const bool commit = reqinfo->mode == MODE_SET_COMMIT;
            const op kind = commit ? op::commit : op::undo;
            if (!owner) {
                // FREE follows a SET that has already failed, so a lost connection is not reported
                // a second time.
                if (reqinfo->mode != MODE_SET_FREE) netsnmp_set_request_error(reqinfo, r, failure_code(kind));
                break;
            }
            // Looked up afresh for its time-out alone. The subagent may have unregistered since
            // RESERVE1, and then the default time-out applies.
            const dpi_registration* reg = nullptr;
            for (const auto& [key, sub] : dpi_subtrees())
                for (const dpi_registration& x : sub->regs)
                    if (x.conn_id == owner->id && key == s->group) reg = &x;
            p.conn_id = owner->id;
            p.timeout = reg ? dpi_timeout_of(*reg) : dpi_file().limits.default_timeout;
            p.group = s->group;
            p.root = s->root;
            const unsigned char* packet = make_write(commit ? DPI_COMMIT : DPI_UNDO, *s, var, owner->version);
            if (reqinfo->mode == MODE_SET_FREE) {
                // After a failed check: the prepared value is dropped; nobody waits.
                s->prepared = false;
                p.kind = op::free_undo;
                // Filed without a cache, so the engine does not wait. The alarm still runs, and a
                // missing answer leads to a probe of the subagent.
                start(std::move(p), packet);
                break;
            }
            if (!packet || !delegate(kind, packet)) netsnmp_set_request_error(reqinfo, r, failure_code(kind));
            break;
        }
        default:
            break;   // RESERVE2, ACTION: the subagent prepared in RESERVE1
        }
    }
    // Errors are set on the single requests; the handler as a whole reports success.
    return SNMP_ERR_NOERROR;
}

void dpi_on_response(dpi_connection& c, const dpi_packet* packet) {
    // The connection id is part of the key, so a subagent can answer only requests sent on its own
    // connection.
    const auto key = g_by_packet.find({c.id, packet->packet_id});
    if (key == g_by_packet.end()) {
        snmp_log(LOG_DEBUG, "DPI: %s: RESPONSE %u matches no request (late or unknown)\n",
                 c.subagent_id.c_str(), packet->packet_id);
        return;
    }
    // Copied because send_step and forget erase the map entry that `key` points to.
    const unsigned token = key->second;
    pending& p = g_pending.at(token);
    const dpi_response* resp = packet->data.response;
    if (p.kind == op::are_you_there) {
        c.ayt_outstanding = false;
        if (!resp || resp->error_code != 0) dpi_doom(c, "ARE_YOU_THERE answered with an error");
        return forget(token, false);
    }
    if (p.kind == op::free_undo || !p.cache) return forget(token, false);
    netsnmp_delegated_cache* cache = netsnmp_handler_check_cache(p.cache);
    if (!cache) return forget(token, false);   // the engine gave the request up
    netsnmp_request_info* r = cache->requests;
    switch (p.kind) {
    case op::get: on_get_answer(cache, r, resp); break;
    case op::get_start:
    case op::next:
        // The entry now waits under a new packet id with its alarm still running, so it must not
        // be forgotten.
        if (on_next_answer(token, p, cache, r, resp) == step::again) return;
        break;
    default: on_write_answer(p.kind, cache, r, resp); break;
    }
    forget(token, false);
}

void dpi_fail_connection(int conn_id) {
    // Collected first, because forget erases from g_pending while the requests are being ended.
    std::vector<unsigned> tokens;
    for (const auto& [token, p] : g_pending)
        if (p.conn_id == conn_id) tokens.push_back(token);
    for (unsigned token : tokens) {
        pending& p = g_pending.at(token);
        if (p.cache) {
            if (netsnmp_delegated_cache* cache = netsnmp_handler_check_cache(p.cache)) {
                netsnmp_request_info* r = cache->requests;
                // Finished without a value, so the engine looks in the next region and one lost
                // subagent does not break off a manager's walk.
                if (p.kind == op::next || p.kind == op::get_start) finish_request(cache, r);   // the walk goes on
                else fail_request(cache, r, failure_code(p.kind));
            }
        }
        forget(token, false);
    }
}

void dpi_probe(dpi_connection& c) {
    // One probe at a time: several requests timing out together lead to a single ARE_YOU_THERE.
    if (c.ayt_outstanding || c.doomed) return;
    pending p;
    p.kind = op::are_you_there;
    p.conn_id = c.id;
    // The longer of the two, so a subagent that announced a slow pace at OPEN is not given less
    // time here.
    p.timeout = std::max(dpi_file().limits.default_timeout, c.open_timeout);
    // Set only if the probe went out; otherwise the flag would block later probes with no answer
    // or alarm to clear it.
    if (start(std::move(p), mkDPIare_you_there_packet())) c.ayt_outstanding = true;
}

void dpi_on_trap(dpi_connection& c, const dpi_packet* p) {
    const dpi_trap* t = p->data.trap;
    // Generic trap numbers run from 0 to 6, where 6 means enterprise-specific; a trap outside that
    // range is dropped without a log line.
    if (!t || t->generic < 0 || t->generic > 6) return;
    // A trap without an enterprise is sent under the subagent's own identifier.
    const char* enterprise = t->enterprise_id ? t->enterprise_id : c.subagent_id.c_str();
    oid_vec ent;
    if (!oid_from_text(enterprise, ent)) {
        snmp_log(LOG_WARNING, "DPI: %s sent a TRAP with an unreadable enterprise\n", c.subagent_id.c_str());
        return;
    }
    int dropped = 0;
    netsnmp_variable_list* vars = dpi_chain_to_engine(t->varbinds, dropped);
    if (dropped)
        snmp_log(LOG_WARNING, "DPI: %s: %d var-binds of a TRAP had no SNMP form and were left out\n",
                 c.subagent_id.c_str(), dropped);
    // Var-binds without an SNMP form do not hold the trap back; it goes out with the rest. The
    // list still belongs to this function after the call and is freed below.
    netsnmp_send_traps(t->generic, t->specific, ent.data(), static_cast<int>(ent.size()), vars,
                       nullptr, 0);
    snmp_free_varbind(vars);
    snmp_log(LOG_INFO, "DPI: %s: trap %d/%d sent to the sinks\n", c.subagent_id.c_str(),
             t->generic, t->specific);
}

}  // namespace dpiagent
