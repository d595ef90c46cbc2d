/*
 * Each function returns, as a string, a path fixed at build time through a compile definition.
 */
#include "support/test_paths.hpp"

#include <cstdlib>

namespace corvane::testing {

std::string bridgePath() { return CORVANE_BRIDGE_PATH; }
std::string sourceDir() { return CORVANE_SOURCE_DIR; }
std::string sharedDir() { return CORVANE_SHARED_DIR; }

}  // namespace corvane::testing
