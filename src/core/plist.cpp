// Format recognition, Base64 and RFC 3339 dates shared by the property-list codecs.
#include "core/plist.hpp"

#include <array>
#include <cmath>
#include <cstring>

namespace corvane {

namespace {

// Index i holds the character for sextet value i; base64Decode inverts this into its lookup table.
constexpr char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// 2001-01-01T00:00:00Z, the reference date of property lists, in Unix seconds.
constexpr double kReferenceUnix = 978307200.0;

// The six ASCII white-space characters; base64Decode skips them anywhere and allows only them
// after the final padding.
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's algorithm).
std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  // Years are counted from March so February's leap day falls at the end of each computed year;
  // January and February therefore belong to the previous year, and the day-of-year formula needs
  // no leap case.
  y -= m <= 2;
  // Floor division by 400 for negative years too; 146097 is the number of days in a 400-year
  // Gregorian cycle (400 × 365 + 97).
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// Inverse of daysFromCivil: splits a day count into era, year of era and March-based day of year,
// then maps back to a January-based month, adding one year for January and February.
void civilFromDays(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y = static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2);
}

// Phrase for decodePlistDict's error, e.g. "property list top level is an array, not a
// dictionary".
std::string_view describeTopLevel(const Value& v) {
  switch (v.type()) {
    case Value::Type::null:
      return "null";
    case Value::Type::boolean:
      return "a boolean";
    case Value::Type::int64:
    case Value::Type::uint64:
      return "an integer";
    case Value::Type::real:
    case Value::Type::real32:
      return "a real";
    case Value::Type::bytes:
      return "data";
    case Value::Type::string:
      return "a string";
    case Value::Type::date:
      return "a date";
    case Value::Type::array:
      return "an array";
    case Value::Type::dict:
      return "a dictionary";
    case Value::Type::uid:
      return "a UID";
  }
  return "unknown";
}

}  // namespace

// Input starting with the bytes "bplist" goes to the binary decoder; everything else, including
// input shorter than that prefix, goes to the XML decoder.
Result<Value> decodePlist(std::span<const std::uint8_t> data) {
  static constexpr std::string_view kMagic = "bplist";
  if (data.empty()) return Error("invalid property list: no data", ErrorKind::protocol);
  if (data.size() >= kMagic.size() && std::memcmp(data.data(), kMagic.data(), kMagic.size()) == 0) {
    return decodeBinaryPlist(data);
  }
  return decodeXMLPlist(data);
}

Result<Dict> decodePlistDict(std::span<const std::uint8_t> data) {
  auto v = decodePlist(data);
  if (!v) return std::move(v).error();
  Dict* d = v->get<Dict>();
  if (!d) {
    return errorf(ErrorKind::protocol, "property list top level is {}, not a dictionary",
                  describeTopLevel(*v));
  }
  return std::move(*d);
}

