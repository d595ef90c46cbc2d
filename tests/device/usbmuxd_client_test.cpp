/*
 * Drives the usbmuxd client against the simulated daemon from SimTest: each test starts a
 * simulator with chosen devices, faults or a raw reply override, calls one client entry point and
 * checks its parsed result or its exact error text. Request bodies are compared byte for byte with
 * XML assembled here from shared key fragments, and headers with encodeMuxHeader, so any change in
 * key order or plist encoding fails these tests. Several error-path tests end with
 * expectNothingLeft to show that a failed call still closes its socket and stops its threads.
 */
#include "device/usbmuxd_client.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/plist.hpp"
#include "device/plist_service.hpp"
#include "device/usbmuxd_packet.hpp"
#include "scripted_conn.hpp"
#include "sim_fixture.hpp"

namespace corvane {
namespace {

using testing::countResources;
using testing::exampleDevice;
using ::testing::HasSubstr;
using testing::SimDevice;
using testing::simMuxPacket;
using testing::SimMuxReply;
using testing::SimOptions;
using testing::toString;

// The XML declaration and doctype expected at the start of every request body.
constexpr std::string_view kXMLHead =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
    "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n";
// Keys come out in sorted byte order, so each request's own keys (DeviceID, MessageType,
// PairRecordID, PortNumber) fall between these common keys and kTrailingKeys; the lowercase
// "kLibUSBMuxVersion" sorts after every capitalised key.
constexpr std::string_view kCommonKeys =
    "<key>BundleID</key><string>dev.pelko.bridge</string>"
    "<key>ClientVersionString</key><string>pelko-bridge-1.0</string>";
constexpr std::string_view kTrailingKeys =
    "<key>ProgName</key><string>PelkoBridge</string>"
    "<key>kLibUSBMuxVersion</key><integer>3</integer>";

// The length field of the expected header counts the 16 header bytes plus the body, so a 300-byte
// body gives 316.
Bytes headerFor(std::size_t bodySize) {
  auto h = encodeMuxHeader(bodySize, 1);
  return Bytes(h->begin(), h->end());
}

class UsbmuxdClient : public testing::SimTest {};

// The list must keep the daemon's order (7 before 3) rather than sort by device ID.
TEST_F(UsbmuxdClient, ListsDevicesInUsbmuxdOrder) {
  SimDevice usb = exampleDevice(7, "00008101-000A1B2C3D4E5F60");
  SimDevice wifi = exampleDevice(3, "00008030-001122334455667E");
  wifi.connectionType = "Network";
  SimOptions o;
  o.devices = {usb, wifi};
  // Non-dictionary entries in DeviceList are mixed in to show they are dropped, not treated as an
  // error.
  o.deviceListJunk = {Value("not a device"), Value(42)};
  startSim(std::move(o));

  auto devices = usbmuxdListDevices();
  ASSERT_TRUE(devices.has_value()) << devices.error().message();
  ASSERT_TRUE(devices->has_value());
  const auto& list = **devices;
  ASSERT_EQ(list.size(), 2u);  // the two non-dictionary elements are skipped
  EXPECT_EQ(list[0].DeviceID, 7);
  EXPECT_EQ(list[0].UDID, "00008101-000A1B2C3D4E5F60");
  EXPECT_EQ(list[0].ConnectionType, "USB");
  EXPECT_EQ(list[0].ProductID, 0x12a8);
  // Properties keep the daemon's raw dictionary, so keys the client does not map to fields are
  // still reachable.
  EXPECT_EQ(stringFromAny(Value(list[0].Properties).find("USBSerialNumber")), "00008101000A1B2C3D4E5F60");
  EXPECT_EQ(list[1].DeviceID, 3);
  EXPECT_EQ(list[1].ConnectionType, "Network");
  EXPECT_EQ(list[1].ProductID, 0);

  // The request, byte for byte: one packet, tag 1, version 1, type 8.
  auto requests = sim_->muxRequests();
  // One call makes exactly one request; a retry or an extra message would show up here.
  ASSERT_EQ(requests.size(), 1u);
  std::string body = std::string(kXMLHead) + "<plist version=\"1.0\"><dict>" + std::string(kCommonKeys) +
                     "<key>MessageType</key><string>ListDevices</string>" + std::string(kTrailingKeys) +
                     "</dict></plist>";
  EXPECT_EQ(toString(requests[0].body), body);
  EXPECT_EQ(requests[0].header, headerFor(body.size()));
}

// The network device shows every property with keys in sorted order, and the device built without
// properties has only deviceID because empty fields are left out of the JSON; the reply ends with
// a newline.
TEST_F(UsbmuxdClient, DeviceJSONFollowsTheReplyRules) {
  SimDevice wifi = exampleDevice(3, "00008030-001122334455667E");
  wifi.connectionType = "Network";
  SimDevice bare = exampleDevice(9, "bare");
  bare.withProperties = false;
  startSim({wifi, bare});

  auto reply = devicesReply();
  ASSERT_TRUE(reply.has_value()) << reply.error().message();
  std::string text = encodeJSONReply(*reply);
  EXPECT_EQ(
      text,
      "{\"devices\":[{\"deviceID\":3,\"udid\":\"00008030-001122334455667E\",\"connectionType\":\"Network\","
      "\"properties\":{\"ConnectionType\":\"Network\",\"DeviceID\":3,"
      "\"EscapedFullServiceName\":\"a4:83:e7:12:34:56@fe80::a683:e7ff:fe12:3456._apple-mobdev2._tcp.local\","
      "\"InterfaceIndex\":2,\"NetworkAddress\":\"HB4AAAAAAAD+gAAAAAAAAKaD5//+EjRWAAAAAA==\","
      "\"SerialNumber\":\"00008030-001122334455667E\"}},"
      "{\"deviceID\":9}]}\n");
}

// These three cases separate an empty list, encoded as [], from a list that is absent or of the
// wrong type, both encoded as null.
TEST_F(UsbmuxdClient, EmptyAndMissingDeviceLists) {
  {
    SCOPED_TRACE("no device");
    startSim(std::vector<SimDevice>{});
    auto reply = devicesReply();
    ASSERT_TRUE(reply.has_value()) << reply.error().message();
    EXPECT_EQ(encodeJSONReply(*reply), "{\"devices\":[]}\n");
  }
  {
    SCOPED_TRACE("no DeviceList in the reply");
    SimOptions o;
    o.devices = {exampleDevice()};
    o.withDeviceList = false;
    startSim(std::move(o));
    auto devices = usbmuxdListDevices();
    ASSERT_TRUE(devices.has_value());
    // The call succeeds, but its inner optional is empty: no DeviceList is not the same as an
    // empty one.
    EXPECT_FALSE(devices->has_value());
    auto reply = devicesReply();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(encodeJSONReply(*reply), "{\"devices\":null}\n");
  }
  {
    SCOPED_TRACE("DeviceList that is not a list");
    SimOptions o;
    // The override answers every request with a hand-built packet, so the simulator's own devices
    // play no part.
    o.muxReplyOverride = [](const Dict&) {
      return SimMuxReply{simMuxPacket(Dict{{"DeviceList", Value("nope")}})};
    };
    startSim(std::move(o));
    auto reply = devicesReply();
    ASSERT_TRUE(reply.has_value());
    // A DeviceList of the wrong type is treated like a missing one rather than as an error.
    EXPECT_EQ(encodeJSONReply(*reply), "{\"devices\":null}\n");
  }
}

// SerialNumber given as bytes is read as text for the UDID, and a real ProductID is cut to an
// integer: 4776.9 becomes 4776.
TEST_F(UsbmuxdClient, SerialNumberAsDataIsReadAsText) {
  SimOptions o;
  o.muxReplyOverride = [](const Dict&) {
    Dict props{{"SerialNumber", Value(Bytes{'a', 'b', 'c'})}, {"ProductID", Value(4776.9)}};
    Dict entry{{"DeviceID", Value(5)}, {"Properties", Value(props)}};
    return SimMuxReply{simMuxPacket(Dict{{"DeviceList", Value(Array{Value(entry)})}})};
  };
  startSim(std::move(o));
  auto devices = usbmuxdListDevices();
  ASSERT_TRUE(devices.has_value() && devices->has_value());
  ASSERT_EQ((*devices)->size(), 1u);
  EXPECT_EQ((**devices)[0].UDID, "abc");
  EXPECT_EQ((**devices)[0].ProductID, 4776);
}

TEST_F(UsbmuxdClient, UsbmuxdAbsent) {
  // Set after SimTest so this test talks to no simulator; TearDown still resets the empty sim_ and
  // unsets the variable.
  setenv("USBMUXD_SOCKET_ADDRESS", "UNIX:/nonexistent/corvane/usbmuxd", 1);
  auto before = countResources();
  auto devices = usbmuxdListDevices();
  ASSERT_FALSE(devices.has_value());
  EXPECT_EQ(devices.error().message(),
            "dial unix /nonexistent/corvane/usbmuxd: connect: no such file or directory");
  // devicesReply passes the dial error through with the same message.
  auto reply = devicesReply();
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error().message(), devices.error().message());
  // Compared at once, without waiting: a failed dial must leave no descriptor or thread even
  // briefly.
  EXPECT_EQ(countResources(), before);
}

TEST_F(UsbmuxdClient, ReadsThePairRecord) {
  startSim({exampleDevice(1, "udid-1")});
  ::testing::internal::CaptureStderr();
  auto record = usbmuxdReadPairRecord("udid-1");
  std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(record.has_value()) << record.error().message();
  // The record returned is the simulator's record for that UDID, unchanged.
  EXPECT_EQ(*record, sim_->pairRecord("udid-1"));
  EXPECT_EQ(sortedKeys(*record),
            (std::vector<std::string>{"DeviceCertificate", "EscrowBag", "HostCertificate", "HostID",
                                      "HostPrivateKey", "RootCertificate", "RootPrivateKey", "SystemBUID",
                                      "WiFiMACAddress"}));
  // The log names only the reply's top-level keys, not the pair record's contents.
  EXPECT_THAT(log, HasSubstr("[muxd] ReadPairRecord response keys=[PairRecordData]\n"));

  auto requests = sim_->muxRequests();
  ASSERT_EQ(requests.size(), 1u);
  std::string body = std::string(kXMLHead) + "<plist version=\"1.0\"><dict>" + std::string(kCommonKeys) +
                     "<key>MessageType</key><string>ReadPairRecord</string>"
                     "<key>PairRecordID</key><string>udid-1</string>" +
                     std::string(kTrailingKeys) + "</dict></plist>";
  EXPECT_EQ(toString(requests[0].body), body);
  EXPECT_EQ(requests[0].header, headerFor(body.size()));
}

// With no record the daemon answers with MessageType and Number only, so the data lookup finds
// nothing.
TEST_F(UsbmuxdClient, MissingPairRecord) {
  SimDevice d = exampleDevice(1, "udid-1");
  d.faults.noPairRecord = true;
  startSim({d});
  auto before = countResources();
  ::testing::internal::CaptureStderr();
  auto record = usbmuxdReadPairRecord("udid-1");
  std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(record.has_value());
  // The outer message adds context while cause() keeps the lookup error, so callers can test
  // either.
  EXPECT_EQ(record.error().message(), "pair record missing data: unexpected plist data type <nil>");
  ASSERT_NE(record.error().cause(), nullptr);
  EXPECT_EQ(record.error().cause()->message(), "unexpected plist data type <nil>");
  EXPECT_THAT(log, HasSubstr("[muxd] ReadPairRecord response keys=[MessageType Number]\n"));
  expectNothingLeft(before);
}

// The port goes out with its two bytes swapped: 62078 is 0xF27E, sent as 0x7EF2, which is 32498.
TEST_F(UsbmuxdClient, ConnectSendsTheSwappedPort) {
  startSim({exampleDevice(4, "udid-4")});
  auto conn = usbmuxdConnectToPort(4, 62078);
  ASSERT_TRUE(conn.has_value()) << conn.error().message();
  auto requests = sim_->muxRequests();
  ASSERT_EQ(requests.size(), 1u);
  std::string body = std::string(kXMLHead) + "<plist version=\"1.0\"><dict>" + std::string(kCommonKeys) +
                     "<key>DeviceID</key><integer>4</integer>"
                     "<key>MessageType</key><string>Connect</string>"
                     "<key>PortNumber</key><integer>32498</integer>" +
                     std::string(kTrailingKeys) + "</dict></plist>";
  EXPECT_EQ(toString(requests[0].body), body);
  EXPECT_EQ(requests[0].header, headerFor(body.size()));
}

// All cases share one simulator and one baseline; a refused port and an unknown device give
// different numbers in the message.
TEST_F(UsbmuxdClient, ConnectRefusals) {
  SimDevice d = exampleDevice(1, "udid-1");
  d.faults.refusedPorts = {62078};
  startSim({d});
  struct Case {
    const char* name;
    std::int64_t device;
    int port;
    std::string error;
  };
  const Case cases[] = {
      {"refused lockdown port", 1, 62078, "usbmuxd connect failed for port 62078: 3"},
      {"port nobody listens on", 1, 1234, "usbmuxd connect failed for port 1234: 3"},
      {"unknown device", 99, 62078, "usbmuxd connect failed for port 62078: 2"},
  };
  auto before = countResources();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto conn = usbmuxdConnectToPort(c.device, c.port);
    ASSERT_FALSE(conn.has_value());
    EXPECT_EQ(conn.error().message(), c.error);
  }
  expectNothingLeft(before);
}

