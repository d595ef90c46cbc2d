// The byte-reader interface that message decoders read through, and a reader over memory.
#pragma once

#include <cstdint>
#include <cstring>
#include <span>

#include "core/result.hpp"

namespace corvane::rsd {

// A source of bytes. read() returns at least one byte, or an error; a clean end before
// any byte is ErrorKind::endOfInput ("EOF").
class ByteReader {
 public:
  virtual ~ByteReader() = default;
  virtual Result<std::size_t> read(std::span<std::uint8_t> dst) = 0;
};

// Reads from a span it does not own.
class SpanReader final : public ByteReader {
 public:
  explicit SpanReader(std::span<const std::uint8_t> data) : data_(data) {}
  Result<std::size_t> read(std::span<std::uint8_t> dst) override {
    if (dst.empty()) return std::size_t{0};
    if (off_ >= data_.size()) return Error("EOF", ErrorKind::endOfInput);
    std::size_t n = std::min(dst.size(), data_.size() - off_);
    std::memcpy(dst.data(), data_.data() + off_, n);
    off_ += n;
    return n;
  }
  std::size_t remaining() const { return data_.size() - off_; }

 private:
  std::span<const std::uint8_t> data_;
  std::size_t off_ = 0;
};

// Reads exactly dst.size() bytes: "EOF" (endOfInput) when nothing arrived,
// "unexpected EOF" (unexpectedEndOfInput) when the source ended part-way.
inline Status readExact(ByteReader& r, std::span<std::uint8_t> dst) {
  std::size_t got = 0;
  while (got < dst.size()) {
    auto n = r.read(dst.subspan(got));
    if (!n) {
      if (got > 0 && n.error().kind() == ErrorKind::endOfInput) {
        return Error("unexpected EOF", ErrorKind::unexpectedEndOfInput);
      }
      return std::move(n).error();
    }
    got += *n;
  }
  return {};
}

}  // namespace corvane::rsd
