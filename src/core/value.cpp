/*
 * Renders Value trees in three Go fmt-style texts (%v, %#v and %T) and reads loosely typed device
 * replies with lenient conversions. formatValue and formatValueFull each start a recursion that
 * appends to one string: plainInto or fullInto. Both share dateText for dates and formatReal for
 * reals, and fullInto also uses quoteInto for strings and keys. The FromAny helpers accept a null
 * pointer and, except bytesFromAny, fall back to an empty or zero result instead of failing.
 */
#include "core/value.hpp"

#include <charconv>
#include <cmath>
#include <ctime>

namespace corvane {

// The lookup goes through Dict's transparent comparator, so the string_view key needs no
// std::string copy. Any Value that is not a dictionary yields nullptr.
const Value* Value::find(std::string_view key) const {
  const Dict* d = dict();
  if (!d) return nullptr;
  auto it = d->find(key);
  return it == d->end() ? nullptr : &it->second;
}

namespace {

// Neither to_chars call gives a precision, so each writes the shortest text that reads back to the
// same value. The scientific form is made first only to learn the decimal exponent. Example:
// 1234567.0 gives 1.234567e+06, exponent 6, which is returned as is. 0.5 gives 5e-01, exponent -1,
// so the fixed form 0.5 is returned instead.
template <typename F>
std::string shortestReal(F d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  char buf[64];
  auto sci = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string s(buf, sci.ptr);
  auto epos = s.find('e');
  int exp = std::stoi(s.substr(epos + 1));
  if (exp < -4 || exp >= 6) return s;  // Go's %v: shortest %e beyond these; to_chars writes e+06
  auto fix = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  return std::string(buf, fix.ptr);
}

// Only quote, backslash and control bytes are escaped; for example, byte 0x1b becomes \x1b. Bytes
// from 0x80 up pass through, so UTF-8 text stays unchanged.
void quoteInto(std::string& out, std::string_view s) {
  out += '"';
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\x{:02x}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

// Flooring keeps a fraction before the epoch on the earlier second. For example, sinceReference
// -0.5 gives 978307199.5, which floors to 978307199 and prints as 2000-12-31 23:59:59 +0000 UTC.
// Sub-second parts never appear.
std::string dateText(const Date& d) {
  // 2001-01-01T00:00:00Z is 978307200 seconds after the Unix epoch.
  double unix = d.sinceReference + 978307200.0;
  std::time_t t = static_cast<std::time_t>(std::floor(unix));
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S +0000 UTC", &tm);
  return buf;
}

// Strings come out unquoted and containers recurse with single spaces between elements. For
// example, a dict of a=1 and b=["x"] prints map[a:1 b:[x]], with keys in the Dict's ascending
// order.
void plainInto(std::string& out, const Value& v) {
  switch (v.type()) {
    case Value::Type::null: out += "<nil>"; break;
    case Value::Type::boolean: out += *v.get<bool>() ? "true" : "false"; break;
    case Value::Type::int64: out += std::to_string(*v.get<std::int64_t>()); break;
    case Value::Type::uint64: out += std::to_string(*v.get<std::uint64_t>()); break;
    case Value::Type::real: out += formatReal(*v.get<double>()); break;
    case Value::Type::real32: out += formatReal32(*v.get<float>()); break;
    case Value::Type::bytes: {
      out += '[';
      bool first = true;
      for (auto b : *v.get<Bytes>()) {
        if (!first) out += ' ';
        first = false;
        out += std::to_string(b);
      }
      out += ']';
      break;
    }
    case Value::Type::string: out += *v.get<std::string>(); break;
    case Value::Type::date: out += dateText(*v.get<Date>()); break;
    case Value::Type::array: {
      out += '[';
      bool first = true;
      for (const auto& e : *v.array()) {
        if (!first) out += ' ';
        first = false;
        plainInto(out, e);
      }
      out += ']';
      break;
    }
    case Value::Type::dict: {
      out += "map[";
      bool first = true;
      for (const auto& [k, e] : *v.dict()) {
        if (!first) out += ' ';
        first = false;
        out += k;
        out += ':';
        plainInto(out, e);
      }
      out += ']';
      break;
    }
    case Value::Type::uid: out += std::to_string(v.get<Uid>()->value); break;
  }
}

// inInterface is true for every array or dictionary element, so a top-level null prints <nil> but
// a nested one prints interface {}(nil). For example, an array of null and "a" gives []interface
// {}{interface {}(nil), "a"}. Unsigned integers print in hex and signed ones in decimal, so logs
// keep the two kinds apart.
void fullInto(std::string& out, const Value& v, bool inInterface) {
  switch (v.type()) {
    case Value::Type::null: out += inInterface ? "interface {}(nil)" : "<nil>"; break;
    case Value::Type::boolean: out += *v.get<bool>() ? "true" : "false"; break;
    case Value::Type::int64: out += std::to_string(*v.get<std::int64_t>()); break;
    case Value::Type::uint64: out += fmt::format("0x{:x}", *v.get<std::uint64_t>()); break;
    case Value::Type::real: out += formatReal(*v.get<double>()); break;
    case Value::Type::real32: out += formatReal32(*v.get<float>()); break;
    case Value::Type::bytes: {
      out += "[]byte{";
      bool first = true;
      for (auto b : *v.get<Bytes>()) {
        if (!first) out += ", ";
        first = false;
        out += fmt::format("0x{:x}", b);
      }
      out += '}';
      break;
    }
    case Value::Type::string: quoteInto(out, *v.get<std::string>()); break;
    case Value::Type::date: out += "time.Date(" + dateText(*v.get<Date>()) + ")"; break;
    case Value::Type::array: {
      out += "[]interface {}{";
      bool first = true;
      for (const auto& e : *v.array()) {
        if (!first) out += ", ";
        first = false;
        fullInto(out, e, true);
      }
      out += '}';
      break;
    }
    case Value::Type::dict: {
      out += "map[string]interface {}{";
      bool first = true;
      for (const auto& [k, e] : *v.dict()) {
        if (!first) out += ", ";
        first = false;
        quoteInto(out, k);
        out += ':';
        fullInto(out, e, true);
      }
      out += '}';
      break;
    }
    case Value::Type::uid: out += fmt::format("plist.UID(0x{:x})", v.get<Uid>()->value); break;
  }
}

}  // namespace

std::string formatReal(double d) { return shortestReal(d); }
std::string formatReal32(float f) { return shortestReal(f); }

std::string formatValue(const Value& v) {
  std::string out;
  plainInto(out, v);
  return out;
}

std::string formatValueFull(const Value& v) {
  std::string out;
  fullInto(out, v, false);
  return out;
}

std::string_view typeName(const Value& v) {
  switch (v.type()) {
    case Value::Type::null: return "<nil>";
    case Value::Type::boolean: return "bool";
    case Value::Type::int64: return "int64";
    case Value::Type::uint64: return "uint64";
    case Value::Type::real: return "float64";
    case Value::Type::real32: return "float32";
    case Value::Type::bytes: return "[]uint8";
    case Value::Type::string: return "string";
    case Value::Type::date: return "time.Time";
    case Value::Type::array: return "[]interface {}";
    case Value::Type::dict: return "map[string]interface {}";
    case Value::Type::uid: return "plist.UID";
  }
  // This is reached only for a Type value outside the enumerators.
  return "<nil>";
}

std::string stringFromAny(const Value* v) {
  if (!v) return "";
  if (auto s = v->get<std::string>()) return *s;
  // Bytes are taken as raw characters, with no check of their encoding.
  if (auto b = v->get<Bytes>()) return std::string(b->begin(), b->end());
  return "";
}

// Only the int64, uint64 and 64-bit real kinds convert. A 32-bit real, like a string or any other
// kind, gives 0.
std::int64_t intFromAny(const Value* v) {
  if (!v) return 0;
  if (auto i = v->get<std::int64_t>()) return *i;
  if (auto u = v->get<std::uint64_t>()) return static_cast<std::int64_t>(*u);
  if (auto d = v->get<double>()) {
    // 9.2e18 lies just below 2^63 (about 9.223e18), so every double that passes this check fits in
    // int64.
    if (!std::isfinite(*d) || std::fabs(*d) >= 9.2e18) return 0;  // out of range: no defined value
    return static_cast<std::int64_t>(*d);  // truncates toward zero
  }
  return 0;
}

bool boolFromAny(const Value* v) {
  if (!v) return false;
  if (auto b = v->get<bool>()) return *b;
  return false;
}

Result<Bytes> bytesFromAny(const Value* v) {
  if (v) {
    if (auto b = v->get<Bytes>()) return *b;
    if (auto s = v->get<std::string>()) return Bytes(s->begin(), s->end());
  }
  // A null pointer and a null Value both read <nil> here; an int64 value, for example, gives
  // "unexpected plist data type int64".
  return errorf("unexpected plist data type {}", v ? typeName(*v) : std::string_view("<nil>"));
}

std::vector<std::string> sortedKeys(const Dict& d) {
  std::vector<std::string> keys;
  keys.reserve(d.size());
  for (const auto& [k, v] : d) keys.push_back(k);
  return keys;  // std::map keeps them in ascending byte order
}

// Returns a copy of the first non-empty text, or an empty string when all of them are empty or
// none are given.
std::string firstNonEmpty(std::initializer_list<std::string_view> values) {
  for (auto v : values) {
    if (!v.empty()) return std::string(v);
  }
  return "";
}

// An empty list gives "[]".
std::string formatList(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ' ';
    out += items[i];
  }
  return out + "]";
}

}  // namespace corvane
