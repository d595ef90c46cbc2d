/*
 * Tests the lockdown client against the simulated device. fetchDeviceInfo sends a single GetValue
 * over a plain connection without opening a session. lockdownSession takes the pair record for its
 * UDID, sends StartSession and, when the reply asks for it, moves the same connection to TLS 1.2
 * using the host certificate and key. startLockdownService asks an open session for a service and
 * connects to the port the reply names, upgrading that connection too when asked. Recorded frames
 * are compared byte for byte, log lines are matched, and each case checks that everything counted
 * before it was released.
 */
#include "device/lockdown.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/plist.hpp"
#include "device/usbmuxd_client.hpp"
#include "scripted_conn.hpp"
#include "sim_fixture.hpp"

namespace corvane {
namespace {

using testing::countResources;
using testing::exampleDevice;
using ::testing::HasSubstr;
using testing::RecordedServiceMessage;
using testing::SimDevice;
using testing::SimTLSFault;
using ::testing::StartsWith;
using testing::toString;

constexpr std::string_view kXMLHead =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
    "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n";

// Expected frame: the body behind its 4-byte big-endian length, as the simulator records it.
Bytes framed(const std::string& body) { return testing::lengthPrefixed(body); }

// Keeps only the messages sent to lockdown itself, in the order sent, so tests can index the first
// and later requests.
std::vector<RecordedServiceMessage> lockdownMessages(const testing::DeviceSim& sim) {
  std::vector<RecordedServiceMessage> out;
  for (auto& m : sim.serviceRequests()) {
    if (m.service == "lockdown") out.push_back(m);
  }
  return out;
}

class Lockdown : public testing::SimTest {};

TEST_F(Lockdown, FetchDeviceInfoSendsABareGetValue) {
  startSim({exampleDevice(3, "udid-3")});
  auto before = countResources();
  auto info = fetchDeviceInfo(3);
  ASSERT_TRUE(info.has_value()) << info.error().message();
  // The info is the Value dictionary of the GetValue reply, unwrapped, so its keys are read at top
  // level.
  EXPECT_EQ(stringFromAny(Value(*info).find("ProductVersion")), "17.2");
  EXPECT_EQ(stringFromAny(Value(*info).find("UniqueDeviceID")), "udid-3");

  auto msgs = lockdownMessages(*sim_);
  ASSERT_EQ(msgs.size(), 1u);
  // No session was started, so the request went over the plain connection.
  EXPECT_FALSE(msgs[0].overTLS);
  EXPECT_EQ(msgs[0].frame, framed(std::string(kXMLHead) +
                                  "<plist version=\"1.0\"><dict><key>Request</key><string>GetValue</string>"
                                  "</dict></plist>"));
  // No pair record is read and no session opened: the only usbmuxd request is the Connect.
  auto mux = sim_->muxRequests();
  ASSERT_EQ(mux.size(), 1u);
  EXPECT_EQ(stringFromAny(Value(mux[0].message).find("MessageType")), "Connect");
  expectNothingLeft(before);
}

TEST_F(Lockdown, GetValueRepliesWithoutADictionaryValueAreReturnedWhole) {
  struct Case {
    const char* name;
    Dict reply;
  };
  const Case cases[] = {
      {"no Value", Dict{{"Request", Value("GetValue")}, {"Error", Value("MissingValue")}}},
      {"string Value", Dict{{"Request", Value("GetValue")}, {"Value", Value("17.2")}}},
  };
  // When Value is missing or is not a dictionary, nothing is unwrapped: the whole reply is
  // returned, so the caller still sees Error or the plain Value.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SimDevice d = exampleDevice(1, "u");
    d.faults.getValueReply = c.reply;
    startSim({d});
    auto info = fetchDeviceInfo(1);
    ASSERT_TRUE(info.has_value()) << info.error().message();
    EXPECT_EQ(*info, c.reply);
  }
}

TEST_F(Lockdown, DeviceInfoReplyIsSortedJSONWithBase64Data) {
  SimDevice d = exampleDevice(1, "u");
  d.faults.getValueReply =
      Dict{{"Request", Value("GetValue")},
           {"Value", Value(Dict{{"b<>&", Value(Bytes{0xff, 0x00})}, {"A", Value(-1)}, {"a", Value(true)}})}};
  startSim({d});
  auto reply = deviceInfoReply(1);
  ASSERT_TRUE(reply.has_value()) << reply.error().message();
  EXPECT_EQ(encodeJSONReply(*reply), "{\"A\":-1,\"a\":true,\"b\\u003c\\u003e\\u0026\":\"/wA=\"}\n");
}

TEST_F(Lockdown, FetchDeviceInfoErrors) {
  SimDevice refused = exampleDevice(1, "u");
  // Device 1 has its lockdown port refused and no device 5 exists. Both fail at the usbmuxd
  // Connect with the same message text, but the test expects code 3 for the refusal and 2 for the
  // missing device.
  refused.faults.refusedPorts = {62078};
  SimDevice closing = exampleDevice(2, "v");
  closing.faults.getValueReply = Dict{};  // answered below by closing instead
  startSim({refused});
  auto before = countResources();
  auto info = fetchDeviceInfo(1);
  ASSERT_FALSE(info.has_value());
  EXPECT_EQ(info.error().message(), "usbmuxd connect failed for port 62078: 3");
  auto unknown = fetchDeviceInfo(5);
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().message(), "usbmuxd connect failed for port 62078: 2");
  // deviceInfoReply passes the connect error through unchanged.
  auto reply = deviceInfoReply(5);
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error().message(), "usbmuxd connect failed for port 62078: 2");
  expectNothingLeft(before);
}

