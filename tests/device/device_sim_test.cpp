// The simulated device's own behaviour that the client tests do not reach:
// usbmuxd's Listen and ReadBUID, and a device service backed by a TCP program.
#include <gtest/gtest.h>

#include <thread>

#include "device/lockdown.hpp"
#include "device/usbmuxd_client.hpp"
#include "net/socket.hpp"
#include "sim_fixture.hpp"

namespace corvane {
namespace {

using testing::exampleDevice;
using testing::SimDevice;

// Adds nothing to SimTest; startSim, sim_ and the device helpers come from it.
class DeviceSimTest : public testing::SimTest {};

TEST_F(DeviceSimTest, ListenAnnouncesEveryDevice) {
  startSim({exampleDevice(1, "one"), exampleDevice(2, "two")});
  auto conn = usbmuxdDial();
  ASSERT_TRUE(conn.has_value()) << conn.error().message();
  // The first reply to Listen is a result with Number 0. After it comes one Attached message per
  // device, in the order given to startSim, with the udid as SerialNumber.
  ASSERT_TRUE(muxSendMessage(**conn, 7, muxRequest("Listen")).has_value());
  auto result = muxRecvMessage(**conn);
  ASSERT_TRUE(result.has_value()) << result.error().message();
  EXPECT_EQ(intFromAny(Value(*result).find("Number")), 0);
  for (const char* udid : {"one", "two"}) {
    auto attached = muxRecvMessage(**conn);
    ASSERT_TRUE(attached.has_value()) << attached.error().message();
    Value a(*attached);
    EXPECT_EQ(stringFromAny(a.find("MessageType")), "Attached");
    ASSERT_NE(a.find("Properties"), nullptr);
    EXPECT_EQ(stringFromAny(a.find("Properties")->find("SerialNumber")), udid);
  }
}

TEST_F(DeviceSimTest, ReadBUIDGivesThePairRecordsSystemBUID) {
  startSim({exampleDevice(1, "one")});
  auto conn = usbmuxdDial();
  ASSERT_TRUE(conn.has_value()) << conn.error().message();
  ASSERT_TRUE(muxSendMessage(**conn, 1, muxRequest("ReadBUID")).has_value());
  auto reply = muxRecvMessage(**conn);
  ASSERT_TRUE(reply.has_value()) << reply.error().message();
  EXPECT_EQ(stringFromAny(Value(*reply).find("BUID")), sim_->systemBUID());
  // The BUID from ReadBUID is the same one stored as SystemBUID in each pair record.
  EXPECT_EQ(stringFromAny(Value(sim_->pairRecord("one")).find("SystemBUID")), sim_->systemBUID());
}

TEST_F(DeviceSimTest, ServiceBackedByATCPProgram) {
  // An echo program on loopback stands behind the service; the simulator ends
  // the service's TLS and relays the plain bytes.
  auto listener = net::listenTCP("127.0.0.1", 0);
  ASSERT_TRUE(listener.has_value()) << listener.error().message();
  // Serves a single connection and writes back each chunk it reads, until a read or a write fails.
  std::thread echo([&] {
    auto c = (*listener)->accept();
    if (!c) return;
    std::uint8_t buf[256];
    for (;;) {
      auto n = (*c)->read(buf);
      if (!n || !(*c)->write(std::span<const std::uint8_t>(buf, *n))) return;
    }
  });
  SimDevice d = exampleDevice(1, "one");
  // Maps the service name to the listener's address, so StartService for it relays to the echo
  // program.
  d.tcpServices["com.example.echo"] = (*listener)->address();
  startSim({d});
  {
    // The inner scope closes the session and the service before waitIdle, so the simulator can
    // finish its relay.
    auto s = lockdownSession(1, "one");
    ASSERT_TRUE(s.has_value()) << s.error().message();
    auto svc = startLockdownService(s->client, 1, s->pairRecord, "com.example.echo");
    ASSERT_TRUE(svc.has_value()) << svc.error().message();
    ASSERT_TRUE((*svc)->write(std::string_view("ping")).has_value());
    std::uint8_t got[4];
    ASSERT_TRUE(net::readFull(**svc, got).has_value());
    EXPECT_EQ(std::string(got, got + 4), "ping");
  }
  EXPECT_TRUE(sim_->waitIdle(std::chrono::seconds(3)));
  (*listener)->close();
  echo.join();
}

TEST_F(DeviceSimTest, StopJoinsEverythingWhileClientsAreConnected) {
  startSim({exampleDevice(1, "one")});
  // Counted before the session opens, so the comparison below shows that stop joined the
  // simulator's own tasks.
  auto before = testing::countResources();
  auto s = lockdownSession(1, "one");
  ASSERT_TRUE(s.has_value()) << s.error().message();
  sim_->stop();  // the session is still open on our side
  EXPECT_EQ(sim_->openConnections(), 0u);
  // stop closed the simulator's end, so recv must fail.
  auto r = s->client.recv();
  ASSERT_FALSE(r.has_value());
  // The client's connection is dropped before counting, so it is not counted against the
  // simulator.
  s->client.conn.reset();
  auto now = testing::countResources();
  EXPECT_LE(now.tasks, before.tasks);
}

TEST_F(DeviceSimTest, DelayedRepliesArriveAndStopCutsADelayShort) {
  SimDevice slow = exampleDevice(1, "one");
  slow.faults.replyDelay = std::chrono::milliseconds(50);
  SimDevice stuck = exampleDevice(2, "two");
  // Device 2's one-hour delay means its reply can only end early through stop.
  stuck.faults.replyDelay = std::chrono::hours(1);
  startSim({slow, stuck});
  auto info = fetchDeviceInfo(1);
  ASSERT_TRUE(info.has_value()) << info.error().message();

  // A client waiting on a reply delayed for an hour gets the end of the stream
  // as soon as the simulator stops.
  Result<Dict> waited = Error("not run");
  std::thread client([&] { waited = fetchDeviceInfo(2); });
  // Polls up to 300 times 10 ms, about 3 s, until both fetches are recorded, so stop lands while
  // device 2's reply is pending.
  for (int i = 0; i < 300 && sim_->serviceRequests().size() < 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(sim_->serviceRequests().size(), 2u);
  sim_->stop();
  client.join();
  ASSERT_FALSE(waited.has_value());
  // A reply cut short by stop reaches the client as end of stream, with the message "EOF".
  EXPECT_EQ(waited.error().message(), "EOF");
}

}  // namespace
}  // namespace corvane
