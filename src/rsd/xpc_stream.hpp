// Reading XPC messages from one stream of an HTTP/2 connection.
#pragma once

#include <cstdint>

#include "rsd/h2_connection.hpp"
#include "rsd/xpc.hpp"

namespace corvane::rsd {

// Decodes one message from stream |streamID| of |h|. A message may span several DATA
// frames or share one with the next message. Stream errors ("received GOAWAY", "received
// RST_STREAM on stream %d") come back wrapped inside xpcDecode's texts.
Result<XpcMessage> xpcReadFromStream(h2Connection& h, std::uint32_t streamID);

}  // namespace corvane::rsd