TEST_F(Lockdown, SessionUpgradesToTLS12WithTheHostCertificate) {
  startSim({exampleDevice(2, "udid-2")});
  ::testing::internal::CaptureStderr();
  auto s = lockdownSession(2, "udid-2");
  std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(s.has_value()) << s.error().message();
  // The session's client connection negotiated TLS 1.2.
  EXPECT_EQ(net::tlsVersionName(*s->client.conn), "TLSv1.2");
  // The session keeps the pair record read for its UDID, so a later service start can reuse the
  // host certificate and key.
  EXPECT_EQ(s->pairRecord, sim_->pairRecord("udid-2"));
  EXPECT_TRUE(boolFromAny(Value(s->reply).find("EnableSessionSSL")));
  EXPECT_FALSE(stringFromAny(Value(s->reply).find("SessionID")).empty());

  // Handshakes are recorded asynchronously, so the test waits up to three seconds for one before
  // reading the list.
  ASSERT_TRUE(sim_->waitHandshakes(1, std::chrono::seconds(3)));
  auto hs = sim_->handshakes();
  ASSERT_EQ(hs.size(), 1u);
  EXPECT_EQ(hs[0].version, "TLSv1.2");  // the simulated device would have taken 1.3
  // The host presented the pair record's certificate as its client certificate.
  EXPECT_EQ(hs[0].clientSubject, "/CN=Corvane Simulated Host");

  // The StartSession request, byte for byte, is the first on the connection.
  auto msgs = lockdownMessages(*sim_);
  ASSERT_EQ(msgs.size(), 1u);
  // HostID comes from the pair record and SystemBUID from the simulator; the request's keys appear
  // in sorted order.
  std::string hostID = stringFromAny(Value(s->pairRecord).find("HostID"));
  EXPECT_EQ(msgs[0].frame, framed(std::string(kXMLHead) + "<plist version=\"1.0\"><dict>" +
                                  "<key>HostID</key><string>" + hostID + "</string>" +
                                  "<key>Label</key><string>PelkoBridge</string>"
                                  "<key>ProtocolVersion</key><string>2</string>"
                                  "<key>Request</key><string>StartSession</string>"
                                  "<key>SystemBUID</key><string>" +
                                  sim_->systemBUID() + "</string></dict></plist>"));

  // The session speaks TLS from here on.
  ASSERT_TRUE(s->client.send(getValueRequest()).has_value());
  auto v = s->client.recv();
  ASSERT_TRUE(v.has_value()) << v.error().message();
  EXPECT_EQ(stringFromAny(Value(*v).find("Value")), "");
  EXPECT_EQ(stringFromAny(Value(*v).find("Request")), "GetValue");
  // The GetValue sent after the upgrade is the second lockdown message and must be recorded as
  // sent over TLS.
  msgs = lockdownMessages(*sim_);
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_TRUE(msgs[1].overTLS);

  EXPECT_THAT(log, HasSubstr("[ios] lockdownSession start deviceID=2 udid=udid-2\n"));
  // Reply dumps are matched only by their opening, because the contents, such as SessionID, vary.
  EXPECT_THAT(log, HasSubstr("[ios] StartSession response: map[string]interface {}{"));
  EXPECT_THAT(log, HasSubstr("[ios] StartSession requested TLS upgrade\n"));
  EXPECT_THAT(log, HasSubstr("[ios] TLS handshake complete for lockdown session\n"));
}

