/*
 * Wraps one HTTP/2 stream in a reader and decodes a single XPC message from it.
 */
#include "rsd/xpc_stream.hpp"

namespace corvane::rsd {

Result<XpcMessage> xpcReadFromStream(h2Connection& h, std::uint32_t streamID) {
  streamReader r(h, streamID);
  return xpcDecode(r);
}

}  // namespace corvane::rsd
