// Who may change what the service holds.
//
// Every user who can reach the service's window may read (lists, descriptions,
// values, rows, indications). Changing commands (set, reserve, release,
// install, delete, registering a component interface) and the answers of a
// component interface are taken only from root, the service's own user and
// members of the admin group (registry value AdminGroup under the parameters
// key, "zel-dmi" by default); others get SL_NOT_PERMITTED and nothing happens.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

// Reads the admin group's name from the registry (once, at start-up).
void sl_access_load();
// The admin group's name in force.
const std::string& sl_admin_group();

// True for the command codes that change the database or the service's
// routing of values.
bool sl_is_changing_command(std::uint32_t code);

// True when a sender with kernel-checked `uid` may change. Group membership is
// looked up in the user database and kept a few seconds per uid.
bool sl_may_change(uid_t uid);
