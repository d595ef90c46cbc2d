// Start at log-on: an XDG autostart entry on this build, with the Windows Run-key command lines
// kept beside it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace corvane::platform {

// The current user's Run key and the value the bridge registers under it (Windows form).
inline constexpr std::string_view kWindowsRunKey = "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run";
inline constexpr std::string_view kWindowsRunValueName = "PelkoBridge";
// The autostart entry's file name under (configuration directory)/autostart.
inline constexpr std::string_view kAutostartEntryName = "corvane.desktop";

// The Windows registration: `reg add KEY /v PelkoBridge /t REG_SZ /d PATH /f`, with |exePath|
// passed unchanged as one argument (no quotes added). Pure.
std::vector<std::string> windowsAutoStartAddCommand(std::string_view exePath);
// The Windows removal: `reg delete KEY /v PelkoBridge /f`. Pure.
std::vector<std::string> windowsAutoStartDeleteCommand();

// |arg| as one argument of a desktop entry's Exec key: left as it is when it needs no quoting,
// else in double quotes with '"', '`', '$' and '\' escaped by a backslash; '%' is doubled; then
// the string escapes of the entry format apply ('\' as "\\", newline "\n", tab "\t", CR "\r").
// Pure.
std::string desktopExecArgument(std::string_view arg);

// The whole autostart entry (a "[Desktop Entry]" of type Application) that runs |exePath| with
// no arguments at log-on. Pure.
std::string autostartDesktopEntry(std::string_view exePath);

// (configuration directory)/autostart/corvane.desktop. Fails with userConfigDir's error.
Result<std::string> autostartEntryPath();

// Writes the autostart entry for |exePath| (an absolute path), replacing an existing one
// silently: the directory is created (0755) when missing, and the file (0644) is written under a
// temporary name and renamed into place. Errors name the failing call and path.
Status installAutostartEntry(std::string_view exePath);

// Removes the autostart entry. A missing entry is an error ("unlink PATH: No such file or
// directory", ErrorKind::notFound), as removing a registration that is not there fails.
Status removeAutostartEntry();

}  // namespace corvane::platform
