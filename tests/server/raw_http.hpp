// A raw HTTP client for driving a live server with exact bytes.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <thread>
#include <vector>

#include "net/socket.hpp"
#include "server/api.hpp"
#include "server/http.hpp"

namespace corvane::server::testing {

struct RawResponse {
  int status = 0;
  std::string head;  // status line and header lines
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string header(std::string_view name) const {
    for (const auto& [k, v] : headers) {
      if (k == name) return v;
    }
    return "";
  }
  int count(std::string_view name) const {
    int n = 0;
    for (const auto& [k, v] : headers) n += k == name;
    return n;
  }
};

// Reads one response (headers, then Content-Length bytes, or to the end) from |conn|.
inline Result<RawResponse> readResponse(net::Conn& conn, std::string& pending) {
  std::uint8_t buf[8192];
  auto fill = [&]() -> Status {
    auto n = conn.read(buf);
    if (!n) return n.error();
    pending.append(reinterpret_cast<char*>(buf), *n);
    return {};
  };
  std::size_t end;
  while ((end = pending.find("\r\n\r\n")) == std::string::npos) {
    if (auto st = fill(); !st) return st.error();
  }
  RawResponse r;
  r.head = pending.substr(0, end);
  pending.erase(0, end + 4);
  r.status = std::stoi(r.head.substr(9, 3));
  std::size_t pos = r.head.find("\r\n");
  while (pos != std::string::npos) {
    std::size_t next = r.head.find("\r\n", pos + 2);
    std::string line = r.head.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
    auto colon = line.find(": ");
    if (colon != std::string::npos) r.headers.emplace_back(line.substr(0, colon), line.substr(colon + 2));
    pos = next;
  }
  std::string len = r.header("Content-Length");
  if (!len.empty()) {
    std::size_t n = std::stoul(len);
    while (pending.size() < n) {
      if (auto st = fill(); !st) return st.error();
    }
    r.body = pending.substr(0, n);
    pending.erase(0, n);
  } else if (r.status != 204 && r.status != 101) {
    while (fill()) {
    }
    r.body = std::move(pending);
    pending.clear();
  }
  return r;
}

// A server with every route, on an ephemeral loopback port, serving on a thread.
class LiveServer {
 public:
  explicit LiveServer(std::shared_ptr<net::TLSContext> tls = nullptr, ServerOptions options = {}) {
    registerRoutes(router_);
    ctx_.usbmuxdReady = [] { return false; };
    server_ = std::make_unique<Server>([this](Exchange& ex) { router_.serve(ctx_, ex); }, options);
    auto l = net::listenTCP("127.0.0.1", 0);
    EXPECT_TRUE(l) << l.error().message();
    port_ = (*l)->port();
    thread_ = std::thread([this, l = std::move(*l), tls]() mutable { served_ = server_->serve(std::move(l), tls); });
  }
  ~LiveServer() {
    server_->shutdown(std::chrono::seconds(1));
    thread_.join();
    server_.reset();
  }
  std::uint16_t port() const { return port_; }
  Server& server() { return *server_; }
  Context& context() { return ctx_; }
  net::ConnPtr dial() {
    auto c = net::dialTCP("127.0.0.1", port_, std::chrono::seconds(2));
    EXPECT_TRUE(c) << c.error().message();
    (*c)->setDeadline(net::after(std::chrono::seconds(20)));
    return std::move(*c);
  }
  // Sends |request| on a new connection and reads one response.
  RawResponse exchange(std::string_view request) {
    auto c = dial();
    EXPECT_TRUE(c->write(request));
    std::string pending;
    auto r = readResponse(*c, pending);
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : RawResponse{};
  }
  Status served() const { return served_; }

 private:
  Router router_;
  Context ctx_;
  std::unique_ptr<Server> server_;
  std::uint16_t port_ = 0;
  std::thread thread_;
  Status served_;
};

}  // namespace corvane::server::testing
