// Conn: the one connection type every protocol layer uses.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "core/result.hpp"

namespace corvane::net {

using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;
// No deadline.
inline constexpr TimePoint kNoDeadline = TimePoint::max();

// A byte stream with deadlines. One thread may read while another writes;
// close() may be called from any thread, any number of times, and wakes a
// blocked reader or writer.
//
// Errors: a clean end of stream before any byte is ErrorKind::endOfInput ("EOF");
// a passed deadline is ErrorKind::timeout (and stays so for later calls until a
// new deadline is set); a read or write after close() is ErrorKind::closed.
class Conn {
 public:
  virtual ~Conn() = default;
  Conn() = default;
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Reads at least one and at most buf.size() bytes.
  virtual Result<size_t> read(std::span<std::uint8_t> buf) = 0;
  // Writes every byte of |data|.
  virtual Status write(std::span<const std::uint8_t> data) = 0;
  virtual void close() = 0;

  // A deadline applies to the pending and all later operations until changed;
  // kNoDeadline removes it.
  virtual void setReadDeadline(TimePoint t) = 0;
  virtual void setWriteDeadline(TimePoint t) = 0;
  void setDeadline(TimePoint t) {
    setReadDeadline(t);
    setWriteDeadline(t);
  }

  virtual std::string localAddress() const = 0;
  virtual std::string remoteAddress() const = 0;

  Status write(std::string_view s) {
    return write(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
  }
};

using ConnPtr = std::unique_ptr<Conn>;

// Reads exactly buf.size() bytes. A stream that ends before the first byte gives
// endOfInput ("EOF"); one that ends part-way gives unexpectedEndOfInput ("unexpected EOF").
Status readFull(Conn& conn, std::span<std::uint8_t> buf);

// Deadline |d| from now.
inline TimePoint after(std::chrono::nanoseconds d) { return Clock::now() + d; }

}  // namespace corvane::net
