// Where the built programs and the shared test data are.
#pragma once

#include <string>

namespace corvane::testing {

inline std::string bridgePath() { return CORVANE_BRIDGE_PATH; }  // the built pelko-bridge
inline std::string sourceDir() { return CORVANE_SOURCE_DIR; }    // the project's source tree
inline std::string sharedDir() { return CORVANE_SHARED_DIR; }    // ../shared (test data)
inline std::string toolsDir() { return CORVANE_TOOLS_DIR; }      // built helper programs

}  // namespace corvane::testing
