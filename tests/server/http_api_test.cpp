// The HTTP frame against a live server on loopback, driven with raw bytes.
#include <gtest/gtest.h>

#include "core/log.hpp"
#include "server/raw_http.hpp"
#include "server/tls_localhost.hpp"

#include <filesystem>
#include <fstream>

namespace corvane::server {
namespace {

using testing::LiveServer;
using testing::RawResponse;

std::string get(std::string_view path, std::string_view extra = "", std::string_view method = "GET") {
  return fmt::format("{} {} HTTP/1.1\r\nHost: 127.0.0.1\r\n{}Connection: close\r\n\r\n", method, path, extra);
}

TEST(HttpApi, StatusReplyIsExactJSON) {
  LiveServer s;
  for (std::string_view method : {"GET", "POST"}) {
    SCOPED_TRACE(method);
    RawResponse r = s.exchange(get("/status", "", method));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    EXPECT_EQ(r.body, "{\"status\":\"ok\",\"version\":\"1.0.0\",\"platform\":\"linux\",\"arch\":\"amd64\","
                      "\"usbmuxd_ready\":false}\n");
    EXPECT_EQ(r.header("Access-Control-Allow-Origin"), "*");
  }
  EXPECT_EQ(s.exchange(get("/")).body, s.exchange(get("/status")).body);
}

TEST(HttpApi, PreflightFromLocalhostWithPrivateNetwork) {
  LiveServer s;
  RawResponse r = s.exchange(get("/status",
                                 "Origin: http://localhost:80\r\nAccess-Control-Request-Method: GET\r\n"
                                 "Access-Control-Request-Private-Network: TRUE\r\n",
                                 "OPTIONS"));
  EXPECT_EQ(r.status, 204);
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(r.header("Access-Control-Allow-Origin"), "http://localhost:80");
  EXPECT_EQ(r.header("Access-Control-Allow-Private-Network"), "true");
  EXPECT_EQ(r.header("Access-Control-Max-Age"), "86400");
  EXPECT_EQ(r.header("Access-Control-Allow-Methods"), "GET, POST, OPTIONS");
  EXPECT_EQ(r.header("Access-Control-Allow-Headers"), "Content-Type");
  EXPECT_EQ(r.count("Vary"), 4);
  EXPECT_NE(r.head.find("Vary: Origin\r\nVary: Access-Control-Request-Method\r\nVary: "
                        "Access-Control-Request-Headers\r\nVary: Access-Control-Request-Private-Network"),
            std::string::npos);
  // Without the private-network request header the allowance is not sent.
  r = s.exchange(get("/status", "Origin: http://127.0.0.1:3000\r\n", "OPTIONS"));
  EXPECT_EQ(r.status, 204);
  EXPECT_EQ(r.count("Access-Control-Allow-Private-Network"), 0);
}

TEST(HttpApi, OriginRules) {
  struct Case {
    std::string origin;
    bool allowed;
  } cases[] = {
      {"https://corvane.app", true},        {"https://www.corvane.app", true},
      {"https://beta.corvane.app", true},   {"http://localhost", true},
      {"https://127.0.0.1", true},          {"http://127.0.0.1:8080", true},
      {"http://localhost:", true},          {"https://localhost:443", false},
      {"http://[::1]", false},              {"https://corvane.app/", false},
      {"https://corvane.app:443", false},   {"HTTPS://corvane.app", false},
      {"http://localhost.evil.com", false}, {"null", false},
  };
  LiveServer s;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.origin);
    EXPECT_EQ(isAllowedOrigin(Settings{}, c.origin), c.allowed);
    RawResponse r = s.exchange(get("/status", "Origin: " + c.origin + "\r\n", "OPTIONS"));
    if (c.allowed) {
      EXPECT_EQ(r.status, 204);
      EXPECT_EQ(r.header("Access-Control-Allow-Origin"), c.origin);
    } else {
      EXPECT_EQ(r.status, 403);
      EXPECT_EQ(r.body, "Forbidden Origin\n");
      EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff");
      EXPECT_EQ(r.count("Access-Control-Allow-Origin"), 0);
      EXPECT_EQ(r.count("Vary"), 0);
    }
  }
}

