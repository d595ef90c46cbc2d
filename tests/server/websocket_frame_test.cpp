#include "server/websocket_frame.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvane::server {
namespace {

std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

TEST(WebSocketFrame, AcceptValueOfTheProtocolSampleKey) {
  EXPECT_EQ(websocketAccept("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

TEST(WebSocketFrame, EncodeUsesTheShortestLengthCode) {
  struct Case {
    std::size_t size;
    std::string header;
  } cases[] = {
      {0, std::string("\x82\x00", 2)},
      {125, std::string("\x82\x7d", 2)},
      {126, std::string("\x82\x7e\x00\x7e", 4)},
      {65535, std::string("\x82\x7e\xff\xff", 4)},
      {65536, std::string("\x82\x7f\x00\x00\x00\x00\x00\x01\x00\x00", 10)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    std::vector<std::uint8_t> payload(c.size, 0x5a);
    std::string frame = encodeFrame(kOpBinary, payload);
    ASSERT_EQ(frame.size(), c.header.size() + c.size);
    EXPECT_EQ(frame.substr(0, c.header.size()), c.header);
    auto h = decodeFrameHeader(bytes(frame));
    ASSERT_TRUE(h && *h);
    EXPECT_EQ((*h)->length, c.size);
    EXPECT_EQ((*h)->headerSize, c.header.size());
  }
  EXPECT_EQ(encodeFrame(kOpPong, bytes("abc")), std::string("\x8a\x03" "abc", 5));
  EXPECT_EQ(encodeFrame(kOpClose, {}), std::string("\x88\x00", 2));
}

TEST(WebSocketFrame, DecodeHeaderNeedsMoreUntilComplete) {
  // Masked frame with a 2-byte extended length: 2 + 2 + 4 header bytes.
  std::string frame("\x81\xfe\x01\x00\x01\x02\x03\x04", 8);
  for (std::size_t cut = 0; cut < frame.size(); ++cut) {
    SCOPED_TRACE(cut);
    auto h = decodeFrameHeader(bytes(frame.substr(0, cut)));
    ASSERT_TRUE(h);
    EXPECT_FALSE(*h);
  }
  auto h = decodeFrameHeader(bytes(frame));
  ASSERT_TRUE(h && *h);
  EXPECT_EQ((*h)->opcode, kOpText);
  EXPECT_TRUE((*h)->masked);
  EXPECT_EQ((*h)->length, 256u);
  EXPECT_EQ((*h)->mask[3], 4);
}

TEST(WebSocketFrame, DeclaredLengthBeyondTheLimitFails) {
  std::string frame("\x82\x7f\x80\x00\x00\x00\x00\x00\x00\x00", 10);  // 2^63
  auto h = decodeFrameHeader(bytes(frame));
  ASSERT_FALSE(h);
  EXPECT_TRUE(h.error().is(ErrorKind::tooLarge));
  EXPECT_EQ(h.error().message(),
            "websocket: frame payload of 9223372036854775808 bytes exceeds the limit of 536870912 bytes");
  std::string atLimit("\x82\x7f\x00\x00\x00\x00\x20\x00\x00\x00", 10);  // exactly 512 MiB
  EXPECT_TRUE(decodeFrameHeader(bytes(atLimit)));
}

TEST(WebSocketFrame, UnmaskHonoursTheOffset) {
  const std::uint8_t mask[4] = {1, 2, 3, 4};
  std::vector<std::uint8_t> whole = {10, 20, 30, 40, 50, 60};
  std::vector<std::uint8_t> split = whole;
  unmaskPayload(whole, mask);
  unmaskPayload(std::span(split).subspan(0, 3), mask, 0);
  unmaskPayload(std::span(split).subspan(3), mask, 3);
  EXPECT_EQ(whole, split);
  EXPECT_EQ(whole[0], 10 ^ 1);
  EXPECT_EQ(whole[4], 50 ^ 1);
}

}  // namespace
}  // namespace corvane::server
