// The user's directories, the running executable and the build's platform pair.
#pragma once

#include <string>
#include <string_view>

#include "core/result.hpp"

namespace corvane::platform {

// Operating-system name of this build, as the version and status texts show it.
inline constexpr std::string_view kPlatformOS = "linux";

// Processor-architecture name of this build target, in the usual lower-case spelling.
inline constexpr std::string_view kPlatformArch =
#if defined(__x86_64__)
    "amd64";
#elif defined(__aarch64__)
    "arm64";
#elif defined(__i386__)
    "386";
#elif defined(__arm__)
    "arm";
#elif defined(__riscv) && __riscv_xlen == 64
    "riscv64";
#elif defined(__powerpc64__) && defined(__LITTLE_ENDIAN__)
    "ppc64le";
#elif defined(__powerpc64__)
    "ppc64";
#elif defined(__s390x__)
    "s390x";
#elif defined(__loongarch64)
    "loong64";
#elif defined(__mips__) && defined(__LP64__)
    "mips64";
#else
    "unknown";
#endif

// The current user's home directory: $HOME when it is set and not empty, else the home
// field of the user's password entry. Fails with "$HOME is not defined" when neither gives one.
Result<std::string> userHomeDir();

// The current user's configuration directory: $XDG_CONFIG_HOME when it holds an absolute path
// (a relative one is ignored, as the XDG base-directory rules ask), else $HOME/.config. Fails with
// "neither $XDG_CONFIG_HOME nor $HOME are defined" when neither is usable.
Result<std::string> userConfigDir();

// The absolute path of the running executable, read from /proc/self/exe. Fails with the
// readlink error ("readlink /proc/self/exe: ...").
Result<std::string> executablePath();

// |path| made absolute against the current working directory (an absolute path is returned
// lexically cleaned: repeated slashes, "." and ".." removed). Fails when the working directory
// cannot be read ("getcwd: ...").
Result<std::string> absolutePath(std::string_view path);

}  // namespace corvane::platform
