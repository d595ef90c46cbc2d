/*
 * Lists the apps installed on a connected device through the installation_proxy service and shapes
 * them as JSON. fetchInstalledApps resolves the device, opens a lockdown session, starts the
 * service and sends the Browse request. It then collects the CurrentList batches of each reply
 * until Status reads Complete, turning each entry into an appInfo via appInfoFromEntry and sorting
 * them by Unicode-lowered name. appsReply wraps the fetch and appsJSON, which emits each record
 * through toJSON. The UTF-8 helpers serve only that lowering.
 */
#include "device/installed_apps.hpp"

#include <locale.h>
#include <wctype.h>

#include <algorithm>

#include "core/log.hpp"
#include "device/lockdown.hpp"
#include "device/usbmuxd_client.hpp"

namespace corvane {

namespace {

const Value* member(const Dict& d, std::string_view key) {
  auto it = d.find(key);
  return it == d.end() ? nullptr : &it->second;
}

// Decodes one UTF-8 sequence at |s[i]|; returns the code point and advances |i|,
// or U+FFFD and one byte for anything that is not a valid, shortest sequence.
char32_t nextCodePoint(std::string_view s, std::size_t& i) {
  auto c = static_cast<unsigned char>(s[i]);
  // The lead byte fixes the sequence length: 0xxxxxxx is 1, 110xxxxx is 2, 1110xxxx is 3 and
  // 11110xxx is 4. Continuation bytes and bytes from 0xF8 up get length 0.
  int len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
  if (len == 0 || i + len > s.size()) {
    ++i;
    return 0xFFFD;
  }
  char32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
  for (int k = 1; k < len; ++k) {
    auto cc = static_cast<unsigned char>(s[i + k]);
    if ((cc >> 6) != 0x2) {
      ++i;
      return 0xFFFD;
    }
    cp = (cp << 6) | (cc & 0x3F);
  }
  // kMin rejects overlong forms. For example, C0 80 decodes to 0, which is below kMin[2] = 0x80,
  // so C0 yields U+FFFD and the lone 80 yields another. Surrogates and values above U+10FFFF fail
  // too.
  static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++i;
    return 0xFFFD;
  }
  i += len;
  return cp;
}

void appendUTF8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// The UTF-8 character-type locale for case mapping, made once; nullptr when the
// system has none (only ASCII is lowered then).
locale_t utf8Locale() {
  // As a function-local static, newlocale runs once, and every later call shares that locale.
  static locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  return loc;
}

bool equalFoldASCII(std::string_view a, std::string_view b) {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; };
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return lower(x) == lower(y); });
}

}  // namespace

std::string lowerUnicode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  locale_t loc = utf8Locale();
  for (std::size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    // ASCII is lowered here without the locale, so it is lowered even when no UTF-8 locale exists.
    if (c < 0x80) {
      out += static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
      ++i;
      continue;
    }
    char32_t cp = nextCodePoint(s, i);
    // Invalid bytes reach this point as U+FFFD, so each comes out as that character's three bytes.
    if (loc) cp = static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp), loc));
    appendUTF8(out, cp);
  }
  return out;
}

std::string firstURLScheme(const Dict& entry) {
  const Value* types = member(entry, "CFBundleURLTypes");
  // Only the first URL type and its first scheme are read; any missing or wrongly typed level
  // gives an empty string.
  if (!types || !types->array() || types->array()->empty()) return "";
  const Value& first = types->array()->front();
  if (!first.dict()) return "";
  const Value* schemes = first.find("CFBundleURLSchemes");
  if (!schemes || !schemes->array() || schemes->array()->empty()) return "";
  const Value& scheme = schemes->array()->front();
  // A scheme that is not a string is printed in its %v form; the integer 5, for example, becomes
  // "5".
  if (const std::string* s = scheme.string()) return *s;
  return formatValue(scheme);
}

appInfo appInfoFromEntry(const Dict& entry) { return appInfoFromEntry(Dict(entry)); }

appInfo appInfoFromEntry(Dict&& entry) {
  appInfo a;
  a.BundleID = stringFromAny(member(entry, "CFBundleIdentifier"));
  std::string display = stringFromAny(member(entry, "CFBundleDisplayName"));
  std::string name = stringFromAny(member(entry, "CFBundleName"));
  // The name falls back from display name to bundle name to bundle ID, so it is empty only when
  // all three are.
  a.Name = firstNonEmpty({display, name, a.BundleID});
  a.Executable = stringFromAny(member(entry, "CFBundleExecutable"));
  a.Path = stringFromAny(member(entry, "Path"));
  a.SignerIdentity = stringFromAny(member(entry, "SignerIdentity"));
  a.ApplicationType = stringFromAny(member(entry, "ApplicationType"));
  a.URLScheme = firstURLScheme(entry);
  // Raw takes the entry last, after every field above has been read from it.
  a.Raw = std::move(entry);
  return a;
}

