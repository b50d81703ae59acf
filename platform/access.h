// Users and groups as the system's user database knows them.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string_view>

// The id of group `name`, or nothing when the system has no such group.
std::optional<gid_t> os_group_id(std::string_view name);

// True when user `uid` belongs to group `gid`: as its primary group or as one
// of the supplementary groups a login of that user gets (getgrouplist). A uid
// that the user database does not know belongs to no group.
bool os_user_in_group(uid_t uid, gid_t gid);