std::string base64Encode(std::span<const std::uint8_t> data) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    std::uint32_t n = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
    out += kBase64Alphabet[(n >> 18) & 63];
    out += kBase64Alphabet[(n >> 12) & 63];
    out += kBase64Alphabet[(n >> 6) & 63];
    out += kBase64Alphabet[n & 63];
  }
  // One or two leftover bytes are zero-filled to 24 bits and the missing characters written as
  // '=': the single byte 0x4D gives n = 0x4D0000, indexes 19 and 16, and "TQ==".
  if (size_t rest = data.size() - i; rest > 0) {
    std::uint32_t n = data[i] << 16;
    if (rest == 2) n |= data[i + 1] << 8;
    out += kBase64Alphabet[(n >> 18) & 63];
    out += kBase64Alphabet[(n >> 12) & 63];
    out += rest == 2 ? kBase64Alphabet[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

Result<Bytes> base64Decode(std::string_view text) {
  static const auto table = [] {
    std::array<std::int8_t, 256> t{};
    t.fill(-1);
    for (int i = 0; i < 64; ++i)
      t[static_cast<unsigned char>(kBase64Alphabet[i])] = static_cast<std::int8_t>(i);
    return t;
  }();
  Bytes out;
  out.reserve(text.size() / 4 * 3);
  std::uint32_t quad = 0;
  int have = 0;     // sextets in |quad|
  int padding = 0;  // '=' seen in the current group
  // Offset of the current group's first non-space character, reported when the input ends inside a
  // group.
  size_t groupStart = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (isSpace(c)) continue;
    if (have == 0 && padding == 0) groupStart = i;
    if (c == '=') {
      // Padding completes a group of two or three sextets.
      if (have + padding < 2) return errorf(ErrorKind::protocol, "illegal base64 data at input byte {}", i);
      ++padding;
      // The group is complete: two sextets plus "==" hold one byte in 12 bits, three plus "=" hold
      // two bytes in 18 bits. For "TQ==", quad is 19 × 64 + 16 = 1232, and 1232 >> 4 = 77, the
      // byte 0x4D.
      if (have + padding == 4) {
        if (padding == 2) {
          out.push_back(static_cast<std::uint8_t>(quad >> 4));
        } else {
          out.push_back(static_cast<std::uint8_t>(quad >> 10));
          out.push_back(static_cast<std::uint8_t>(quad >> 2));
        }
        // Nothing but white space may follow the padding.
        for (size_t j = i + 1; j < text.size(); ++j) {
          if (!isSpace(text[j]))
            return errorf(ErrorKind::protocol, "illegal base64 data at input byte {}", j);
        }
        return out;
      }
      // A first '=' after two sextets waits for a second one; white space may stand between them.
      continue;
    }
    std::int8_t s = table[static_cast<unsigned char>(c)];
    // A character outside the alphabet, or any data character after an '=', fails with its own
    // offset.
    if (s < 0 || padding > 0) return errorf(ErrorKind::protocol, "illegal base64 data at input byte {}", i);
    quad = (quad << 6) | static_cast<std::uint32_t>(s);
    if (++have == 4) {
      out.push_back(static_cast<std::uint8_t>(quad >> 16));
      out.push_back(static_cast<std::uint8_t>(quad >> 8));
      out.push_back(static_cast<std::uint8_t>(quad));
      quad = 0;
      have = 0;
    }
  }
  // Input may end only on a group boundary: unpadded tails such as "TQ", or "TQ=" alone, fail at
  // the group's start.
  if (have != 0 || padding != 0) {
    return errorf(ErrorKind::protocol, "illegal base64 data at input byte {}", groupStart);
  }
  return out;
}

std::optional<std::string> formatDateRFC3339(const Date& d, bool fraction) {
  double unix = d.sinceReference + kReferenceUnix;
  // Years 0 to 9999 lie well within +-4e11 seconds of 1970.
  if (!std::isfinite(unix) || std::fabs(unix) > 4e11) return std::nullopt;
  std::int64_t secs = static_cast<std::int64_t>(std::floor(unix));
  // Flooring keeps the fraction non-negative before 1970; rounding can reach a full second
  // (0.9999999999 gives 1e9 nanoseconds), which is carried into secs.
  std::int64_t nanos = std::llround((unix - static_cast<double>(secs)) * 1e9);
  if (nanos >= 1000000000) {
    secs += 1;
    nanos -= 1000000000;
  }
  // Floor division, so rem stays within 0 to 86399: secs = -1 gives days = -1 and rem = 86399,
  // that is 1969-12-31T23:59:59.
  std::int64_t days = secs >= 0 ? secs / 86400 : -((-secs + 86399) / 86400);
  std::int64_t rem = secs - days * 86400;
  std::int64_t year;
  unsigned month, day;
  civilFromDays(days, year, month, day);
  if (year < 0 || year > 9999) return std::nullopt;
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", year, month, day, rem / 3600,
                                rem / 60 % 60, rem % 60);
  // A fraction is written only when asked for and non-zero, with trailing zeros cut, so 500000000
  // ns becomes ".5".
  if (fraction && nanos > 0) {
    std::string digits = fmt::format("{:09}", nanos);
    while (digits.back() == '0') digits.pop_back();
    out += '.';
    out += digits;
  }
  out += 'Z';
  return out;
}

// Accepts exactly YYYY-MM-DDTHH:MM:SS, an optional dot with one or more digits, then Z or ±HH:MM,
// and nothing after; any other text fails, with the text quoted in the error.
Result<Date> parseDateRFC3339(std::string_view text) {
  auto fail = [&] { return errorf(ErrorKind::protocol, "invalid date {:?}", std::string(text)); };
  size_t pos = 0;
  // Reads exactly n ASCII digits at pos, advancing only on success.
  auto digits = [&](size_t n, int& out) {
    if (pos + n > text.size()) return false;
    int v = 0;
    for (size_t i = 0; i < n; ++i) {
      char c = text[pos + i];
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    out = v;
    pos += n;
    return true;
  };
  auto expect = [&](char c) {
    if (pos >= text.size() || text[pos] != c) return false;
    ++pos;
    return true;
  };
  int year, month, day, hour, minute, second;
  if (!digits(4, year) || !expect('-') || !digits(2, month) || !expect('-') || !digits(2, day) ||
      !expect('T') || !digits(2, hour) || !expect(':') || !digits(2, minute) || !expect(':') ||
      !digits(2, second)) {
    return fail();
  }
  // February allows 29 here; the leap test below rejects that day in other years, so 1900-02-29
  // fails and 2000-02-29 passes.
  static constexpr int kMonthDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  if (month < 1 || month > 12 || day < 1 || day > kMonthDays[month - 1] ||
      (month == 2 && day == 29 && !leap) || hour > 23 || minute > 59 || second > 59) {
    return fail();
  }
  double frac = 0;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    size_t start = pos;
    double scale = 0.1;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      frac += (text[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    // A dot must be followed by at least one digit.
    if (pos == start) return fail();
  }
  int offset = 0;  // seconds east of UTC
  if (expect('Z')) {
  } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    int sign = text[pos] == '-' ? -1 : 1;
    ++pos;
    int oh, om;
    if (!digits(2, oh) || !expect(':') || !digits(2, om) || oh > 23 || om > 59) return fail();
    // A local time east of UTC is ahead of it, so the offset is subtracted below: 12:00+02:00 is
    // 10:00 UTC.
    offset = sign * (oh * 3600 + om * 60);
  } else {
    return fail();
  }
  if (pos != text.size()) return fail();
  // Whole seconds are computed as integers and then moved to the reference date, with the fraction
  // added last.
  std::int64_t unix = daysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
                      hour * 3600 + minute * 60 + second - offset;
  return Date{static_cast<double>(unix) - kReferenceUnix + frac};
}

}  // namespace corvane
