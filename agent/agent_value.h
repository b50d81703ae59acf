// Values between DPI var-binds and the engine's var-binds.
//
//   DPI type                      engine type
//   OCTET_STRING, DISPLAY_STRING  ASN_OCTET_STR       (SETs go out as OCTET_STRING)
//   BIT_STRING                    ASN_OCTET_STR       (BITS travel as octets in SNMPv2)
//   OBJECT_ID (text)              ASN_OBJECT_ID
//   NULL                          ASN_NULL
//   IP_ADDRESS, IP_ADDRESS_V1     ASN_IPADDRESS
//   NSAP_ADDRESS                  ASN_NSAP
//   OPAQUE                        ASN_OPAQUE
//   COUNTER64                     ASN_COUNTER64
//   INTEGER32                     ASN_INTEGER
//   COUNTER32 / GAUGE32 / TIME_TICKS / UNSIGNED32
//                                 ASN_COUNTER / ASN_GAUGE / ASN_TIMETICKS / ASN_UNSIGNED
//   NO_SUCH_OBJECT, NO_SUCH_INSTANCE, END_OF_MIB_VIEW: the exceptions
#pragma once

#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>

#include "dpi/dpi_packet.h"

namespace dpiagent {

// True for the three exception types.
bool dpi_is_exception(std::uint8_t value_type);
// The engine's exception tag of an exception type (SNMP_NOSUCHOBJECT, ...).
int dpi_exception_tag(std::uint8_t value_type);

// Stores `vb`'s value in `var` (name untouched). False when the value has no
// engine form (an object identifier that is no valid text, an exception).
bool dpi_to_engine_value(const dpi_varbind* vb, netsnmp_variable_list* var);

// Appends `var`'s value to `chain` as a var-bind of `group_id` + `instance_id`.
// Returns the head, or nullptr (chain unchanged) when the type has no DPI form.
// `version` 1 peers get the version-1 code of an IP address.
dpi_varbind* engine_to_dpi_varbind(dpi_varbind* chain, const char* group_id,
                                   const char* instance_id, const netsnmp_variable_list* var,
                                   int version);

// Builds the engine's var-bind list of a DPI chain (names from object_id).
// Var-binds whose name or value has no engine form are left out and counted in
// `dropped`. The caller frees the list (snmp_free_varbind).
netsnmp_variable_list* dpi_chain_to_engine(const dpi_varbind* chain, int& dropped);

}  // namespace dpiagent