TEST(HttpApi, HostMustNameLoopback) {
  struct Case {
    std::string host;
    bool allowed;
  } cases[] = {
      {"localhost", true},       {"localhost:51925", true}, {"127.0.0.1:51925", true},
      {"[::1]:51925", true},     {"[::1]", true},           {"LocalHost", true},
      {"evil.example", false},   {"evil.example:51925", false}, {"127.0.0.1.evil.example", false},
      {"127.0.0.2", false},      {"::1", false},            {"localhost:x", false},
      {"", false},
  };
  LiveServer s;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(isLoopbackHost(c.host), c.allowed);
    for (std::string_view path : {"/devices", "/status", "/ws", "/nowhere"}) {
      auto req = fmt::format("GET {} HTTP/1.1\r\nHost: {}\r\nConnection: close\r\n\r\n", path, c.host);
      RawResponse r = s.exchange(req);
      if (c.allowed) {
        EXPECT_NE(r.status, 403);
      } else {
        EXPECT_EQ(r.status, 403) << path;
        EXPECT_EQ(r.body, "Forbidden Host\n");
      }
    }
  }
  // A WebSocket upgrade with a foreign Host is refused before the upgrade.
  RawResponse r = s.exchange(
      "GET / HTTP/1.1\r\nHost: rebound.example:51925\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
  EXPECT_EQ(r.status, 403);
}

TEST(HttpApi, RoutesMatchExactly) {
  LiveServer s;
  for (std::string_view path : {"/status/", "/nowhere", "/STATUS", "/status/x"}) {
    SCOPED_TRACE(path);
    RawResponse r = s.exchange(get(path, "Origin: https://evil.example\r\n"));
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, "404 page not found\n");
    EXPECT_EQ(r.count("Access-Control-Allow-Origin"), 0);
  }
  EXPECT_EQ(s.exchange(get("/status?x=1")).status, 200);
}

TEST(HttpApi, KeepAliveServesSeveralRequestsOnOneConnection) {
  LiveServer s;
  auto c = s.dial();
  std::string pending;
  // Two requests in one write (pipelined), then a third.
  std::string one = "GET /status HTTP/1.1\r\nHost: localhost\r\n\r\n";
  ASSERT_TRUE(c->write(one + one));
  for (int i = 0; i < 2; ++i) {
    auto r = testing::readResponse(*c, pending);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->status, 200);
  }
  ASSERT_TRUE(c->write(one));
  auto r = testing::readResponse(*c, pending);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

TEST(HttpApi, MalformedInputGetsAClearReplyAndTheServerKeepsServing) {
  LiveServer s;
  struct Case {
    std::string name;
    std::string request;
    int status;
  } cases[] = {
      {"bad request line", "GARBAGE\r\n\r\n", 400},
      {"bad version", "GET / HTTP/9.9\r\nHost: localhost\r\n\r\n", 400},
      {"missing host", "GET /status HTTP/1.1\r\n\r\n", 400},
      {"oversized headers",
       "GET /status HTTP/1.1\r\nHost: localhost\r\nX-Big: " + std::string(2 << 20, 'a') + "\r\n\r\n", 431},
      {"bad header line", "GET /status HTTP/1.1\r\nHost: localhost\r\nNoColon\r\n\r\n", 400},
      {"bad chunked body",
       "POST /status HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n\r\n", 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto conn = s.dial();
    (void)conn->write(c.request);  // the server may answer and close before it has read everything
    std::string pending;
    auto r = testing::readResponse(*conn, pending);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->header("Connection"), "close");
  }
  EXPECT_EQ(s.exchange(get("/status")).status, 200);
}

