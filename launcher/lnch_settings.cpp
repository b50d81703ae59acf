/*
 * Reads the launcher's string and dword settings and turns Windows commands and paths into ones
 * for this machine. An empty string value counts as not set, so the caller gets the fallback, the
 * command as given, or "". File names go through ResolveAnyCase, which corrects the letter case
 * one component at a time: HostPath hands it a path below a mapped drive, FileExists tests what it
 * returns. No value is kept between calls.
 */
#include "launcher/lnch_settings.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cctype>
#include <cstdlib>
#include <vector>

#include "launcher/lnch_spawn.h"
#include "platform/os_error.h"
#include "platform/registry.h"

namespace {

bool iequal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

bool exists(const std::string& p) {
    struct stat st{};
    // Follows symbolic links, so a dangling link counts as missing; a directory counts as
    // existing.
    return ::stat(p.c_str(), &st) == 0;
}

// The entry of `dir` named `name` in any letter case ("" when none).
std::string find_any_case(const std::string& dir, std::string_view name) {
    std::string found;
    // An absolute path starts its walk with an empty `dir`, hence "/". A directory that cannot be
    // opened gives the same "" as no match.
    if (DIR* d = ::opendir(dir.empty() ? "/" : dir.c_str())) {
        while (dirent* e = ::readdir(d))
            if (iequal(e->d_name, name)) {
                found = e->d_name;
                break;
            }
        ::closedir(d);
    }
    return found;
}

}  // namespace

std::string LauncherSetting(std::string_view name, std::string_view fallback) {
    std::string v;
    if (reg_get_string(LauncherKey, name, v) == OS_OK && !v.empty()) return v;
    return std::string(fallback);
}

unsigned LauncherNumber(std::string_view name, unsigned fallback) {
    std::uint32_t v = 0;
    if (reg_get_dword(LauncherKey, name, v) == OS_OK) return v;
    return fallback;
}

std::string HostCommand(std::string_view windows_command) {
    std::string v;
    // The whole command, arguments included, is the value name.
    if (reg_get_string(std::string(LauncherKey) + "\\Commands", windows_command, v) == OS_OK && !v.empty()) return v;
    return std::string(windows_command);
}

std::string RestartCommand() {
    if (const char* e = std::getenv("ZEL_RESTART_COMMAND"); e && *e) return e;
    return LauncherSetting("Restart", "systemctl reboot");
}

int ScaledMs(int ms) {
    unsigned pct = LauncherNumber("TimeScalePercent", 100);
    // Multiplies in 64 bits before dividing: 5000 ms at 50 percent gives 2500.
    return static_cast<int>(static_cast<long long>(ms) * pct / 100);
}

std::string ResolveAnyCase(const std::string& path) {
    if (path.empty() || exists(path)) return path;
    std::string out;
    std::size_t start = path[0] == '/' ? 1 : 0;
    // A relative path is walked from "." and loses the "./" at the end: "cd/setup" grows as ".",
    // "./CD", "./CD/SETUP" and returns "CD/SETUP".
    if (start == 0) out = ".";
    while (start < path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        std::string_view part(path.data() + start, end - start);
        // Doubled and trailing slashes give empty parts, which are dropped.
        if (!part.empty()) {
            std::string real = find_any_case(out, part);
            if (real.empty()) return path;
            out += "/" + real;
        }
        start = end + 1;
    }
    if (path[0] != '/') out.erase(0, 2);
    return out;
}

bool FileExists(const std::string& path) { return !path.empty() && exists(ResolveAnyCase(path)); }

std::string HostPath(std::string_view windows_path) {
    if (windows_path.size() < 2 || windows_path[1] != ':') return "";
    std::string root;
    if (reg_get_string(std::string(LauncherKey) + "\\Drives", windows_path.substr(0, 1), root) != OS_OK || root.empty())
        return "";
    std::string rest(windows_path.substr(2));
    for (char& c : rest)
        if (c == '\\') c = '/';
    while (root.size() > 1 && root.back() == '/') root.pop_back();
    // "D:setup" has no separator after the colon; with D mapped to /media/cdrom it becomes
    // /media/cdrom/setup.
    if (!rest.empty() && rest[0] != '/') rest.insert(0, "/");
    return ResolveAnyCase(root + rest);
}

std::string CommandProgram(std::string_view command_line) {
    std::vector<std::string> words;
    if (SplitCommandLine(command_line, words) != LNCH_SPLIT_OK) return "";
    // LNCH_SPLIT_OK guarantees at least one word.
    return words[0];
}
