// The apps installed on a device, from installation_proxy's "Browse".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/value.hpp"

namespace corvane {

inline constexpr std::string_view kInstallationProxyService = "com.apple.mobile.installation_proxy";

// One installed app; the JSON record of "/apps" and the input of the JIT strategies.
struct appInfo {
  std::string BundleID;
  std::string Name;
  std::string Executable;
  std::string Path;
  std::string SignerIdentity;
  std::string ApplicationType;
  std::string URLScheme;
  Dict Raw;  // the entry as the device sent it
};

// {"bundleID":..,"name":..} and the other fields when they are not empty.
Json toJSON(const appInfo& app);

// The record of one installation_proxy entry (the second form takes the entry over as "raw").
appInfo appInfoFromEntry(const Dict& entry);
appInfo appInfoFromEntry(Dict&& entry);
// The first scheme of the entry's first URL type, as text; "" when there is none.
std::string firstURLScheme(const Dict& entry);
// Sorts by Name lower-cased (Unicode simple case mapping), in ascending byte order.
void sortAppsByName(std::vector<appInfo>& apps);
// |s| with every character lower-cased; invalid UTF-8 bytes become U+FFFD.
std::string lowerUnicode(std::string_view s);

// The Browse request sent to installation_proxy.
Dict browseRequest();

// Resolves the device, opens a lockdown session, starts installation_proxy and
// collects every reply of one Browse exchange until "Status" is "Complete", then
// sorts the apps by name. Both connections are closed before it returns. Fails
// with "installation_proxy browse failed: %s" when the device reports an error;
// apps collected before an error are dropped.
Result<std::vector<appInfo>> fetchInstalledApps(std::int64_t deviceID, std::string_view udid);

// The request record of "/apps".
struct listAppsRequest {
  std::int64_t DeviceID = 0;
  std::string UDID;
};
// {"apps":[...]}, or {"apps":null} when the device reported no app.
Json appsJSON(const std::vector<appInfo>& apps);
// The work of "/apps". An error here is answered with status 502 and its text.
Result<Json> appsReply(std::int64_t deviceID, std::string_view udid);

}  // namespace corvane
