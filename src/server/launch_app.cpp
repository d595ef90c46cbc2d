// "/launch-app": start an app through the external device tools, one after the other
// under one 15-second deadline.
#include <string>

#include "core/log.hpp"
#include "platform/process.hpp"
#include "server/api.hpp"

namespace corvane::server {

namespace {

// Strips ASCII whitespace from both ends: "  err\n" becomes "err", and empty or all-whitespace
// input becomes "".
std::string trimmed(std::string_view s) {
  auto b = s.find_first_not_of(" \t\r\n\v\f");
  if (b == std::string_view::npos) return "";
  auto e = s.find_last_not_of(" \t\r\n\v\f");
  return std::string(s.substr(b, e - b + 1));
}

}  // namespace

// Reads deviceID, udid and bundleID, rejects values beginning with "-", and then tries two launch
// tools in order.
void handleLaunchApp(const Context& ctx, Exchange& ex) {
  if (!corsAndPreflight(ctx, ex) || !requireMethod(ex, "POST")) return;
  std::int64_t deviceID = 0;  // accepted and not used
  std::string udid, bundleID;
  if (!decodeBody(ex, [&](const JSONRequest& r) -> Status {
        if (auto st = r.readInt("deviceID", deviceID); !st) return st;
        if (auto st = r.readString("udid", udid); !st) return st;
        return r.readString("bundleID", bundleID);
      })) {
    return;
  }
  // The tools would take a leading "-" for one of their options.
  for (auto [name, value] : {std::pair<std::string_view, std::string_view>{"bundleID", bundleID}, {"udid", udid}}) {
    // bundleID "-x" gets a 400 reply: invalid bundleID: must not begin with "-".
    if (value.starts_with("-")) {
      httpError(ex.response, fmt::format("invalid {}: must not begin with \"-\"", name), 400);
      return;
    }
  }

  // The deadline is computed once, so the second tool gets only what remains of the 15 seconds.
  platform::ProcessOptions options{true, net::after(std::chrono::seconds(15))};
  // On success, replies {"method": method, "status": "launched"}. On failure, records the tool,
  // the error and the trimmed output.
  auto attempt = [&](std::string_view method, std::string_view tool, std::vector<std::string> argv,
                     std::string_view printed, std::string& failure) {
    auto run = platform::runProcessCollecting(argv, options);
    if (run.ok()) {
      printOut(fmt::format("[launch] launched via {}\n", printed));
      Json j;
      j["method"] = method;
      j["status"] = "launched";
      replyJSON(ex, j);
      return true;
    }
    failure = fmt::format("{}: {} ({})", tool, run.error->message(), trimmed(run.result.output));
    return false;
  };
  std::string first, second;
  // Only pymobiledevice3 is given no udid; go-ios runs only when it fails.
  if (attempt("pymobiledevice3", "pymobiledevice3", {"pymobiledevice3", "developer", "dvt", "launch", bundleID},
              "pymobiledevice3", first)) {
    return;
  }
  if (attempt("go-ios", "go-ios", {"ios", "launch", bundleID, "--udid", udid}, "go-ios CLI", second)) return;
  // Both failures are joined with " | " into a 500 reply.
  std::string text = fmt::format("All cross-platform launch methods failed: {} | {}", first, second);
  printOut(fmt::format("[launch] error: {}\n", text));
  httpError(ex.response, text, 500);
}

}  // namespace corvane::server
