/*
 * Builds the Windows Run-key command lines as argument vectors, renders an XDG desktop entry whose
 * Exec value is quoted in two layers, and installs or removes that entry under the user's
 * configuration directory. Installing creates the directory, writes the entry to a ".tmp" sibling,
 * flushes and closes it, then renames it over the final name. Any failure along that path unlinks
 * the temporary file, so a half-written entry never takes the real name.
 */
#include "platform/autostart.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/files.hpp"
#include "platform/paths.hpp"

namespace corvane::platform {
namespace {

std::string str(std::string_view s) { return std::string(s); }

// Characters that make an Exec argument need quotes.
bool reserved(char c) {
  constexpr std::string_view kReserved = " \t\n\"'\\><~|&;$*?#()`";
  return kReserved.find(c) != std::string_view::npos;
}

}  // namespace

std::vector<std::string> windowsAutoStartAddCommand(std::string_view exePath) {
  return {"reg",    "add", str(kWindowsRunKey), "/v", str(kWindowsRunValueName), "/t",
          "REG_SZ", "/d",  str(exePath),        "/f"};
}

std::vector<std::string> windowsAutoStartDeleteCommand() {
  return {"reg", "delete", str(kWindowsRunKey), "/v", str(kWindowsRunValueName), "/f"};
}

std::string desktopExecArgument(std::string_view arg) {
  // An empty argument is quoted so that it still stands as one argument, written as "".
  bool quote = arg.empty();
  for (char c : arg) quote = quote || reserved(c);
  // First the quoting rule of the Exec key...
  std::string unescaped;
  if (quote) unescaped += '"';
  for (char c : arg) {
    // Example: `a\b` needs quotes, so this layer gives `"a\\b"`. The second layer then doubles
    // each backslash, giving `"a\\\\b"`.
    if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) unescaped += '\\';
    // Percent is doubled whether or not the argument is quoted.
    if (c == '%') unescaped += '%';  // a literal percent sign, not a field code
    unescaped += c;
  }
  if (quote) unescaped += '"';
  // ...then the string escapes of the file format, which readers undo first.
  std::string out;
  // Example: "/opt/my app" holds a space, so it becomes "\"/opt/my app\"". With no backslash or
  // control characters, this loop copies it unchanged.
  for (char c : unescaped) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string autostartDesktopEntry(std::string_view exePath) {
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Corvane\n"
         "Comment=Bridge between the Corvane web app and attached iOS devices\n"
         "Exec=" +
         desktopExecArgument(exePath) +
         "\n"
         "Terminal=false\n"
         "NoDisplay=true\n"
         "X-GNOME-Autostart-enabled=true\n";
}

Result<std::string> autostartEntryPath() {
  auto config = userConfigDir();
  if (!config) return config.error();
  return *config + "/autostart/" + str(kAutostartEntryName);
}

Status installAutostartEntry(std::string_view exePath) {
  auto path = autostartEntryPath();
  if (!path) return path.error();
  if (Status s = makeDirs(parentDir(*path), 0755); !s) return s;

  std::string tmp = *path + ".tmp";
  auto fd = openForWrite(tmp, 0644);
  if (!fd) return fd.error();
  Status written = writeAll(fd->get(), autostartDesktopEntry(exePath), tmp);
  // The data is forced to disk before the rename, so the final name never points at content that
  // was not saved.
  if (written && ::fsync(fd->get()) != 0) written = sysError("fsync " + tmp, errno);
  // A close error is kept only when nothing failed earlier; the first error is the one returned.
  if (Status closed = closeChecked(*fd, tmp); written && !closed) written = closed;
  if (written && ::rename(tmp.c_str(), path->c_str()) != 0) written = sysError("rename " + tmp, errno);
  // Without a successful rename, an entry already at the final path is left as it was.
  if (!written) ::unlink(tmp.c_str());
  return written;
}

Status removeAutostartEntry() {
  auto path = autostartEntryPath();
  if (!path) return path.error();
  if (::unlink(path->c_str()) != 0) return sysError("unlink " + *path, errno);
  return {};
}

}  // namespace corvane::platform
