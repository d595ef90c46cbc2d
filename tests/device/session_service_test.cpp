// A service started over an open lockdown session: the session's TLS settings
// serve the service's upgrade too, and are made from the pair record when the
// session stayed plain.
#include <gtest/gtest.h>

#include "device/lockdown.hpp"
#include "sim_fixture.hpp"

namespace corvane {
namespace {

using testing::countResources;
using testing::exampleDevice;
using testing::SimDevice;

constexpr std::string_view kProxy = "com.apple.mobile.installation_proxy";

class SessionService : public testing::SimTest {};

TEST_F(SessionService, ServiceUpgradeWithAndWithoutTheSessionsSettings) {
  struct Case {
    const char* name;
    bool sessionTLS, serviceTLS;
    std::string sessionVersion, serviceVersion;  // "" for plain
  };
  const Case cases[] = {
      {"both over TLS", true, true, "TLSv1.2", "TLSv1.2"},
      {"plain session, TLS service", false, true, "", "TLSv1.2"},
      {"TLS session, plain service", true, false, "TLSv1.2", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SimDevice d = exampleDevice(1, "u");
    d.sessionTLS = c.sessionTLS;
    d.serviceTLS = c.serviceTLS;
    startSim({d});
    auto before = countResources();
    {
      auto s = lockdownSession(1, "u");
      ASSERT_TRUE(s.has_value()) << s.error().message();
      EXPECT_EQ(s->tls != nullptr, c.sessionTLS);
      auto svc = startLockdownService(*s, 1, kProxy);
      ASSERT_TRUE(svc.has_value()) << svc.error().message();
      EXPECT_EQ(net::tlsVersionName(*s->client.conn), c.sessionVersion);
      EXPECT_EQ(net::tlsVersionName(**svc), c.serviceVersion);

      // Every handshake presented the pair record's host certificate.
      std::size_t handshakes = (c.sessionTLS ? 1u : 0u) + (c.serviceTLS ? 1u : 0u);
      ASSERT_TRUE(sim_->waitHandshakes(handshakes, std::chrono::seconds(3)));
      auto hs = sim_->handshakes();
      ASSERT_EQ(hs.size(), handshakes);
      for (const auto& h : hs) {
        EXPECT_EQ(h.version, "TLSv1.2") << h.service << ": " << h.error;
        EXPECT_EQ(h.clientSubject, "/CN=Corvane Simulated Host") << h.service;
      }
      // The service answers over the upgraded connection.
      plistServiceClient proxy(std::move(*svc));
      ASSERT_TRUE(proxy.send(Dict{{"Command", Value("Nothing")}}).has_value());
      auto reply = proxy.recv();
      ASSERT_TRUE(reply.has_value()) << reply.error().message();
      EXPECT_EQ(stringFromAny(Value(*reply).find("Error")), "UnknownCommand");
    }
    expectNothingLeft(before);
  }
}

TEST_F(SessionService, PlainSessionStillNeedsTheHostKeyForATLSService) {
  SimDevice d = exampleDevice(1, "u");
  d.sessionTLS = false;
  d.faults.pairRecordOmit = {"HostPrivateKey"};
  startSim({d});
  auto before = countResources();
  {
    auto s = lockdownSession(1, "u");
    ASSERT_TRUE(s.has_value()) << s.error().message();
    EXPECT_EQ(s->tls, nullptr);
    auto svc = startLockdownService(*s, 1, kProxy);
    ASSERT_FALSE(svc.has_value());
    EXPECT_EQ(svc.error().message(), "host private key: unexpected plist data type <nil>");
  }
  expectNothingLeft(before);
}

}  // namespace
}  // namespace corvane
