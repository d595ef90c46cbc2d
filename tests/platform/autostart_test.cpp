/*
 * Checks the start-at-login support: the reg command lines that add and delete the Windows Run
 * value, the quoting of an executable path into a desktop entry's Exec line, and the entry text
 * itself. It then installs and removes a real entry under a temporary $XDG_CONFIG_HOME. Those
 * checks cover file and directory permissions, that a second install replaces the first without
 * leftovers, and that removing twice reports not-found. readExec decodes each written Exec value,
 * so every quoting case is checked by round trip as well as by its exact text.
 */
#include "platform/autostart.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "platform/test_env.hpp"

namespace corvane::platform {
namespace {

using corvane::testing::EnvGuard;
using corvane::testing::TempDir;

// Reads an Exec value back as a desktop-entry reader does: string escapes first, then the
// quoting of one argument, then "%%". Returns the arguments.
std::vector<std::string> readExec(std::string_view value) {
  // First pass: a backslash before s, n, t or r becomes a space, newline, tab or carriage return.
  // Before any other character the backslash is dropped and the character kept, so a doubled
  // backslash yields one. A lone trailing backslash is kept as it is.
  std::string s;
  for (size_t i = 0; i < value.size(); ++i) {
    if (value[i] == '\\' && i + 1 < value.size()) {
      char c = value[++i];
      s += c == 's' ? ' ' : c == 'n' ? '\n' : c == 't' ? '\t' : c == 'r' ? '\r' : c;
    } else {
      s += value[i];
    }
  }
  // Second pass splits on spaces; runs of blanks produce no empty argument because blanks are
  // skipped before each argument starts.
  std::vector<std::string> args;
  size_t i = 0;
  while (i < s.size()) {
    if (s[i] == ' ') {
      ++i;
      continue;
    }
    std::string arg;
    // Inside double quotes a backslash makes the next character literal, so an escaped quote stays
    // in the argument; the quoted form ends at the first unescaped quote or at the end of the
    // string.
    if (s[i] == '"') {
      for (++i; i < s.size() && s[i] != '"'; ++i) {
        if (s[i] == '\\' && i + 1 < s.size()) ++i;
        arg += s[i];
      }
      ++i;  // the closing quote
    } else {
      // Unquoted arguments end at the next space; quote characters inside them are kept as
      // ordinary characters.
      for (; i < s.size() && s[i] != ' '; ++i) arg += s[i];
    }
    // Third pass turns each "%%" into one '%': the first is kept and the second skipped, so
    // "/100%%/x" reads back as "/100%/x".
    std::string out;
    for (size_t k = 0; k < arg.size(); ++k) {
      out += arg[k];
      if (arg[k] == '%' && k + 1 < arg.size() && arg[k + 1] == '%') ++k;
    }
    args.push_back(out);
  }
  return args;
}

TEST(AutoStart, WindowsRunKeyCommandLines) {
  EXPECT_EQ(windowsAutoStartAddCommand("C:\\Program Files\\Corvane\\pelko-bridge.exe"),
            (std::vector<std::string>{"reg", "add", "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run",
                                      "/v", "PelkoBridge", "/t", "REG_SZ", "/d",
                                      "C:\\Program Files\\Corvane\\pelko-bridge.exe", "/f"}));
  EXPECT_EQ(
      windowsAutoStartDeleteCommand(),
      (std::vector<std::string>{"reg", "delete", "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run",
                                "/v", "PelkoBridge", "/f"}));
}

TEST(AutoStart, ExecArgumentQuotingSurvivesAReader) {
  struct Case {
    std::string path, written;
  } cases[] = {
      {"/usr/bin/pelko-bridge", "/usr/bin/pelko-bridge"},
      {"/opt/My Apps/pelko-bridge", "\"/opt/My Apps/pelko-bridge\""},
      {"/a$b`c\"d\\e/x", "\"/a\\\\$b\\\\`c\\\\\"d\\\\\\\\e/x\""},
      {"/100%/x", "/100%%/x"},
      {"/it's (mine)/x", "\"/it's (mine)/x\""},
      {"/tab\there/new\nline", "\"/tab\\there/new\\nline\""},
      {"/~user/#1;&|<>*?", "\"/~user/#1;&|<>*?\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    std::string written = desktopExecArgument(c.path);
    EXPECT_EQ(written, c.written);
    EXPECT_EQ(readExec(written), std::vector<std::string>{c.path});
  }
}

// Only the start of the entry and two of its lines are checked; the Exec line must end right after
// the quoted path, so no arguments follow it.
TEST(AutoStart, EntryRunsTheExecutableWithoutArguments) {
  std::string entry = autostartDesktopEntry("/opt/My Apps/pelko-bridge");
  EXPECT_TRUE(entry.starts_with("[Desktop Entry]\nType=Application\n")) << entry;
  EXPECT_NE(entry.find("\nExec=\"/opt/My Apps/pelko-bridge\"\n"), std::string::npos) << entry;
  EXPECT_NE(entry.find("\nName=Corvane\n"), std::string::npos) << entry;
}

// Reads a whole file into a string; a file that cannot be opened gives an empty string.
std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The entry path is derived from $XDG_CONFIG_HOME as <dir>/autostart/corvane.desktop. Installing
// twice checks that the second install overwrites the first rather than failing or appending.
TEST(AutoStart, InstallReplacesAndUninstallRemovesOnce) {
  TempDir config;
  EnvGuard env;
  env.set("XDG_CONFIG_HOME", config.path());
  std::string entry = config / "autostart/corvane.desktop";
  auto path = autostartEntryPath();
  ASSERT_TRUE(path);
  EXPECT_EQ(*path, entry);

  ASSERT_TRUE(installAutostartEntry("/old/pelko-bridge"));
  Status s = installAutostartEntry("/path with blanks/pelko-bridge");
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(readFile(entry), autostartDesktopEntry("/path with blanks/pelko-bridge"));
  // The entry file must have mode 0644 exactly, independent of the umask.
  struct stat st {};
  ASSERT_EQ(::stat(entry.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  ASSERT_EQ(::stat((config / "autostart").c_str(), &st), 0);
  // The directory's expected mode is 0755 masked by the process umask. The lambda reads the umask
  // by setting it to 0 and putting the old value back, since umask is only readable by changing
  // it. With umask 022 the result is 0755; with 077 it is 0700.
  EXPECT_EQ(
      st.st_mode & 0777, 0755u & ~[] {
        mode_t m = ::umask(0);
        ::umask(m);
        return m;
      }());
  // Exactly one entry in the autostart directory means no temporary file from writing the entry
  // remains beside it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(config / "autostart"), {}), 1)
      << "a temporary file was left behind";

  s = removeAutostartEntry();
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_FALSE(std::filesystem::exists(entry));

  // A second removal must fail with the unlink errno text and the notFound kind rather than
  // succeed.
  s = removeAutostartEntry();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "unlink " + entry + ": No such file or directory");
  EXPECT_EQ(s.error().kind(), ErrorKind::notFound);
}

// With neither variable set, install and remove both fail with the same message userConfigDir
// gives.
TEST(AutoStart, UnknownConfigDirectoryFails) {
  EnvGuard env;
  env.unset("XDG_CONFIG_HOME");
  env.unset("HOME");
  Status s = installAutostartEntry("/x/pelko-bridge");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "neither $XDG_CONFIG_HOME nor $HOME are defined");
  s = removeAutostartEntry();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "neither $XDG_CONFIG_HOME nor $HOME are defined");
}

}  // namespace
}  // namespace corvane::platform
