#include "kavel/core/sl_process.h"

service_state g_service;
sl_process_record* g_process = nullptr;
std::string g_dmi_path;

std::string sl_dmi_join(std::string_view rel) {
    if (g_dmi_path.empty()) return std::string(rel);
    std::string out = g_dmi_path;
    if (out.back() != '/') out += '/';
    out += rel;
    return out;
}
