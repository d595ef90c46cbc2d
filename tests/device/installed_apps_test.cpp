/*
 * Tests fetching the installed-app list from a simulated device. fetchInstalledApps resolves the
 * device, opens a lockdown session and starts the installation proxy service. It sends one Browse
 * request and gathers the entries of every batch reply until a Complete status, turning each entry
 * into an appInfo and sorting by lower-cased name. appsReply runs the same fetch and wraps the
 * result for JSON encoding. The AppRecords cases exercise the per-entry helpers without a device,
 * and each SimTest case calls startSim first and checks afterwards that every resource counted
 * before the call was released.
 */
#include "device/installed_apps.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/plist.hpp"
#include "device/lockdown.hpp"
#include "scripted_conn.hpp"
#include "sim_fixture.hpp"

namespace corvane {
namespace {

using testing::countResources;
using testing::exampleDevice;
using ::testing::HasSubstr;
using testing::SimDevice;
using testing::toString;

// XML declaration and DOCTYPE that the plist encoder writes before every body; the expected Browse
// frame below is built on it.
constexpr std::string_view kXMLHead =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
    "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n";
// Service name used to pick the Browse request out of all the service messages the simulator
// recorded.
constexpr std::string_view kProxy = "com.apple.mobile.installation_proxy";

// Builds a bare app entry: CFBundleExecutable falls back to the identifier when name is empty, and
// an empty display or name leaves that key out, so app("m.mike", "", "") has no name keys and is
// listed under its identifier.
Dict app(std::string id, std::string display, std::string name) {
  Dict e{{"CFBundleIdentifier", Value(id)}, {"CFBundleExecutable", Value(name.empty() ? id : name)}};
  if (!display.empty()) e["CFBundleDisplayName"] = Value(display);
  if (!name.empty()) e["CFBundleName"] = Value(name);
  return e;
}

// Collects each record's Name in order, so a sort can be checked against one expected vector.
std::vector<std::string> names(const std::vector<appInfo>& apps) {
  std::vector<std::string> out;
  for (const auto& a : apps) out.push_back(a.Name);
  return out;
}

class InstalledApps : public testing::SimTest {};

TEST_F(InstalledApps, CollectsEveryBatchAndSortsByName) {
  SimDevice d = exampleDevice(1, "udid-1");
  // Display names win over CFBundleName. Of the last two entries, which have no display name, one
  // falls back to its name and the other to its identifier.
  d.apps = {app("b.beta", "beta", "Beta"), app("a.alpha", "Alpha", ""), app("a.alpha2", "alpha2", ""),
            app("z.zulu", "", "Zulu"), app("m.mike", "", "")};
  d.browseBatch = 2;  // three "BrowsingApplications" replies, then "Complete"
  startSim({d});
  // Counts taken before the fetch, so expectNothingLeft can check that the call released every
  // connection and resource it opened.
  auto before = countResources();
  ::testing::internal::CaptureStderr();
  auto apps = fetchInstalledApps(0, "udid-1");
  std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(apps.has_value()) << apps.error().message();
  // Case is ignored in the order: "Alpha" and "alpha2" lower-case to "alpha" and "alpha2", and
  // "Zulu" follows "m.mike" because its lowered form starts with z.
  EXPECT_EQ(names(*apps), (std::vector<std::string>{"Alpha", "alpha2", "beta", "m.mike", "Zulu"}));

  // The Browse request, byte for byte, on the TLS service connection.
  std::vector<testing::RecordedServiceMessage> proxy;
  for (auto& m : sim_->serviceRequests()) {
    if (m.service == kProxy) proxy.push_back(m);
  }
  // One Browse covers every batch; the later batch replies arrive without another request.
  ASSERT_EQ(proxy.size(), 1u);
  EXPECT_TRUE(proxy[0].overTLS);
  // substr(4) drops the 4-byte length prefix, so only the XML body is compared.
  EXPECT_EQ(
      toString(proxy[0].frame).substr(4),
      std::string(kXMLHead) +
          "<plist version=\"1.0\"><dict><key>ClientOptions</key><dict>"
          "<key>ApplicationType</key><string>Any</string>"
          "<key>ReturnAttributes</key><array>"
          "<string>CFBundleIdentifier</string><string>CFBundleDisplayName</string>"
          "<string>CFBundleName</string><string>CFBundleExecutable</string><string>Path</string>"
          "<string>SignerIdentity</string><string>ApplicationType</string><string>CFBundleURLTypes</string>"
          "</array></dict><key>Command</key><string>Browse</string></dict></plist>");

  EXPECT_THAT(log, HasSubstr("[ios] Sent installation_proxy Browse request\n"));
  // Batch replies carry the list and its counters, while the final reply carries only Status, so
  // both key lists must be logged.
  EXPECT_THAT(log,
              HasSubstr("[ios] installation_proxy response keys: [CurrentAmount CurrentIndex CurrentList "
                        "Status Total]\n"));
  EXPECT_THAT(log, HasSubstr("[ios] installation_proxy response keys: [Status]\n"));
  expectNothingLeft(before);
}

TEST_F(InstalledApps, RecordFieldsAndJSON) {
  SimDevice d = exampleDevice(1, "udid-1");
  // An entry holding every returned attribute, an empty display name, and a name with characters
  // that JSON output must escape.
  Dict full{
      {"ApplicationType", Value("User")},
      {"CFBundleDisplayName", Value("")},
      {"CFBundleExecutable", Value("Demo")},
      {"CFBundleIdentifier", Value("com.example.demo")},
      {"CFBundleName", Value("Demo <&>")},
      {"CFBundleURLTypes",
       Value(Array{Value(Dict{{"CFBundleURLSchemes", Value(Array{Value("demo"), Value("x")})}}),
                   Value(Dict{{"CFBundleURLSchemes", Value(Array{Value("later")})}})})},
      {"Path", Value("/private/var/containers/Bundle/Application/X/Demo.app")},
      {"SignerIdentity", Value("Apple Development: Someone")},
  };
  d.apps = {full};
  startSim({d});
  // Lookup by device number with an empty UDID; the Failures cases show that a non-empty UDID is
  // resolved instead.
  auto apps = fetchInstalledApps(1, "");
  ASSERT_TRUE(apps.has_value()) << apps.error().message();
  ASSERT_EQ(apps->size(), 1u);
  const appInfo& a = (*apps)[0];
  EXPECT_EQ(a.BundleID, "com.example.demo");
  EXPECT_EQ(a.Name, "Demo <&>");  // an empty display name gives way to CFBundleName
  EXPECT_EQ(a.Executable, "Demo");
  EXPECT_EQ(a.Path, "/private/var/containers/Bundle/Application/X/Demo.app");
  EXPECT_EQ(a.SignerIdentity, "Apple Development: Someone");
  EXPECT_EQ(a.ApplicationType, "User");
  // Only the first scheme of the first URL type is kept; "x" and "later" remain only in Raw.
  EXPECT_EQ(a.URLScheme, "demo");
  EXPECT_EQ(a.Raw, full);  // the entry exactly as received, URL types included

  auto reply = appsReply(1, "");
  ASSERT_TRUE(reply.has_value()) << reply.error().message();
  EXPECT_EQ(
      encodeJSONReply(*reply),
      "{\"apps\":[{\"bundleID\":\"com.example.demo\",\"name\":\"Demo \\u003c\\u0026\\u003e\","
      "\"executable\":\"Demo\",\"path\":\"/private/var/containers/Bundle/Application/X/Demo.app\","
      "\"signerIdentity\":\"Apple Development: Someone\",\"applicationType\":\"User\",\"urlScheme\":\"demo\","
      "\"raw\":{\"ApplicationType\":\"User\",\"CFBundleDisplayName\":\"\",\"CFBundleExecutable\":\"Demo\","
      "\"CFBundleIdentifier\":\"com.example.demo\",\"CFBundleName\":\"Demo \\u003c\\u0026\\u003e\","
      "\"CFBundleURLTypes\":[{\"CFBundleURLSchemes\":[\"demo\",\"x\"]},{\"CFBundleURLSchemes\":[\"later\"]}],"
      "\"Path\":\"/private/var/containers/Bundle/Application/X/Demo.app\","
      "\"SignerIdentity\":\"Apple Development: Someone\"}}]}\n");
}

// Status is matched regardless of case: the simulator ends its replies with "complete", and every
// example app must still come back.
TEST_F(InstalledApps, LowerCaseCompleteEndsTheExchange) {
  SimDevice d = exampleDevice(1, "udid-1");
  d.faults.completeStatus = "complete";
  startSim({d});
  auto apps = fetchInstalledApps(1, "");
  ASSERT_TRUE(apps.has_value()) << apps.error().message();
  EXPECT_EQ(apps->size(), d.apps.size());
}

TEST_F(InstalledApps, NoAppsGivesNull) {
  SimDevice d = exampleDevice(1, "udid-1");
  d.apps.clear();
  startSim({d});
  auto reply = appsReply(0, "udid-1");
  ASSERT_TRUE(reply.has_value()) << reply.error().message();
  // An empty list is encoded as JSON null, not as an empty array.
  EXPECT_EQ(encodeJSONReply(*reply), "{\"apps\":null}\n");
}

TEST_F(InstalledApps, Failures) {
  struct Case {
    const char* name;
    std::function<void(SimDevice&)> setup;
    std::int64_t number;
    std::string udid;
    std::string error;
    // Expected stderr fragment, left empty for cases whose log is not checked.
    std::string log = "";
  };
  // An unknown UDID and an unknown device number fail during device resolution. A close between
  // frames gives a clean EOF, while a close inside a frame gives unexpected EOF.
  const Case cases[] = {
      {"unknown UDID", [](SimDevice&) {}, 1, "nope", "could not resolve device for udid nope"},
      {"unknown device number", [](SimDevice&) {}, 8, "", "could not resolve device for device id 8"},
      {"session refused", [](SimDevice& d) { d.faults.startSessionError = "InvalidHostID"; }, 1, "",
       "StartSession failed: InvalidHostID"},
      {"service refused", [](SimDevice& d) { d.faults.startServiceError = "ServiceProhibited"; }, 1, "",
       "StartService failed: ServiceProhibited"},
      {"browse error", [](SimDevice& d) { d.faults.browseError = "InstallProhibited"; }, 1, "",
       "installation_proxy browse failed: InstallProhibited"},
      {"closed before Complete", [](SimDevice& d) { d.faults.browseCloseAfter = 1; }, 1, "", "EOF",
       "[ios] installation_proxy recv error: EOF\n"},
      {"closed in the middle of a reply",
       [](SimDevice& d) {
         // Closing partway through the second batch frame cuts a body short, unlike the clean
         // close after the first.
         d.faults.browseCloseAfter = 2;
         d.faults.browseCloseMidFrame = true;
       },
       1, "", "unexpected EOF", "[ios] installation_proxy recv error: unexpected EOF\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SimDevice d = exampleDevice(1, "udid-1");
    c.setup(d);
    startSim({d});
    auto before = countResources();
    ::testing::internal::CaptureStderr();
    auto apps = fetchInstalledApps(c.number, c.udid);
    std::string log = ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(apps.has_value());
    EXPECT_EQ(apps.error().message(), c.error);
    if (!c.log.empty()) {
      EXPECT_THAT(log, HasSubstr(c.log));
    }
    // appsReply must report exactly the same message for the same inputs, so it passes the fetch
    // error through unchanged.
    auto reply = appsReply(c.number, c.udid);
    ASSERT_FALSE(reply.has_value());
    EXPECT_EQ(reply.error().message(), c.error);
    // Checked once per case, so a leak in any failure path shows up under that case's trace.
    expectNothingLeft(before);
  }
}

TEST(AppRecords, NameFallsBackInOrder) {
  struct Case {
    const char* name;
    Dict entry;
    std::string want;
  };
  // Name comes from the display name, then CFBundleName, then the identifier, skipping empty
  // strings. A data name is read as its bytes' text, while a number name with no identifier gives
  // an empty name.
  const Case cases[] = {
      {"display name", app("id", "Display", "Name"), "Display"},
      {"empty display name",
       Dict{{"CFBundleDisplayName", Value("")},
            {"CFBundleName", Value("Name")},
            {"CFBundleIdentifier", Value("id")}},
       "Name"},
      {"bundle identifier", Dict{{"CFBundleName", Value("")}, {"CFBundleIdentifier", Value("id")}}, "id"},
      {"name as data", Dict{{"CFBundleName", Value(Bytes{'d', 'a', 't', 'a'})}}, "data"},
      {"nothing", Dict{{"CFBundleName", Value(7)}}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(appInfoFromEntry(c.entry).Name, c.want);
  }
}

TEST(AppRecords, FirstURLSchemeOnly) {
  // Helpers that build an entry holding the given URL types, and one URL type holding the given
  // schemes.
  auto types = [](Array t) { return Dict{{"CFBundleURLTypes", Value(std::move(t))}}; };
  auto schemes = [](Array s) { return Value(Dict{{"CFBundleURLSchemes", Value(std::move(s))}}); };
  struct Case {
    const char* name;
    Dict entry;
    std::string want;
  };
  // Only the first URL type is consulted: when it lacks schemes, has an empty list, or is not a
  // dictionary, the result is empty even though the second type has "c". Non-string schemes are
  // formatted, a number as its digits and a list as its items in brackets.
  const Case cases[] = {
      {"first of the first", types({schemes({Value("a"), Value("b")}), schemes({Value("c")})}), "a"},
      {"first type without schemes", types({Value(Dict{}), schemes({Value("c")})}), ""},
      {"first type with no scheme", types({schemes({}), schemes({Value("c")})}), ""},
      {"first type not a dictionary", types({Value("x"), schemes({Value("c")})}), ""},
      {"no types", types({}), ""},
      {"types not a list", Dict{{"CFBundleURLTypes", Value("x")}}, ""},
      {"scheme that is a number", types({schemes({Value(42)})}), "42"},
      {"scheme that is a list", types({schemes({Value(Array{Value("p"), Value(1)})})}), "[p 1]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(firstURLScheme(c.entry), c.want);
  }
  // A record with no scheme leaves urlScheme out of its JSON. Of the empty text fields, only
  // bundleID and name are written.
  EXPECT_EQ(toJSON(appInfoFromEntry(types({Value(Dict{}), schemes({Value("c")})}))).dump(),
            "{\"bundleID\":\"\",\"name\":\"\",\"raw\":{\"CFBundleURLTypes\":[{},{\"CFBundleURLSchemes\":["
            "\"c\"]}]}}");
}

TEST(AppRecords, RawIsTheEntryWholeWhetherCopiedOrTakenOver) {
  // Realistic entries hold every value kind a device sends: nested lists and
  // dictionaries, booleans, unsigned integers, several URL types.
  std::vector<Dict> entries = testing::realisticApps(4);
  entries.push_back(Dict{{"CFBundleIdentifier", Value("x")},
                         {"Data", Value(Bytes{0, 1, 254})},
                         {"Date", Value(Date{0})},
                         {"Negative", Value(std::int64_t{-5})},
                         {"Real", Value(1.5)}});
  for (const Dict& entry : entries) {
    SCOPED_TRACE(stringFromAny(Value(entry).find("CFBundleIdentifier")));
    // One call passes an lvalue and the other a temporary, and both must give the same record.
    appInfo copied = appInfoFromEntry(entry);
    appInfo taken = appInfoFromEntry(Dict(entry));
    EXPECT_EQ(copied.Raw, entry);
    EXPECT_EQ(taken.Raw, entry);
    EXPECT_EQ(taken.URLScheme, copied.URLScheme);
    Json j = toJSON(taken);
    // raw must match the general Value-to-JSON conversion for every value kind, including data,
    // date, negative and real values.
    EXPECT_EQ(j["raw"].dump(), valueToJSON(Value(entry)).dump());
    EXPECT_EQ(j.dump(), toJSON(copied).dump());
  }
}

TEST(AppRecords, SortsByUnicodeLowerCase) {
  // Lower-casing covers letters outside ASCII, such as É and Δ.
  EXPECT_EQ(lowerUnicode("ÉCOLE Δelta ABC"), "école δelta abc");
  EXPECT_EQ(lowerUnicode(std::string("a\xff"
                                     "B")),
            "a\xEF\xBF\xBD"
            "b");  // invalid byte -> U+FFFD
  std::vector<appInfo> apps(4);
  apps[0].Name = "beta";
  apps[1].Name = "Émile";
  apps[2].Name = "alpha2";
  apps[3].Name = "Alpha";
  // Sorting compares the lowered names: "Alpha" becomes "alpha", a prefix of "alpha2", so it comes
  // first.
  sortAppsByName(apps);
  // "émile" sorts after the ASCII letters, byte by byte.
  EXPECT_EQ(names(apps), (std::vector<std::string>{"Alpha", "alpha2", "beta", "Émile"}));
  // withEmpty[1] keeps the default empty Name, which must end up in front of "a".
  std::vector<appInfo> withEmpty(2);
  withEmpty[0].Name = "a";
  sortAppsByName(withEmpty);
  EXPECT_EQ(withEmpty[0].Name, "");  // no name at all sorts first
}

}  // namespace
}  // namespace corvane