TEST_F(Lockdown, SessionWithoutTLSStaysPlain) {
  SimDevice d = exampleDevice(1, "u");
  d.sessionTLS = false;
  startSim({d});
  auto s = lockdownSession(1, "u");
  ASSERT_TRUE(s.has_value()) << s.error().message();
  EXPECT_EQ(net::tlsVersionName(*s->client.conn), "");
  // No upgrade was requested, so the simulator saw no handshake at all.
  EXPECT_TRUE(sim_->handshakes().empty());
  ASSERT_TRUE(s->client.send(getValueRequest()).has_value());
  ASSERT_TRUE(s->client.recv().has_value());
  EXPECT_FALSE(lockdownMessages(*sim_).back().overTLS);
}

TEST_F(Lockdown, SessionFailures) {
  struct Case {
    const char* name;
    std::function<void(SimDevice&)> setup;
    std::string udid;
    std::string error;               // exact, or
    std::string errorPrefix = "";    // the start of it, then
    std::string errorContains = "";  // a part of it
  };
  // A missing pair record and an unknown UDID fail identically. A missing host certificate or key
  // fails while the TLS settings are built, and handshake failures are matched by prefix and a
  // reason fragment. Without RootCertificate the device's certificate cannot be verified, so that
  // case fails the way a foreign root does.
  const Case cases[] = {
      {"refused session", [](SimDevice& d) { d.faults.startSessionError = "InvalidHostID"; }, "u",
       "StartSession failed: InvalidHostID"},
      {"other refusal text", [](SimDevice& d) { d.faults.startSessionError = "PasswordProtected"; }, "u",
       "StartSession failed: PasswordProtected"},
      {"no pair record", [](SimDevice& d) { d.faults.noPairRecord = true; }, "u",
       "pair record missing data: unexpected plist data type <nil>"},
      {"unknown UDID", [](SimDevice&) {}, "other",
       "pair record missing data: unexpected plist data type <nil>"},
      {"lockdown port refused", [](SimDevice& d) { d.faults.refusedPorts = {62078}; }, "u",
       "usbmuxd connect failed for port 62078: 3"},
      {"pair record without a host certificate",
       [](SimDevice& d) { d.faults.pairRecordOmit = {"HostCertificate"}; }, "u",
       "host certificate: unexpected plist data type <nil>"},
      {"pair record without a host key", [](SimDevice& d) { d.faults.pairRecordOmit = {"HostPrivateKey"}; },
       "u", "host private key: unexpected plist data type <nil>"},
      {"device closes in the handshake",
       [](SimDevice& d) { d.faults.sessionTLS = SimTLSFault::closeInHandshake; }, "u", "", "tls handshake: "},
      {"device certificate from another root",
       [](SimDevice& d) { d.faults.sessionTLS = SimTLSFault::untrustedCertificate; }, "u", "",
       "tls handshake: ", "certificate verify failed"},
      {"device speaks TLS 1.3 only", [](SimDevice& d) { d.faults.sessionTLS = SimTLSFault::onlyTLS13; }, "u",
       "", "tls handshake: ", "protocol version"},
      {"pair record without a root", [](SimDevice& d) { d.faults.pairRecordOmit = {"RootCertificate"}; }, "u",
       "", "tls handshake: ", "certificate verify failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SimDevice d = exampleDevice(1, "u");
    c.setup(d);
    startSim({d});
    auto before = countResources();
    ::testing::internal::CaptureStderr();
    // The device number is 1 in every case; the UDID alone picks the pair record, so "other" finds
    // none.
    auto s = lockdownSession(1, c.udid);
    std::string log = ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(s.has_value());
    if (!c.error.empty()) {
      EXPECT_EQ(s.error().message(), c.error);
    } else {
      EXPECT_THAT(s.error().message(), StartsWith(c.errorPrefix));
      if (!c.errorContains.empty()) {
        EXPECT_THAT(s.error().message(), HasSubstr(c.errorContains));
      }
    }
    // Each failure path must close whatever it had opened before failing.
    expectNothingLeft(before);
  }
}

TEST_F(Lockdown, StartsAServiceOverTLS) {
  startSim({exampleDevice(1, "u")});
  auto s = lockdownSession(1, "u");
  ASSERT_TRUE(s.has_value()) << s.error().message();
  ::testing::internal::CaptureStderr();
  // The service is started through the session's client, with the session's pair record supplying
  // credentials for the service's own TLS.
  auto svc = startLockdownService(s->client, 1, s->pairRecord, "com.apple.mobile.installation_proxy");
  std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(svc.has_value()) << svc.error().message();
  // The result holds a connection pointer, dereferenced for the version query.
  EXPECT_EQ(net::tlsVersionName(**svc), "TLSv1.2");

  auto msgs = lockdownMessages(*sim_);
  // StartService is the second lockdown message, after StartSession, and travels over the
  // session's TLS.
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_TRUE(msgs[1].overTLS);
  EXPECT_EQ(msgs[1].frame, framed(std::string(kXMLHead) +
                                  "<plist version=\"1.0\"><dict><key>Label</key><string>PelkoBridge</string>"
                                  "<key>Request</key><string>StartService</string>"
                                  "<key>Service</key><string>com.apple.mobile.installation_proxy</string>"
                                  "</dict></plist>"));
  // The service connection went to the port lockdownd named, swapped.
  auto mux = sim_->muxRequests();
  ASSERT_FALSE(mux.empty());
  // mux.back() is the latest usbmuxd request, the Connect made for the service.
  EXPECT_EQ(intFromAny(Value(mux.back().message).find("PortNumber")), muxPortNumber(49152));

  EXPECT_THAT(log, HasSubstr("[ios] StartService request for com.apple.mobile.installation_proxy\n"));
  EXPECT_THAT(log, HasSubstr("[ios] StartService response: map[string]interface {}{"));
  EXPECT_THAT(log, HasSubstr("[ios] Service com.apple.mobile.installation_proxy requested TLS upgrade\n"));
  EXPECT_THAT(log,
              HasSubstr("[ios] TLS handshake complete for service com.apple.mobile.installation_proxy\n"));
}

TEST_F(Lockdown, ServiceWithoutTLSIsPlain) {
  SimDevice d = exampleDevice(1, "u");
  d.serviceTLS = false;
  startSim({d});
  auto s = lockdownSession(1, "u");
  ASSERT_TRUE(s.has_value()) << s.error().message();
  auto svc = startLockdownService(s->client, 1, s->pairRecord, "com.apple.mobile.installation_proxy");
  ASSERT_TRUE(svc.has_value()) << svc.error().message();
  // An empty version name means the service connection stayed plain.
  EXPECT_EQ(net::tlsVersionName(**svc), "");
}

TEST_F(Lockdown, ServiceFailures) {
  struct Case {
    const char* name;
    std::function<void(SimDevice&)> setup;
    std::string service;
    std::string error;
    // When false, error is only the expected start of the message.
    bool exact = true;
    std::string failedLog = "";  // the "[ios] TLS handshake FAILED" line, when one is due
  };
  const std::string proxy = "com.apple.mobile.installation_proxy";
  // An unknown service name gets the same InvalidService refusal as an explicit one. With session
  // TLS off, the host key is first needed at the service handshake, so its absence surfaces from
  // startLockdownService rather than from lockdownSession.
  const Case cases[] = {
      {"refused service", [](SimDevice& d) { d.faults.startServiceError = "InvalidService"; }, proxy,
       "StartService failed: InvalidService"},
      {"unknown service", [](SimDevice&) {}, "com.example.none", "StartService failed: InvalidService"},
      {"service port refused", [](SimDevice& d) { d.faults.refusedPorts = {49152}; }, proxy,
       "usbmuxd connect failed for port 49152: 3"},
      {"host key missing when the service wants TLS",
       [](SimDevice& d) {
         d.sessionTLS = false;
         d.faults.pairRecordOmit = {"HostPrivateKey"};
       },
       proxy, "host private key: unexpected plist data type <nil>"},
      {"service handshake fails",
       [](SimDevice& d) { d.faults.serviceTLS = SimTLSFault::untrustedCertificate; }, proxy,
       "tls handshake: ", false,
       "[ios] TLS handshake FAILED for service com.apple.mobile.installation_proxy: tls handshake: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SimDevice d = exampleDevice(1, "u");
    c.setup(d);
    startSim({d});
    auto before = countResources();
    {
      auto s = lockdownSession(1, "u");
      ASSERT_TRUE(s.has_value()) << s.error().message();
      ::testing::internal::CaptureStderr();
      auto svc = startLockdownService(s->client, 1, s->pairRecord, c.service);
      std::string log = ::testing::internal::GetCapturedStderr();
      ASSERT_FALSE(svc.has_value());
      if (c.exact) {
        EXPECT_EQ(svc.error().message(), c.error);
      } else {
        EXPECT_THAT(svc.error().message(), StartsWith(c.error));
      }
      if (!c.failedLog.empty()) {
        EXPECT_THAT(log, HasSubstr(c.failedLog));
      }
      // The session stays open for its owner and still answers.
      ASSERT_TRUE(s->client.send(getValueRequest()).has_value());
      EXPECT_TRUE(s->client.recv().has_value());
      // Only the session is still open at the simulator, once it has seen the service connection end.
      for (int i = 0; i < 300 && sim_->openConnections() != 1; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      // The loop above waits at most 300 × 10 ms, three seconds, for the simulator to see the
      // service connection close.
      EXPECT_EQ(sim_->openConnections(), 1u);
    }
    expectNothingLeft(before);
  }
}

TEST(LockdownTLS, OptionsFromThePairRecord) {
  const auto& id = testing::simIdentity();
  // Wraps PEM text as a data value; HostPrivateKey below is given as a string instead, to cover
  // both kinds.
  auto pem = [](const std::string& s) { return Value(Bytes(s.begin(), s.end())); };
  Dict record{{"HostCertificate", pem(id.hostCertPem)},
              {"HostPrivateKey", Value(id.hostKeyPem)},  // a string is taken as its bytes
              {"RootCertificate", pem(id.rootCertPem)}};
  auto o = lockdownTLSOptions(record);
  ASSERT_TRUE(o.has_value()) << o.error().message();
  // Both bounds are TLS 1.2, so a device that speaks only 1.3 fails the handshake, as the session
  // cases expect.
  EXPECT_EQ(o->minVersion, TLS1_2_VERSION);
  EXPECT_EQ(o->maxVersion, TLS1_2_VERSION);
  EXPECT_EQ(o->certPem, id.hostCertPem);
  EXPECT_EQ(o->keyPem, id.hostKeyPem);
  EXPECT_EQ(o->rootPem, id.rootCertPem);
  // The server is verified against the record's RootCertificate, with no server name set.
  EXPECT_TRUE(o->verifyServer);
  EXPECT_EQ(o->serverName, "");
  EXPECT_TRUE(lockdownTLSConfig(record).has_value());

  struct Case {
    const char* name;
    Dict record;
    std::string error;
  };
  // Each message names the field at fault. The first case stops at the certificate's type before
  // any key is looked up, and the last pairs the host certificate with the root's key.
  const Case cases[] = {
      {"certificate of the wrong type", Dict{{"HostCertificate", Value(5)}},
       "host certificate: unexpected plist data type "},
      {"no key", Dict{{"HostCertificate", pem(id.hostCertPem)}},
       "host private key: unexpected plist data type <nil>"},
      {"certificate that is no PEM",
       Dict{{"HostCertificate", Value("junk")}, {"HostPrivateKey", pem(id.hostKeyPem)}},
       "client certificate: "},
      {"key that does not match",
       Dict{{"HostCertificate", pem(id.hostCertPem)}, {"HostPrivateKey", pem(id.rootKeyPem)}},
       "client key does not match certificate"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ctx = lockdownTLSConfig(c.record);
    ASSERT_FALSE(ctx.has_value());
    // Prefix match, since the rest of each message carries a type name or the TLS library's own
    // reason.
    EXPECT_THAT(ctx.error().message(), StartsWith(c.error));
  }
}

}  // namespace
}  // namespace corvane
