// The values the system leaves to its builder, in one record passed down from main
// so that tests can pass their own.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace corvane {

struct Settings {
  std::vector<std::string> allowedOrigins{"https://corvane.app", "https://www.corvane.app",
                                          "https://beta.corvane.app"};
  std::string ddiRepository = "doronz88/DeveloperDiskImage";
  std::string githubAPIBase = "https://api.github.com";
  std::string githubRawBase = "https://raw.githubusercontent.com";
  std::string tssServerBase = "https://gs.apple.com";
  std::string listenHost = "127.0.0.1";
  std::uint16_t listenPort = 51925;
};

}  // namespace corvane