void sortAppsByName(std::vector<appInfo>& apps) {
  std::vector<std::pair<std::string, appInfo>> keyed;
  keyed.reserve(apps.size());
  // Each key is lowered once here rather than in every comparison. Byte comparison of UTF-8
  // follows code point order. std::sort is not stable, so apps with equal lowered names come out
  // in no fixed order.
  for (auto& a : apps) keyed.emplace_back(lowerUnicode(a.Name), std::move(a));
  std::sort(keyed.begin(), keyed.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
  apps.clear();
  for (auto& k : keyed) apps.push_back(std::move(k.second));
}

Json toJSON(const appInfo& app) {
  Json j = Json::object();
  // bundleID and name are always written; the other fields appear only when non-empty.
  j["bundleID"] = app.BundleID;
  j["name"] = app.Name;
  if (!app.Executable.empty()) j["executable"] = app.Executable;
  if (!app.Path.empty()) j["path"] = app.Path;
  if (!app.SignerIdentity.empty()) j["signerIdentity"] = app.SignerIdentity;
  if (!app.ApplicationType.empty()) j["applicationType"] = app.ApplicationType;
  if (!app.URLScheme.empty()) j["urlScheme"] = app.URLScheme;
  if (!app.Raw.empty()) {
    // The dictionary case of valueToJSON, without first copying the entry into a Value.
    Json raw = Json::object();
    auto& entries = raw.get_ref<Json::object_t&>();
    entries.reserve(app.Raw.size());
    for (const auto& [k, v] : app.Raw) entries.emplace_back(k, valueToJSON(v));
    j["raw"] = std::move(raw);
  }
  return j;
}

Dict browseRequest() {
  Array attributes{Value("CFBundleIdentifier"),
                   Value("CFBundleDisplayName"),
                   Value("CFBundleName"),
                   Value("CFBundleExecutable"),
                   Value("Path"),
                   Value("SignerIdentity"),
                   Value("ApplicationType"),
                   Value("CFBundleURLTypes")};
  // ReturnAttributes asks for exactly the keys that appInfoFromEntry reads, and ApplicationType
  // Any asks for every kind of app.
  Dict options{{"ApplicationType", Value("Any")}, {"ReturnAttributes", Value(std::move(attributes))}};
  return Dict{{"ClientOptions", Value(std::move(options))}, {"Command", Value("Browse")}};
}

Result<std::vector<appInfo>> fetchInstalledApps(std::int64_t deviceID, std::string_view udid) {
  auto device = resolveConnectedDevice(deviceID, udid);
  if (!device) return device.error();
  auto session = lockdownSession(device->DeviceID, device->UDID);
  if (!session) return session.error();
  auto service = startLockdownService(*session, device->DeviceID, kInstallationProxyService);
  if (!service) return service.error();
  plistServiceClient proxy(std::move(*service));

  if (auto st = proxy.send(browseRequest()); !st) return st.error();
  logf("[ios] Sent installation_proxy Browse request");

  std::vector<appInfo> apps;
  // Replies arrive until one has a Status of Complete in any ASCII case. A recv failure or a
  // non-empty Error returns at once, and apps gathered so far are dropped.
  for (;;) {
    auto reply = proxy.recv();
    if (!reply) {
      logf("[ios] installation_proxy recv error: {}", reply.error().message());
      return reply.error();
    }
    logf("[ios] installation_proxy response keys: {}", formatList(sortedKeys(*reply)));
    if (auto err = stringFromAny(member(*reply, "Error")); !err.empty()) {
      return errorf("installation_proxy browse failed: {}", err);
    }
    // The reply is not needed after this, so its entries move into the records.
    if (auto list = reply->find("CurrentList"); list != reply->end()) {
      if (Array* entries = list->second.get<Array>()) {
        for (Value& entry : *entries) {
          // Entries that are not dictionaries are skipped.
          if (Dict* d = entry.get<Dict>()) apps.push_back(appInfoFromEntry(std::move(*d)));
        }
      }
    }
    if (equalFoldASCII(stringFromAny(member(*reply, "Status")), "Complete")) break;
  }
  sortAppsByName(apps);
  return apps;
}

Json appsJSON(const std::vector<appInfo>& apps) {
  Json j = Json::object();
  // A device with no apps gives {"apps": null}, not an empty array.
  if (apps.empty()) {
    j["apps"] = nullptr;
    return j;
  }
  Json list = Json::array();
  for (const auto& a : apps) list.push_back(toJSON(a));
  j["apps"] = std::move(list);
  return j;
}

Result<Json> appsReply(std::int64_t deviceID, std::string_view udid) {
  auto apps = fetchInstalledApps(deviceID, udid);
  if (!apps) return apps.error();
  return appsJSON(*apps);
}

}  // namespace corvane
