// The HTTP/2 connection against Python's h2 as an independent server peer.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "gdb/pair_conn.hpp"
#include "rsd/h2_connection.hpp"

namespace corvane::rsd {
namespace {

// Fixed interpreter path. When h2 cannot be imported there, the test is skipped rather than
// failed.
constexpr const char* kPython = "/usr/bin/python3";

// Exit status 0 from the import means the module is present. The output is discarded.
bool havePythonH2() {
  std::string cmd = std::string(kPython) + " -c 'import h2' >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

// The peer process; its standard output is read line by line.
class PythonPeer {
 public:
  // Runs the peer script with the given arguments and reads its standard output through a pipe. If
  // `popen` fails, `f_` stays null and `line()` returns empty.
  explicit PythonPeer(const std::string& args) {
    std::string cmd = std::string(kPython) + " " + CORVANE_SOURCE_DIR + "/tests/rsd/h2_peer.py " + args;
    f_ = ::popen(cmd.c_str(), "r");
  }
  ~PythonPeer() {
    if (f_) ::pclose(f_);
  }
  // Keeps calling `fgets` until a newline, so a line longer than the 64 KiB buffer is joined from
  // several chunks. At end of output, whatever was read, possibly nothing, is returned.
  std::string line() {
    std::string out;
    char buf[1 << 16];
    while (f_ && std::fgets(buf, sizeof buf, f_)) {
      out += buf;
      if (!out.empty() && out.back() == '\n') break;
    }
    return out;
  }

 private:
  FILE* f_ = nullptr;
};

TEST(H2Interop, PythonH2PeerUnderstandsOurFramesAndWeReadItsReply) {
  if (!havePythonH2()) GTEST_SKIP() << "python3-h2 is not installed (run scripts/setup.sh)";
  // 200000 is past the default 65535 window, so the peer can only send it all if the WINDOW_UPDATE
  // the client sends at start is honoured.
  constexpr int kReply = 200000;  // beyond the default 65535 window: our window update must count
  PythonPeer py("5 3 " + std::to_string(kReply));
  // The peer's first line is its listening port. `atoi` yields 0 on empty or bad output, which the
  // next check rejects.
  int port = std::atoi(py.line().c_str());
  ASSERT_GT(port, 0);
  auto conn = testing::dialLoopback(static_cast<std::uint16_t>(port));
  ASSERT_TRUE(conn);
  // The deadline bounds every blocking read and write, so a peer that stops responding fails the
  // test instead of hanging it.
  conn->setDeadline(net::after(std::chrono::seconds(5)));

  auto h = newH2Connection(*conn);
  ASSERT_TRUE(h) << h.error().message();
  const std::uint8_t hello[] = {'h', 'e', 'l', 'l', 'o'}, abc[] = {'a', 'b', 'c'};
  // "hello" goes out as two writes to check that only the first one opens stream 1.
  ASSERT_TRUE(h->writeStream(1, std::span<const std::uint8_t>(hello, 2)));
  ASSERT_TRUE(h->writeStream(1, std::span<const std::uint8_t>(hello + 2, 3)));
  ASSERT_TRUE(h->writeStream(3, abc));

  std::vector<std::uint8_t> reply(kReply);
  auto n = h->readStream(3, reply);
  ASSERT_TRUE(n) << n.error().message();
  // The peer's reply byte i is expected to be i * 7 truncated to 8 bits.
  for (int i = 0; i < kReply; ++i) ASSERT_EQ(reply[i], static_cast<std::uint8_t>(i * 7)) << i;
  std::uint8_t done[4];
  auto d = h->readStream(1, done);  // a SETTINGS frame arrives first and is acknowledged
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_EQ(std::string(done, done + 4), "done");
  // Closing the connection lets the peer finish and print its JSON report as its next line.
  conn->close();

  auto report = nlohmann::json::parse(py.line(), nullptr, false);
  ASSERT_FALSE(report.is_discarded());
  EXPECT_EQ(report["errors"], nlohmann::json::array());
  EXPECT_EQ(report["settings"]["3"], 100);
  EXPECT_EQ(report["settings"]["4"], 1048576);
  // 983041 is 0x000f0001, the increment in the start bytes' WINDOW_UPDATE on stream 0.
  EXPECT_EQ(report["window_updates"], nlohmann::json::parse("[[0, 983041]]"));
  EXPECT_EQ(report["headers_streams"], nlohmann::json::parse("[1, 3]"));
  // Data is reported in hex, so these are the bytes written on each stream: "hello" on 1 and "abc"
  // on 3.
  EXPECT_EQ(report["data"]["1"], "68656c6c6f");
  EXPECT_EQ(report["data"]["3"], "616263");
  EXPECT_EQ(report["settings_acks"], 2);  // its initial SETTINGS and the one sent mid-stream
}

}  // namespace
}  // namespace corvane::rsd
