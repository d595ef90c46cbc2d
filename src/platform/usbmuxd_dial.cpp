// Dialling usbmuxd, apart from the address parsing so that parsing links without the socket layer.
#include "net/socket.hpp"
#include "platform/usbmuxd_address.hpp"

namespace corvane::platform {

Result<net::ConnPtr> dialUsbmuxdAt(const UsbmuxdAddress& address, std::chrono::milliseconds timeout) {
  if (address.isUnix) return net::dialUnix(address.path, timeout);
  return net::dialTCP(address.host, address.port, timeout);
}

Result<net::ConnPtr> dialUsbmuxd(std::chrono::milliseconds timeout) {
  auto address = usbmuxdAddress();
  if (!address) return address.error();
  return dialUsbmuxdAt(*address, timeout);
}

}  // namespace corvane::platform
