// Joining an address and a port into the form dialers take.
#pragma once

#include <string>
#include <string_view>

namespace corvane {

// "host:port", with the host in square brackets when it contains a colon (an
// IPv6 address, with or without a "%zone"): "[fd00::1]:58783".
std::string joinHostPort(std::string_view host, int port);

}  // namespace corvane
