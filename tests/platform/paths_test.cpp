/*
 * Checks the platform path helpers: the OS and architecture names, the home and config directory
 * lookups from $HOME, $XDG_CONFIG_HOME and the password entry, the running executable's path, and
 * absolute-path normalization. Each environment-dependent case runs under its own EnvGuard, so the
 * variables are restored when the case ends.
 */
#include "platform/paths.hpp"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <filesystem>

#include "platform/test_env.hpp"

namespace corvane::platform {
namespace {

using corvane::testing::EnvGuard;

TEST(Paths, PlatformPair) {
  EXPECT_EQ(kPlatformOS, "linux");
#if defined(__x86_64__)
  EXPECT_EQ(kPlatformArch, "amd64");
#elif defined(__aarch64__)
  EXPECT_EQ(kPlatformArch, "arm64");
#endif
}

// A set HOME wins; an empty HOME is treated like an unset one, and both fall back to the password
// entry of the real user id.
TEST(Paths, HomeDirComesFromHomeElseThePasswordEntry) {
  EnvGuard env;
  env.set("HOME", "/home/somebody");
  auto home = userHomeDir();
  ASSERT_TRUE(home) << home.error().message();
  EXPECT_EQ(*home, "/home/somebody");

  passwd* pw = ::getpwuid(::getuid());
  ASSERT_NE(pw, nullptr);
  // The nullptr element selects unsetting; the casts give the initializer list a single element
  // type.
  for (const char* unsetForm : {static_cast<const char*>(""), static_cast<const char*>(nullptr)}) {
    SCOPED_TRACE(unsetForm ? "HOME empty" : "HOME unset");
    if (unsetForm)
      env.set("HOME", unsetForm);
    else
      env.unset("HOME");
    home = userHomeDir();
    ASSERT_TRUE(home) << home.error().message();
    EXPECT_EQ(*home, pw->pw_dir);
  }
}

// An XDG value counts only when absolute; otherwise the result is $HOME/.config, and an empty or
// missing HOME then gives the error.
TEST(Paths, ConfigDir) {
  struct Case {
    const char* name;
    const char* xdg;   // nullptr: unset
    const char* home;  // nullptr: unset
    std::string want;  // empty: the error
  } cases[] = {
      {"absolute XDG wins", "/x/conf", "/home/u", "/x/conf"},
      {"relative XDG is ignored", "conf", "/home/u", "/home/u/.config"},
      {"empty XDG", "", "/home/u", "/home/u/.config"},
      {"no XDG", nullptr, "/home/u", "/home/u/.config"},
      {"absolute XDG without HOME", "/x/conf", nullptr, "/x/conf"},
      {"neither", nullptr, nullptr, ""},
      {"relative XDG and empty HOME", "conf", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EnvGuard env;
    if (c.xdg)
      env.set("XDG_CONFIG_HOME", c.xdg);
    else
      env.unset("XDG_CONFIG_HOME");
    if (c.home)
      env.set("HOME", c.home);
    else
      env.unset("HOME");
    auto dir = userConfigDir();
    if (c.want.empty()) {
      ASSERT_FALSE(dir);
      EXPECT_EQ(dir.error().message(), "neither $XDG_CONFIG_HOME nor $HOME are defined");
    } else {
      ASSERT_TRUE(dir) << dir.error().message();
      EXPECT_EQ(*dir, c.want);
    }
  }
}

// The path must be absolute, name the test binary and refer to the same file as /proc/self/exe.
TEST(Paths, ExecutablePathIsThisProgram) {
  auto exe = executablePath();
  ASSERT_TRUE(exe) << exe.error().message();
  EXPECT_TRUE(exe->starts_with("/"));
  EXPECT_EQ(std::filesystem::path(*exe).filename(), "test_platform");
  EXPECT_TRUE(std::filesystem::equivalent(*exe, "/proc/self/exe"));
}

// Relative inputs are resolved against the current directory. Repeated slashes, ".", ".." and a
// trailing slash are removed, while the root stays "/" and blanks are kept.
TEST(Paths, AbsolutePath) {
  std::string cwd = std::filesystem::current_path().string();
  struct Case {
    std::string in, want;
  } cases[] = {
      {"/a//b/../c/./d/", "/a/c/d"},
      {"/", "/"},
      {"rel/x", cwd + "/rel/x"},
      {"./y", cwd + "/y"},
      {"/with blank/pelko-bridge", "/with blank/pelko-bridge"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto p = absolutePath(c.in);
    ASSERT_TRUE(p) << p.error().message();
    EXPECT_EQ(*p, c.want);
  }
}

}  // namespace
}  // namespace corvane::platform