// A Connect reply with Number 0 or no Number at all counts as success; the override returns
// nullopt for any other request so the simulator answers those itself.
TEST_F(UsbmuxdClient, ConnectReplyWithoutNumberOrZeroSucceeds) {
  for (bool withNumber : {false, true}) {
    SCOPED_TRACE(withNumber ? "Number 0" : "no Number");
    SimOptions o;
    o.devices = {exampleDevice(1, "udid-1")};
    o.muxReplyOverride = [withNumber](const Dict& req) -> std::optional<SimMuxReply> {
      if (stringFromAny(Value(req).find("MessageType")) != "Connect") return std::nullopt;
      Dict reply{{"MessageType", Value("Result")}};
      if (withNumber) reply["Number"] = Value(0);
      return SimMuxReply{simMuxPacket(reply, 1, 8, 1), true};
    };
    startSim(std::move(o));
    auto conn = usbmuxdConnectToPort(1, 62078);
    ASSERT_TRUE(conn.has_value()) << conn.error().message();
    // The stream now reaches lockdownd.
    ASSERT_TRUE(sendServiceMessage(**conn, Dict{{"Request", Value("QueryType")}}).has_value());
    auto reply = recvServiceMessage(**conn);
    ASSERT_TRUE(reply.has_value()) << reply.error().message();
    EXPECT_EQ(stringFromAny(Value(*reply).find("Type")), "com.apple.mobile.lockdown");
  }
}

