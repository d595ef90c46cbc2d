/*
 * Joins a host and port for dialing, bracketing any host containing a colon.
 */
#include "core/hostport.hpp"

#include <fmt/format.h>

namespace corvane {

std::string joinHostPort(std::string_view host, int port) {
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

}  // namespace corvane
