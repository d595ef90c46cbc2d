/*
 * Speaks the usbmuxd protocol. Each request goes out on a fresh connection from usbmuxdDial,
 * carrying the fixed client identity from muxRequest, and exactly one reply dictionary is read
 * back. ListDevices entries become bridgeDevice records, and ReadPairRecord decodes the property
 * list embedded in its reply. After a Connect whose reply Number is zero or absent, the same
 * usbmuxd connection is handed on as the tunnel to the device port. Nothing is cached between
 * calls, so each lookup through resolveConnectedDevice or devicesReply asks usbmuxd again.
 */
#include "device/usbmuxd_client.hpp"

#include "core/log.hpp"
#include "core/plist.hpp"
#include "device/conn_read.hpp"
#include "device/usbmuxd_packet.hpp"
#include "platform/usbmuxd_address.hpp"

namespace corvane {

namespace {

// Views the string's bytes without copying them, so the span is valid only while s lives.
std::span<const std::uint8_t> asBytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Sends |request| on a fresh usbmuxd connection and reads the one reply.
// On error the connection is already closed.
struct Exchange {
  net::ConnPtr conn;
  Dict reply;
};
// On success the connection is returned together with the reply, so Connect can keep it as the
// device tunnel while other callers just let it drop.
Result<Exchange> exchange(const Dict& request) {
  auto conn = usbmuxdDial();
  if (!conn) return conn.error();
  if (auto st = muxSendMessage(**conn, kMuxRequestTag, request); !st) return st.error();
  auto reply = muxRecvMessage(**conn);
  if (!reply) return reply.error();
  return Exchange{std::move(*conn), std::move(*reply)};
}

bridgeDevice deviceFromEntry(const Dict& entry) {
  bridgeDevice d;
  auto it = entry.find("DeviceID");
  // An entry without a Properties dictionary leaves UDID, ConnectionType, ProductID and Properties
  // at bridgeDevice's defaults; UDID comes from the SerialNumber property.
  d.DeviceID = intFromAny(it == entry.end() ? nullptr : &it->second);
  auto props = entry.find("Properties");
  if (props != entry.end()) {
    if (const Dict* p = props->second.dict()) {
      d.Properties = *p;
      Value pv(*p);
      d.UDID = stringFromAny(pv.find("SerialNumber"));
      d.ConnectionType = stringFromAny(pv.find("ConnectionType"));
      d.ProductID = intFromAny(pv.find("ProductID"));
    }
  }
  return d;
}

}  // namespace

Json toJSON(const bridgeDevice& d) {
  Json j = Json::object();
  j["deviceID"] = d.DeviceID;
  if (!d.UDID.empty()) j["udid"] = d.UDID;
  if (!d.ConnectionType.empty()) j["connectionType"] = d.ConnectionType;
  // A ProductID of 0 is treated as absent and left out.
  if (d.ProductID != 0) j["productID"] = d.ProductID;
  if (!d.Properties.empty()) j["properties"] = valueToJSON(Value(d.Properties));
  return j;
}

Result<net::ConnPtr> usbmuxdDial() { return platform::dialUsbmuxd(kUsbmuxdDialTimeout); }

Dict muxRequest(std::string_view messageType) {
  return Dict{
      {"BundleID", Value("dev.pelko.bridge")}, {"ClientVersionString", Value("pelko-bridge-1.0")},
      {"MessageType", Value(messageType)},     {"ProgName", Value("PelkoBridge")},
      {"kLibUSBMuxVersion", Value(3)},
  };
}

Status muxSendMessage(net::Conn& conn, std::uint32_t tag, const Dict& message) {
  auto encoded = encodeMuxMessage(tag, message);
  if (!encoded) return encoded.error();
  if (auto st = conn.write(std::span<const std::uint8_t>(encoded->header)); !st) return st;
  return conn.write(asBytes(encoded->body));
}

Result<Dict> muxRecvMessage(net::Conn& conn) {
  MuxHeaderBytes raw{};
  if (auto st = net::readFull(conn, raw); !st) return st.error();
  auto header = decodeMuxHeader(raw);
  if (!header) return header.error();
  // The header's length counts the header itself, so the body size is that length minus
  // kMuxHeaderSize.
  auto body = readBody(conn, header->length - kMuxHeaderSize);
  if (!body) return body.error();
  return decodePlistDict(*body);
}

Result<std::optional<std::vector<bridgeDevice>>> usbmuxdListDevices() {
  auto ex = exchange(muxRequest("ListDevices"));
  if (!ex) return ex.error();
  auto list = ex->reply.find("DeviceList");
  // A reply without a DeviceList array gives nullopt instead of an empty list, and devicesJSON
  // renders that as null; entries that are not dictionaries are skipped.
  if (list == ex->reply.end() || !list->second.array()) {
    return std::optional<std::vector<bridgeDevice>>();
  }
  std::vector<bridgeDevice> devices;
  for (const Value& entry : *list->second.array()) {
    if (const Dict* d = entry.dict()) devices.push_back(deviceFromEntry(*d));
  }
  return std::optional<std::vector<bridgeDevice>>(std::move(devices));
}

Result<Dict> usbmuxdReadPairRecord(std::string_view udid) {
  Dict request = muxRequest("ReadPairRecord");
  request["PairRecordID"] = Value(udid);
  auto ex = exchange(request);
  if (!ex) return ex.error();
  // Only the sorted key names are logged, not the record's contents.
  logf("[muxd] ReadPairRecord response keys={}", formatList(sortedKeys(ex->reply)));
  auto data = ex->reply.find("PairRecordData");
  // The PairRecordData bytes are themselves a property list, and decoding them gives the pair
  // record dictionary.
  auto bytes = bytesFromAny(data == ex->reply.end() ? nullptr : &data->second);
  if (!bytes) return Error::wrap("pair record missing data", bytes.error());
  return decodePlistDict(*bytes);
}

Result<net::ConnPtr> usbmuxdConnectToPort(std::int64_t deviceID, int port) {
  Dict request = muxRequest("Connect");
  request["DeviceID"] = Value(deviceID);
  // muxPortNumber converts the port into the form usbmuxd expects on the wire.
  request["PortNumber"] = Value(muxPortNumber(port));
  auto ex = exchange(request);
  if (!ex) return ex.error();
  auto number = ex->reply.find("Number");
  // A missing Number, or a Number of 0, counts as success; any other value is a refusal, and the
  // connection is dropped along with the error.
  if (number != ex->reply.end() && intFromAny(&number->second) != 0) {
    return errorf(ErrorKind::refused, "usbmuxd connect failed for port {}: {}", port,
                  formatValue(number->second));
  }
  // After a successful Connect, this usbmuxd connection itself carries the device port's traffic.
  return std::move(ex->conn);
}

Result<bridgeDevice> resolveConnectedDevice(std::int64_t deviceID, std::string_view udid) {
  auto devices = usbmuxdListDevices();
  if (!devices) return devices.error();
  // A missing DeviceList is treated as an empty list, so the lookup ends in a not-found error.
  std::vector<bridgeDevice> list = devices->value_or(std::vector<bridgeDevice>{});
  // A non-empty udid takes precedence: deviceID is then ignored, and the first device whose UDID
  // matches is returned whatever its DeviceID.
  if (!udid.empty()) {
    for (auto& d : list) {
      if (d.UDID == udid) return d;
    }
    return errorf(ErrorKind::notFound, "could not resolve device for udid {}", udid);
  }
  for (auto& d : list) {
    if (d.DeviceID == deviceID) return d;
  }
  return errorf(ErrorKind::notFound, "could not resolve device for device id {}", deviceID);
}

Json devicesJSON(const std::optional<std::vector<bridgeDevice>>& devices) {
  Json j = Json::object();
  if (!devices) {
    j["devices"] = nullptr;
    return j;
  }
  Json list = Json::array();
  for (const auto& d : *devices) list.push_back(toJSON(d));
  j["devices"] = std::move(list);
  return j;
}

Result<Json> devicesReply() {
  auto devices = usbmuxdListDevices();
  if (!devices) return devices.error();
  return devicesJSON(*devices);
}

}  // namespace corvane
