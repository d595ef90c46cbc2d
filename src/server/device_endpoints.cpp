// "/devices", "/device-info" and "/apps": the device link's work behind the handler steps.
#include "device/installed_apps.hpp"
#include "device/lockdown.hpp"
#include "device/usbmuxd_client.hpp"
#include "server/api.hpp"

namespace corvane::server {

namespace {

// Step 7 and 8: the work's JSON, or its error as a 502 reply.
void replyOr502(Exchange& ex, const Result<Json>& work) {
  if (!work) {
    httpError(ex.response, work.error().message(), 502);
    return;
  }
  replyJSON(ex, *work);
}

}  // namespace

void handleDevices(const Context& ctx, Exchange& ex) {
  if (!corsAndPreflight(ctx, ex) || !requireMethod(ex, "GET")) return;
  replyOr502(ex, devicesReply());
}

void handleDeviceInfo(const Context& ctx, Exchange& ex) {
  if (!corsAndPreflight(ctx, ex) || !requireMethod(ex, "POST")) return;
  deviceInfoRequest req;
  if (!decodeBody(ex, [&](const JSONRequest& r) { return r.readInt("deviceID", req.DeviceID); })) return;
  replyOr502(ex, deviceInfoReply(req.DeviceID));
}

void handleListApps(const Context& ctx, Exchange& ex) {
  if (!corsAndPreflight(ctx, ex) || !requireMethod(ex, "POST")) return;
  DeviceSelector req;
  if (!decodeBody(ex, [&](const JSONRequest& r) { return req.decode(r); })) return;
  replyOr502(ex, appsReply(req.DeviceID, req.UDID));
}

}  // namespace corvane::server
