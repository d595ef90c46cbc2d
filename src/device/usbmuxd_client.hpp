// The usbmuxd client: device list, pair records, and byte streams to device ports.
// Every call opens its own usbmuxd connection and sends one request on it.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/value.hpp"
#include "net/conn.hpp"

namespace corvane {

inline constexpr std::chrono::seconds kUsbmuxdDialTimeout{5};
inline constexpr std::uint32_t kMuxRequestTag = 1;
inline constexpr int kLockdownPort = 62078;

// One attached device as usbmuxd lists it; also the JSON record of "/devices".
struct bridgeDevice {
  std::int64_t DeviceID = 0;
  std::string UDID;
  std::string ConnectionType;
  std::int64_t ProductID = 0;
  Dict Properties;  // empty when the entry had none, or none that was a dictionary
};

// {"deviceID":..,"udid":..,"connectionType":..,"productID":..,"properties":{..}},
// leaving out an empty UDID, connection type and properties and a zero product ID.
Json toJSON(const bridgeDevice& d);

// Connects to usbmuxd (the platform's socket, or USBMUXD_SOCKET_ADDRESS) within 5 seconds.
Result<net::ConnPtr> usbmuxdDial();

// The five entries every request carries, with "MessageType" |messageType|.
Dict muxRequest(std::string_view messageType);

// Writes the 16-byte header in one write and the XML body in a second.
// Encoding and write errors are returned as they are.
Status muxSendMessage(net::Conn& conn, std::uint32_t tag, const Dict& message);
// Reads one packet and decodes its body. A declared length below 16 fails with
// "invalid usbmuxd plist length %d"; one beyond kMuxMaxPacketLength fails before
// any memory is reserved for it. Read and decode errors are returned as they are;
// the caller closes the connection on error.
Result<Dict> muxRecvMessage(net::Conn& conn);

// The attached devices in usbmuxd's order. std::nullopt (not an error) when the
// reply carries no "DeviceList" list. The connection is closed before returning.
Result<std::optional<std::vector<bridgeDevice>>> usbmuxdListDevices();

// The pair record usbmuxd keeps for |udid|, decoded. Fails with
// "pair record missing data: %w" when the reply has no usable "PairRecordData".
Result<Dict> usbmuxdReadPairRecord(std::string_view udid);

// A byte stream to |port| on device |deviceID|; the caller owns it. A refusal
// fails with "usbmuxd connect failed for port %d: %v" and leaves nothing open.
Result<net::ConnPtr> usbmuxdConnectToPort(std::int64_t deviceID, int port);

// The device named by |udid| when it is not empty (the device number is then
// ignored), else by |deviceID|, from a fresh device list.
Result<bridgeDevice> resolveConnectedDevice(std::int64_t deviceID, std::string_view udid);

// The "/devices" reply: {"devices":[...]}, {"devices":[]} for no device, and
// {"devices":null} when usbmuxd's reply had no device list.
Json devicesJSON(const std::optional<std::vector<bridgeDevice>>& devices);
// The work of "/devices": list the devices and build the reply. An error here is
// answered with status 502 and its text.
Result<Json> devicesReply();

// The value usbmuxd expects in "PortNumber": |port| with its two low bytes swapped.
constexpr std::int64_t muxPortNumber(int port) { return ((port & 0xFF) << 8) | ((port >> 8) & 0xFF); }

}  // namespace corvane
