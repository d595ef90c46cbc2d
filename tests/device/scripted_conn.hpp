// ScriptedConn: an in-memory connection for client tests. It hands out a fixed
// input in reads of at most |chunk| bytes, then reports the end of the stream,
// and records every write call separately.
#pragma once

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "core/value.hpp"
#include "net/conn.hpp"

namespace corvane::testing {

class ScriptedConn : public net::Conn {
 public:
  explicit ScriptedConn(Bytes input, std::size_t chunk = 1 << 20) : input_(std::move(input)), chunk_(chunk) {}

  Result<size_t> read(std::span<std::uint8_t> buf) override {
    ++reads;
    if (closed) return Error("use of closed network connection", ErrorKind::closed);
    if (pos_ == input_.size()) return Error("EOF", ErrorKind::endOfInput);
    std::size_t n = std::min({buf.size(), chunk_, input_.size() - pos_});
    std::memcpy(buf.data(), input_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  using Conn::write;
  Status write(std::span<const std::uint8_t> data) override {
    if (closed) return Error("use of closed network connection", ErrorKind::closed);
    writes.emplace_back(data.begin(), data.end());
    return {};
  }
  void close() override { closed = true; }
  void setReadDeadline(net::TimePoint) override {}
  void setWriteDeadline(net::TimePoint) override {}
  std::string localAddress() const override { return "scripted"; }
  std::string remoteAddress() const override { return "scripted"; }

  std::size_t consumed() const { return pos_; }

  std::vector<Bytes> writes;
  int reads = 0;
  bool closed = false;

 private:
  Bytes input_;
  std::size_t chunk_;
  std::size_t pos_ = 0;
};

inline Bytes toBytes(std::string_view s) { return Bytes(s.begin(), s.end()); }
inline std::string toString(const Bytes& b) { return std::string(b.begin(), b.end()); }
inline Bytes concat(std::initializer_list<std::span<const std::uint8_t>> parts) {
  std::size_t n = 0;
  for (auto p : parts) n += p.size();
  Bytes out(n);
  std::size_t at = 0;
  for (auto p : parts) {
    if (!p.empty()) std::memcpy(out.data() + at, p.data(), p.size());
    at += p.size();
  }
  return out;
}
// |body| behind its 4-byte big-endian length, as lockdownd frames it.
inline Bytes lengthPrefixed(std::string_view body) {
  auto n = static_cast<std::uint32_t>(body.size());
  Bytes prefix{static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
               static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
  return concat({prefix, toBytes(body)});
}

}  // namespace corvane::testing
