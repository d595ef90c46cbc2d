// Decodes request bodies from arbitrary bytes and reads the fields the endpoints read.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  auto req = corvane::JSONRequest::parse(body);
  // A rejected body must still carry a non-empty error message; an empty one aborts so the fuzzer
  // reports it.
  if (!req) {
    if (req.error().message().empty()) std::abort();
    return 0;
  }
  std::int64_t id = 0;
  std::string udid;
  bool flag = false;
  (void)req->readInt("deviceID", id);
  (void)req->readString("udid", udid);
  (void)req->readBool("flag", flag);
  // Whatever JSON value sits under bundleID, of any type, is encoded as a reply.
  if (const corvane::Json* j = req->find("bundleID")) (void)corvane::encodeJSONReply(*j);
  return 0;
}
