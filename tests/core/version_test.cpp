/*
 * Checks version parsing, the isTunnelFirst gate, the product constants and joinHostPort.
 * parseMajorMinor reads only the first two dot-separated fields and reports failures in
 * strconv.Atoi-style text, which the bad cases match exactly. isTunnelFirst is tested through
 * texts only and returns false instead of an error when it cannot parse. joinHostPort is checked
 * for the bracketing of hosts that contain colons.
 */
#include "core/version.hpp"

#include <gtest/gtest.h>

#include "core/hostport.hpp"

namespace corvane {
namespace {

TEST(Version, ParseMajorMinor) {
  struct Case {
    std::string text;
    int major, minor;
  };
  // Only the first two fields count, so "17.4.1" and "1.2.x" parse; signs and leading zeros are
  // accepted ("+17.-1" gives 17 and -1, "017.04" gives 17 and 4).
  const Case ok[] = {
      {"17.4", 17, 4}, {"17.4.1", 17, 4},  {"16.7.10", 16, 7}, {"18.0", 18, 0},
      {"1.2.x", 1, 2}, {"+17.-1", 17, -1}, {"017.04", 17, 4},
  };
  for (const auto& c : ok) {
    SCOPED_TRACE(c.text);
    auto got = parseMajorMinor(c.text);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->first, c.major);
    EXPECT_EQ(got->second, c.minor);
  }
  // Text with no dot at all, such as "17", "" or "-", fails as an invalid version. Otherwise the
  // first field that will not convert is quoted as is, including whitespace ("1\t"), trailing
  // letters ("4b1") and values too large for an int.
  const std::pair<std::string, std::string> bad[] = {
      {"17", "invalid version: 17"},
      {"", "invalid version: "},
      {"x.1", "strconv.Atoi: parsing \"x\": invalid syntax"},
      {"17.x", "strconv.Atoi: parsing \"x\": invalid syntax"},
      {".4", "strconv.Atoi: parsing \"\": invalid syntax"},
      {"17.", "strconv.Atoi: parsing \"\": invalid syntax"},
      {" 17.4", "strconv.Atoi: parsing \" 17\": invalid syntax"},
      {"17.4b1.2", "strconv.Atoi: parsing \"4b1\": invalid syntax"},
      {"1\t.0", "strconv.Atoi: parsing \"1\\t\": invalid syntax"},
      {"99999999999.1", "strconv.Atoi: parsing \"99999999999\": value out of range"},
      {"-", "invalid version: -"},
  };
  for (const auto& [text, message] : bad) {
    SCOPED_TRACE(text);
    auto got = parseMajorMinor(text);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), message);
  }
}

TEST(Version, TunnelFirstGate) {
  // Versions that cannot be parsed, including ones without a minor such as "17" or "18", give
  // false.
  const std::pair<std::string, bool> cases[] = {
      {"17.4", true},    {"17.4.1", true}, {"17.5", true},     {"18.0", true},     {"26.1", true},
      {"17.3.1", false}, {"17.3", false},  {"17.0", false},    {"16.7.10", false}, {"17.10", false},
      {"17", false},     {"", false},      {"garbage", false}, {"18", false},      {"17.4x", false},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(isTunnelFirst(text), want);
  }
}

TEST(Version, Constants) {
  EXPECT_EQ(kVersionText, "1.0.0");
  EXPECT_EQ(kProductName, "Corvane");
}

TEST(HostPort, BracketsAddressesWithColons) {
  // Any host containing a colon is bracketed, zone suffix included; an empty host still gets
  // ":port".
  const std::tuple<std::string, int, std::string> cases[] = {
      {"127.0.0.1", 62078, "127.0.0.1:62078"},
      {"fd00::1", 58783, "[fd00::1]:58783"},
      {"fe80::1%utun4", 1, "[fe80::1%utun4]:1"},
      {"localhost", 0, "localhost:0"},
      {"", 80, ":80"},
  };
  for (const auto& [host, port, want] : cases) {
    SCOPED_TRACE(want);
    EXPECT_EQ(joinHostPort(host, port), want);
  }
}

}  // namespace
}  // namespace corvane