TEST(HttpApi, SlowHeadersAreCutOffAtTheLimit) {
  ServerOptions options;
  options.readHeaderTimeout = std::chrono::milliseconds(300);
  LiveServer s(nullptr, options);
  auto c = s.dial();
  ASSERT_TRUE(c->write("GET /status HTTP/1.1\r\nHost: local"));
  auto start = std::chrono::steady_clock::now();
  std::uint8_t b[64];
  auto n = c->read(b);
  auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(n);
  EXPECT_TRUE(n.error().is(ErrorKind::endOfInput) || n.error().is(ErrorKind::reset)) << n.error().message();
  EXPECT_LT(waited, std::chrono::seconds(5));
  EXPECT_EQ(s.exchange(get("/status")).status, 200);
}

TEST(HttpApi, IdleKeepAliveConnectionIsNotCutOff) {
  ServerOptions options;
  options.readHeaderTimeout = std::chrono::milliseconds(200);
  LiveServer s(nullptr, options);
  auto c = s.dial();
  std::string pending;
  std::string one = "GET /status HTTP/1.1\r\nHost: localhost\r\n\r\n";
  ASSERT_TRUE(c->write(one));
  ASSERT_TRUE(testing::readResponse(*c, pending));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  ASSERT_TRUE(c->write(one));
  auto r = testing::readResponse(*c, pending);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, 200);
}

TEST(HttpApi, GracefulShutdownWaitsForActiveRequestsAndClosesIdleOnes) {
  LiveServer s;
  auto idle = s.dial();
  std::string pending;
  ASSERT_TRUE(idle->write("GET /status HTTP/1.1\r\nHost: localhost\r\n\r\n"));
  ASSERT_TRUE(testing::readResponse(*idle, pending));
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(s.server().shutdown(std::chrono::seconds(5)));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  std::uint8_t b[16];
  auto n = idle->read(b);
  ASSERT_FALSE(n);
  EXPECT_TRUE(n.error().is(ErrorKind::endOfInput));
}

}  // namespace
}  // namespace corvane::server

namespace corvane::server {
namespace {

using testing::LiveServer;

// HTTPS with a certificate made the way start-up makes it.
class HttpsApi : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/corvane-https-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    cert_ = dir_ + "/localhost.crt";
    key_ = dir_ + "/localhost.key";
    ASSERT_TRUE(generateLocalhostTLSCert(cert_, key_));
    auto ctx = net::tlsServerContextFromFiles(cert_, key_);
    ASSERT_TRUE(ctx) << ctx.error().message();
    server_ = std::make_unique<LiveServer>(*ctx);
  }
  void TearDown() override {
    server_.reset();
    std::filesystem::remove_all(dir_);
  }
  Result<net::ConnPtr> dialTLS() {
    std::ifstream f(cert_);
    std::string pem((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    net::TLSClientOptions o;
    o.rootPem = pem;
    o.serverName = "localhost";
    auto ctx = net::tlsClientContext(o);
    if (!ctx) return ctx.error();
    return net::tlsClient(server_->dial(), *ctx, net::after(std::chrono::seconds(5)));
  }
  std::string dir_, cert_, key_;
  std::unique_ptr<LiveServer> server_;
};

TEST_F(HttpsApi, ServesStatusAndKeepsAlive) {
  auto c = dialTLS();
  ASSERT_TRUE(c) << c.error().message();
  std::string pending;
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE((*c)->write("GET /status HTTP/1.1\r\nHost: localhost:51925\r\n\r\n"));
    auto r = testing::readResponse(**c, pending);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->status, 200);
    EXPECT_NE(r->body.find("\"status\":\"ok\""), std::string::npos);
  }
}

TEST_F(HttpsApi, HandshakeCutShortLeavesNothingBehind) {
  for (std::string_view partial : {std::string_view(""), std::string_view("\x16\x03\x01\x02\x00\x01", 6),
                                   std::string_view("GET / HTTP/1.1\r\n\r\n")}) {
    auto c = server_->dial();
    (void)c->write(partial);
    c->close();
  }
  // Every connection thread ends; the server still serves.
  for (int i = 0; i < 200 && server_->server().connectionCount() > 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(server_->server().connectionCount(), 0u);
  auto c = dialTLS();
  ASSERT_TRUE(c) << c.error().message();
}

}  // namespace
}  // namespace corvane::server