// Each case replaces the whole ListDevices reply with raw bytes; an empty error means the reply
// must be accepted.
TEST_F(UsbmuxdClient, BadReplyHeaders) {
  struct Case {
    const char* name;
    Bytes reply;
    std::string error;  // empty: the reply is accepted
  };
  const Case cases[] = {
      {"length 15", simMuxPacket(Dict{}, 1, 8, 1, 15), "invalid usbmuxd plist length 15"},
      {"length 4 GiB", simMuxPacket(Dict{}, 1, 8, 1, 0xFFFFFFFF),
       "usbmuxd packet length 4294967295 exceeds the limit of 16777216 bytes"},
      {"odd version, type and tag", simMuxPacket(Dict{{"DeviceList", Value(Array{})}}, 9, 77, 12345), ""},
      {"closed mid-body",
       [] {
         // Cutting the last 5 bytes leaves a full header whose length promises more than arrives.
         Bytes b = simMuxPacket(Dict{{"DeviceList", Value(Array{})}});
         b.resize(b.size() - 5);
         return b;
       }(),
       "unexpected EOF"},
      {"body whose top level is a list",
       [] {
         auto xml = encodePlistXML(Value(Array{Value(1)}));
         Bytes b = simMuxPacket(Dict{});
         // The first 16 bytes of a valid packet serve as the header; its little-endian length is
         // rewritten to 16 plus the XML size before the array body is appended.
         Bytes h(b.begin(), b.begin() + 16);
         auto len = static_cast<std::uint32_t>(16 + xml->size());
         for (int i = 0; i < 4; ++i) h[i] = static_cast<std::uint8_t>(len >> (8 * i));
         return testing::concat({h, testing::toBytes(*xml)});
       }(),
       "property list top level is an array, not a dictionary"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SimOptions o;
    // Copied so the lambda owns its bytes after this loop iteration's case goes out of scope.
    Bytes raw = c.reply;
    o.muxReplyOverride = [raw](const Dict&) { return SimMuxReply{raw}; };
    startSim(std::move(o));
    // Counted after startSim so only what usbmuxdListDevices leaves behind is compared.
    auto before = countResources();
    auto devices = usbmuxdListDevices();
    if (c.error.empty()) {
      ASSERT_TRUE(devices.has_value()) << devices.error().message();
      EXPECT_TRUE(devices->has_value());
    } else {
      ASSERT_FALSE(devices.has_value());
      EXPECT_EQ(devices.error().message(), c.error);
    }
    expectNothingLeft(before);
  }
}

// A non-empty UDID decides alone, even when the number names another listed device; the number is
// used only when the UDID is empty.
TEST_F(UsbmuxdClient, ResolvesDevices) {
  startSim({exampleDevice(1, "udid-one"), exampleDevice(2, "udid-two")});
  struct Case {
    const char* name;
    std::int64_t number;
    std::string udid;
    // 0 can mark an error case because no case here expects device 0; device 0 is valid when
    // listed, as the next test shows.
    std::int64_t wantNumber;  // 0: an error
    std::string error;
  };
  const Case cases[] = {
      {"by UDID", 0, "udid-two", 2, ""},
      {"UDID wins over the number", 1, "udid-two", 2, ""},
      {"by number", 2, "", 2, ""},
      {"unknown UDID with a known number", 1, "udid-three", 0,
       "could not resolve device for udid udid-three"},
      {"UDID compared case-sensitively", 0, "UDID-ONE", 0, "could not resolve device for udid UDID-ONE"},
      {"number 0", 0, "", 0, "could not resolve device for device id 0"},
      {"unknown number", 42, "", 0, "could not resolve device for device id 42"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = resolveConnectedDevice(c.number, c.udid);
    if (c.wantNumber) {
      ASSERT_TRUE(d.has_value()) << d.error().message();
      EXPECT_EQ(d->DeviceID, c.wantNumber);
    } else {
      ASSERT_FALSE(d.has_value());
      EXPECT_EQ(d.error().message(), c.error);
    }
  }
}

TEST_F(UsbmuxdClient, DeviceNumberZeroResolvesWhenListed) {
  startSim({exampleDevice(0, "zero")});
  auto d = resolveConnectedDevice(0, "");
  ASSERT_TRUE(d.has_value()) << d.error().message();
  EXPECT_EQ(d->UDID, "zero");
}

// No simulator is needed: this only checks JSON encoding of one device.
TEST(UsbmuxdJSON, OmitsEmptyFields) {
  bridgeDevice d;
  d.DeviceID = 0;
  // deviceID is written even when it is 0, while empty UDID, ProductID and Properties are left
  // out.
  EXPECT_EQ(toJSON(d).dump(), "{\"deviceID\":0}");
  d.UDID = "u";
  d.ProductID = 5;
  d.Properties = Dict{{"b", Value(1)}, {"a", Value(Bytes{1, 2})}};
  // Properties keys are sorted and bytes become base64, so {1, 2} is written as "AQI=".
  EXPECT_EQ(toJSON(d).dump(),
            "{\"deviceID\":0,\"udid\":\"u\",\"productID\":5,\"properties\":{\"a\":\"AQI=\",\"b\":1}}");
}

}  // namespace
}  // namespace corvane
