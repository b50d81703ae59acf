/*
 * Converts values between DPI var-binds and the engine's, in both directions, and refuses what
 * does not fit. Incoming chains pass through dpi_chain_to_engine(), which calls
 * dpi_to_engine_value() for each element to choose the engine type and check the length. Outgoing
 * values are appended one at a time by engine_to_dpi_varbind(). Exceptions are not values and have
 * their own test and mapping.
 */
#include "agent/agent_value.h"

#include <cstring>
#include <string>

#include "agent/agent_oid.h"

namespace dpiagent {

bool dpi_is_exception(std::uint8_t t) {
    return t == DPI_TYPE_NO_SUCH_OBJECT || t == DPI_TYPE_NO_SUCH_INSTANCE ||
           t == DPI_TYPE_END_OF_MIB_VIEW;
}

// Call it only for types that dpi_is_exception() accepts: anything else also comes back as
// SNMP_ENDOFMIBVIEW.
int dpi_exception_tag(std::uint8_t t) {
    switch (t) {
    case DPI_TYPE_NO_SUCH_OBJECT: return SNMP_NOSUCHOBJECT;
    case DPI_TYPE_NO_SUCH_INSTANCE: return SNMP_NOSUCHINSTANCE;
    default: return SNMP_ENDOFMIBVIEW;
    }
}

namespace {

bool set_bytes(netsnmp_variable_list* var, u_char type, const dpi_varbind* vb) {
    // A zero-length value is stored from a non-null pointer so that the engine
    // keeps an empty string rather than nothing.
    static const u_char empty = 0;
    const u_char* p = vb->value_length ? vb->value : &empty;
    return snmp_set_var_typed_value(var, type, p, vb->value_length) == 0;
}

// The wire value must be exactly four bytes; it is widened to u_long, the engine's own form for
// these types.
bool set_u32(netsnmp_variable_list* var, u_char type, const dpi_varbind* vb) {
    if (vb->value_length != 4) return false;
    const u_long v = dpi_value_u32(vb);
    return snmp_set_var_typed_value(var, type, &v, sizeof v) == 0;
}

}  // namespace

bool dpi_to_engine_value(const dpi_varbind* vb, netsnmp_variable_list* var) {
    switch (vb->value_type) {
    case DPI_TYPE_OCTET_STRING:
    case DPI_TYPE_DISPLAY_STRING:
    case DPI_TYPE_BIT_STRING: return set_bytes(var, ASN_OCTET_STR, vb);
    case DPI_TYPE_OPAQUE: return set_bytes(var, ASN_OPAQUE, vb);
    case DPI_TYPE_NSAP_ADDRESS: return set_bytes(var, ASN_NSAP, vb);
    case DPI_TYPE_NULL: return snmp_set_var_typed_value(var, ASN_NULL, nullptr, 0) == 0;
    case DPI_TYPE_IP_ADDRESS:
    case DPI_TYPE_IP_ADDRESS_V1:
        return vb->value_length == 4 && set_bytes(var, ASN_IPADDRESS, vb);
    case DPI_TYPE_OBJECT_ID: {
        // The value is bounded by its length and may or may not carry a terminating null, so it is
        // copied first and cut at the first null found.
        std::string text(reinterpret_cast<const char*>(vb->value), vb->value_length);
        if (text.find('\0') != std::string::npos) text.resize(text.find('\0'));
        oid_vec v;
        if (!oid_from_text(text.c_str(), v)) return false;
        // The engine counts the length of an object identifier in bytes, not in arcs.
        return snmp_set_var_typed_value(var, ASN_OBJECT_ID, v.data(), v.size() * sizeof(oid)) == 0;
    }
    case DPI_TYPE_COUNTER64: {
        if (vb->value_length != 8) return false;
        const std::uint64_t v = dpi_value_counter64(vb);
        counter64 c{};
        // The engine keeps the halves apart: 0x100000002 becomes high 1 and low 2.
        c.high = static_cast<u_long>(v >> 32);
        c.low = static_cast<u_long>(v & 0xFFFFFFFFu);
        return snmp_set_var_typed_value(var, ASN_COUNTER64, &c, sizeof c) == 0;
    }
    case DPI_TYPE_INTEGER32: {
        if (vb->value_length != 4) return false;
        // The detour through a signed 32-bit type keeps the sign: 0xFFFFFFFF becomes -1, where a
        // direct conversion to a 64-bit long would give 4294967295.
        const long v = static_cast<std::int32_t>(dpi_value_u32(vb));
        return snmp_set_var_typed_value(var, ASN_INTEGER, &v, sizeof v) == 0;
    }
    case DPI_TYPE_COUNTER32: return set_u32(var, ASN_COUNTER, vb);
    case DPI_TYPE_GAUGE32: return set_u32(var, ASN_GAUGE, vb);
    case DPI_TYPE_TIME_TICKS: return set_u32(var, ASN_TIMETICKS, vb);
    case DPI_TYPE_UNSIGNED32: return set_u32(var, ASN_UNSIGNED, vb);
    default: return false;
    }
}

dpi_varbind* engine_to_dpi_varbind(dpi_varbind* chain, const char* group_id,
                                   const char* instance_id, const netsnmp_variable_list* var,
                                   int version) {
    const auto bytes = [&](int type) {
        return mkDPIset_packet(chain, group_id, instance_id, type,
                               static_cast<long>(var->val_len), var->val.string);
    };
    // Narrows the engine's long to the four bytes DPI carries; -1 goes out as 0xFFFFFFFF, which
    // dpi_to_engine_value() reads back as -1.
    const auto u32 = [&](int type) {
        if (!var->val.integer) return static_cast<dpi_varbind*>(nullptr);
        const std::uint32_t v = static_cast<std::uint32_t>(*var->val.integer);
        return mkDPIset_packet(chain, group_id, instance_id, type, 4, &v);
    };
    switch (var->type) {
    case ASN_OCTET_STR: return bytes(DPI_TYPE_OCTET_STRING);
    case ASN_OPAQUE: return bytes(DPI_TYPE_OPAQUE);
    case ASN_NSAP: return bytes(DPI_TYPE_NSAP_ADDRESS);
    case ASN_BIT_STR: return bytes(DPI_TYPE_BIT_STRING);
    case ASN_NULL: return mkDPIset_packet(chain, group_id, instance_id, DPI_TYPE_NULL, 0, nullptr);
    case ASN_IPADDRESS:
        if (var->val_len != 4) return nullptr;
        return bytes(version == 1 ? DPI_TYPE_IP_ADDRESS_V1 : DPI_TYPE_IP_ADDRESS);
    case ASN_OBJECT_ID: {
        // Less than one arc is refused. With 8-byte sub-identifiers, a val_len of 32 means four
        // arcs.
        if (!var->val.objid || var->val_len < sizeof(oid)) return nullptr;
        const std::string text = oid_to_text(var->val.objid, var->val_len / sizeof(oid));
        return mkDPIset_packet(chain, group_id, instance_id, DPI_TYPE_OBJECT_ID,
                               static_cast<long>(text.size()), text.data());
    }
    case ASN_COUNTER64: {
        if (!var->val.counter64) return nullptr;
        // High word first, each half cut to 32 bits because the engine's fields may be wider.
        const std::uint32_t w[2] = {static_cast<std::uint32_t>(var->val.counter64->high),
                                    static_cast<std::uint32_t>(var->val.counter64->low)};
        return mkDPIset_packet(chain, group_id, instance_id, DPI_TYPE_COUNTER64, 8, w);
    }
    case ASN_INTEGER: return u32(DPI_TYPE_INTEGER32);
    case ASN_COUNTER: return u32(DPI_TYPE_COUNTER32);
    case ASN_GAUGE: return u32(DPI_TYPE_GAUGE32);   // ASN_UNSIGNED has the same tag
    case ASN_TIMETICKS: return u32(DPI_TYPE_TIME_TICKS);
    default: return nullptr;
    }
}

// Keeps the order of the chain. A null result can mean an empty chain or one in which no element
// was usable; `dropped` tells the two apart.
netsnmp_variable_list* dpi_chain_to_engine(const dpi_varbind* chain, int& dropped) {
    netsnmp_variable_list* head = nullptr;
    netsnmp_variable_list* tail = nullptr;
    dropped = 0;
    for (const dpi_varbind* vb = chain; vb; vb = vb->next) {
        oid_vec name;
        if (!oid_from_text(vb->object_id, name) || dpi_is_exception(vb->value_type)) {
            ++dropped;
            continue;
        }
        // Zeroed memory matters: the setters and snmp_free_var() look at the pointers inside, and
        // next_variable must end the list.
        auto* var = static_cast<netsnmp_variable_list*>(calloc(1, sizeof(netsnmp_variable_list)));
        if (!var) {
            ++dropped;
            continue;
        }
        if (snmp_set_var_objid(var, name.data(), name.size()) != 0 || !dpi_to_engine_value(vb, var)) {
            // The element is not linked yet, so freeing it leaves the list built so far intact.
            snmp_free_var(var);
            ++dropped;
            continue;
        }
        (tail ? tail->next_variable : head) = var;
        tail = var;
    }
    return head;
}

}  // namespace dpiagent
