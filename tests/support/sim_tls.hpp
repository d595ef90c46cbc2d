// The simulated device's side of a TLS upgrade: the device certificate, a
// required client certificate that must lead to the pair record's root, and a
// record of what each handshake negotiated.
#pragma once

#include <memory>
#include <string>

#include "device_sim.hpp"
#include "net/tls.hpp"

namespace corvane::testing {

class SimTLSServer {
 public:
  // |only13|: the device speaks TLS 1.3 only; otherwise TLS 1.2 and 1.3.
  static Result<std::unique_ptr<SimTLSServer>> make(const std::string& certPem, const std::string& keyPem,
                                                    const std::string& clientRootPem, bool only13);
  // Runs the server handshake over |raw| (10-second limit) and fills |record|.
  Result<net::ConnPtr> accept(net::ConnPtr raw, RecordedHandshake& record);

 private:
  std::shared_ptr<net::TLSContext> ctx_;
};

}  // namespace corvane::testing
