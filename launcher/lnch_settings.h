// The launcher's own settings, read from the registry file under
// HKEY_LOCAL_MACHINE\Software\ZEL\Launcher:
//
//   "AgentSetup", "AdminSetup",          command lines of the package's setup
//   "LocalFullSetup", "LocalTypicalSetup"   programs (default: under the
//                                          launcher's directory, see below)
//   "UserGuide"                            command that opens the user guide
//   "Restart"                              command that restarts the machine
//   "WaitTimeoutMs"  dword                 how long a script waits for a window
//   "TimeScalePercent" dword               scales the scripts' fixed pauses
//   [...\Launcher\Commands]                "<Windows command>"="<command to run>"
//   [...\Launcher\Drives]                  "D"="/media/cdrom": drive letters
//
// ZEL_RESTART_COMMAND in the environment overrides "Restart".
#pragma once

#include <string>
#include <string_view>

inline constexpr const char* LauncherKey = "HKEY_LOCAL_MACHINE\\Software\\ZEL\\Launcher";

// A string setting, or `fallback` when it is not set (or empty).
std::string LauncherSetting(std::string_view name, std::string_view fallback);
// A dword setting, or `fallback`.
unsigned LauncherNumber(std::string_view name, unsigned fallback);

// The command line that stands in for a Windows command ("control.exe ncpa.cpl"):
// its entry under Commands, else the command as it is.
std::string HostCommand(std::string_view windows_command);

// The restart command: $ZEL_RESTART_COMMAND, else "Restart", else "systemctl reboot".
std::string RestartCommand();

// `ms` scaled by TimeScalePercent.
int ScaledMs(int ms);

// The file a Windows path ("D:\\i386\\snmp.ex_") names on this machine, or ""
// when its drive is not mapped. Each component is looked up in any letter case
// (CD file systems and copies of them differ), so the result is the real name.
std::string HostPath(std::string_view windows_path);

// The path with its components looked up in any letter case; the path itself
// when some component does not exist.
std::string ResolveAnyCase(const std::string& path);

// True when the path (after ResolveAnyCase) names an existing file.
bool FileExists(const std::string& path);

// The program of a command line (its first word), "" when it does not split.
std::string CommandProgram(std::string_view command_line);
