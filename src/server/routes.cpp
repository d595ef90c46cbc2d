#include "server/api.hpp"

namespace corvane::server {

// The route table, in its order. Each endpoint is registered once it is built.
void registerRoutes(Router& router) {
  router.handle("/status", handleStatus);
  router.handle("/devices", handleDevices);
  router.handle("/device-info", handleDeviceInfo);
  router.handle("/apps", handleListApps);
  router.handle("/launch-app", handleLaunchApp);
  router.handle("/lockdown/session", handleOpenLockdownSession);
  router.handle("/proxy/ws", handleProxyWebSocket);
  router.handle("/ws", handleWebSocket);
  router.handle("/", rootHandler(handleWebSocket));
}

}  // namespace corvane::server
