// The setup-trust command: make the localhost certificate if needed and have the user's trust store accept
// it.
#pragma once

#include "core/result.hpp"

namespace corvane::server {

// Generates the localhost certificate pair when it is not both there (an error is returned as
// "failed to generate cert: %w"), then returns the result of putting the certificate into the
// user's trust store as it is ("windows trust failed: %w: %s" when the add step fails). Prints
// nothing on success beyond the trust store's install message.
Status runSetupTrust();

}  // namespace corvane::server
