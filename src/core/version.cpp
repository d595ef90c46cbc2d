/*
 * Parses the leading major.minor of a device version text and decides from it whether the device
 * counts as 17.4 or later. parseMajorMinor splits the text and runs each part through the local
 * atoi, which follows Go's strconv.Atoi down to its error texts; quote produces the quoted input
 * those texts show.
 */
#include "core/version.hpp"

#include <fmt/format.h>

#include <limits>
#include <string>

namespace corvane {

namespace {

// The text in double quotes with Go-style escapes, as error messages show it.
std::string quote(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\x{:02x}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

// A decimal integer with an optional sign, as strconv.Atoi reads it.
Result<int> atoi(std::string_view s) {
  std::string_view digits = s;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return errorf("strconv.Atoi: parsing {}: invalid syntax", quote(s));
  long long value = 0;
  bool overflow = false;
  for (char c : digits) {
    if (c < '0' || c > '9') return errorf("strconv.Atoi: parsing {}: invalid syntax", quote(s));
    // Accumulation stops once the value passes int's maximum + 1, which keeps the long long from
    // overflowing. The scan goes on, so a later non-digit still reports a syntax error:
    // "99999999999x" gives invalid syntax, while "99999999999" gives out of range.
    if (!overflow) {
      value = value * 10 + (c - '0');
      // The bound is max + 1 so that, with a 32-bit int, "-2147483648" can accumulate 2147483648
      // and negate to int's minimum.
      overflow = value > static_cast<long long>(std::numeric_limits<int>::max()) + 1;
    }
  }
  if (negative) value = -value;
  if (overflow || value > std::numeric_limits<int>::max() || value < std::numeric_limits<int>::min()) {
    return errorf("strconv.Atoi: parsing {}: value out of range", quote(s));
  }
  return static_cast<int>(value);
}

}  // namespace

Result<std::pair<int, int>> parseMajorMinor(std::string_view version) {
  size_t dot = version.find('.');
  if (dot == std::string_view::npos) return errorf("invalid version: {}", version);
  std::string_view majorText = version.substr(0, dot);
  std::string_view rest = version.substr(dot + 1);
  // Only the text up to a second dot counts as the minor: "17.4.1" yields "17" and "4".
  std::string_view minorText = rest.substr(0, rest.find('.'));
  auto major = atoi(majorText);
  if (!major) return std::move(major).error();
  auto minor = atoi(minorText);
  if (!minor) return std::move(minor).error();
  return std::pair{*major, *minor};
}

bool isTunnelFirst(std::string_view version) {
  auto mm = parseMajorMinor(version);
  int major = mm ? mm->first : 0;
  if (major >= 18) return true;
  // "17.4.1" passes because "17.4" is its prefix; "17.3.9" fails at its fourth byte.
  return major == 17 && version >= std::string_view("17.4");
}

}  // namespace corvane
