// Where the built programs and the shared test data are.
#pragma once

#include <string>

namespace corvane::testing {

std::string bridgePath();  // the built pelko-bridge
std::string sourceDir();   // the project's source tree
std::string sharedDir();   // ../shared beside the source tree (test data)

}  // namespace corvane::testing
