// XML property lists: reader on expat, writer in Apple's compact form.
#include <expat.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>
#include <vector>

#include "core/plist.hpp"
#include "core/plist_utf8.hpp"

namespace corvane {

namespace {

constexpr std::string_view kXMLHeader =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
    "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n";

// A keyed-archive UID has no XML element of its own: Apple writes it as a
// dictionary with this single key and an integer.
constexpr std::string_view kUIDKey = "CF$UID";

// Every XML reader failure has kind protocol and this prefix.
Error invalid(std::string message) {
  return Error("invalid XML property list: " + message, ErrorKind::protocol);
}

// Only the four white-space characters that XML defines; trimSpace strips them from both ends.
bool isXMLSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && isXMLSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isXMLSpace(s.back())) s.remove_suffix(1);
  return s;
}

// Decimal or "0x" hexadecimal with an optional sign; negative values as
// int64, all others as uint64.
Result<Value> parseInteger(std::string_view text) {
  std::string_view s = trimSpace(text);
  bool negative = false;
  if (!s.empty() && (s.front() == '-' || s.front() == '+')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  // "0x" counts as a prefix only when something follows it; "0x" alone is read as decimal and
  // fails at the x.
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    base = 16;
    s.remove_prefix(2);
  }
  std::uint64_t magnitude = 0;
  // from_chars into an unsigned type accepts no sign, so a second sign, as in "+-5", fails.
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), magnitude, base);
  // Empty text, trailing characters or text without digits fail as not an integer.
  if (s.empty() || end != s.data() + s.size() || ec == std::errc::invalid_argument) {
    return invalid(fmt::format("<integer> {:?} is not an integer", std::string(text)));
  }
  // Negatives may have a magnitude of up to 2^63, the magnitude of INT64_MIN.
  if (ec == std::errc::result_out_of_range ||
      (negative && magnitude > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1)) {
    return invalid(fmt::format("<integer> {:?} is out of 64-bit range", std::string(text)));
  }
  // Unsigned negation wraps to the two's-complement pattern: "-9223372036854775808" gives 2^63,
  // which converts to INT64_MIN. "-0" falls through as uint64 0.
  if (negative && magnitude != 0) return Value(static_cast<std::int64_t>(0 - magnitude));
  return Value(magnitude);
}

Result<Value> parseReal(std::string_view text) {
  std::string_view s = trimSpace(text);
  std::string_view digits = s;
  // from_chars accepts a leading minus but not a plus, so the plus is stripped first.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  double d = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), d);
  if (digits.empty() || end != digits.data() + digits.size() ||
      (ec != std::errc() && ec != std::errc::result_out_of_range)) {
    return invalid(fmt::format("<real> {:?} is not a number", std::string(text)));
  }
  // from_chars leaves d unset for out-of-range text, so it is rebuilt here: "1e400" becomes
  // +infinity and "-1e-400" becomes -0.0.
  if (ec == std::errc::result_out_of_range) {
    // Too large: infinity as strtod gives it; too small: zero.
    bool huge = std::fabs(std::strtod(std::string(digits).c_str(), nullptr)) > 1;
    bool neg = digits.front() == '-';
    d = huge ? (neg ? -HUGE_VAL : HUGE_VAL) : (neg ? -0.0 : 0.0);
  }
  return Value(d);
}

// ---------------------------------------------------------------- reader

class XMLReader {
 public:
  // The parser is created together with the reader and is null when expat cannot allocate, which
  // read reports. Copying is deleted because the reader owns the parser and the destructor frees
  // it.
  XMLReader() : parser_(XML_ParserCreate(nullptr)) {}
  ~XMLReader() {
    if (parser_) XML_ParserFree(parser_);
  }
  XMLReader(const XMLReader&) = delete;
  XMLReader& operator=(const XMLReader&) = delete;

  Result<Value> read(std::span<const std::uint8_t> data) {
    if (!parser_) return Error("XML_ParserCreate: out of memory", ErrorKind::io);
    // The static handlers recover this reader from the user data.
    XML_SetUserData(parser_, this);
    XML_SetElementHandler(parser_, &XMLReader::onStart, &XMLReader::onEnd);
    XML_SetCharacterDataHandler(parser_, &XMLReader::onText);
    // No external DTD or parameter entity is ever loaded, and a document that
    // declares entities is refused outright.
    XML_SetParamEntityParsing(parser_, XML_PARAM_ENTITY_PARSING_NEVER);
    XML_SetEntityDeclHandler(parser_, &XMLReader::onEntityDecl);

    // Input goes to expat in pieces of at most 1 MiB so each length fits the int that XML_Parse
    // takes; only the last piece is marked final.
    constexpr size_t kChunk = 1 << 20;
    size_t pos = 0;
    // A do-while, so empty input still makes one final call and expat reports the missing element.
    do {
      size_t n = std::min(kChunk, data.size() - pos);
      bool last = pos + n == data.size();
      if (XML_Parse(parser_, reinterpret_cast<const char*>(data.data() + pos), static_cast<int>(n), last) !=
          XML_STATUS_OK) {
        // A handler's own error, stored before XML_StopParser, takes precedence over expat's
        // generic message.
        if (error_) return *error_;
        return invalid(fmt::format("line {}, column {}: {}", XML_GetCurrentLineNumber(parser_),
                                   XML_GetCurrentColumnNumber(parser_),
                                   XML_ErrorString(XML_GetErrorCode(parser_))));
      }
      pos += n;
    } while (pos < data.size());
    if (!result_) return invalid("the document holds no value");
    return std::move(*result_);
  }

 private:
  enum class Kind { plist, array, dict };
  // One open container; only the fields of its kind are used: an array's items, a dictionary's
  // entries and pending key, or a plist's single value.
  struct Frame {
    Kind kind;
    Array items;                     // array
    Dict entries;                    // dict
    std::optional<std::string> key;  // dict: the key waiting for its value
    std::optional<Value> value;      // plist: its one value
  };

  static void onStart(void* self, const XML_Char* name, const XML_Char**) {
    static_cast<XMLReader*>(self)->start(name);
  }
  static void onEnd(void* self, const XML_Char* name) { static_cast<XMLReader*>(self)->end(name); }
  static void onText(void* self, const XML_Char* s, int len) {
    static_cast<XMLReader*>(self)->text(std::string_view(s, static_cast<size_t>(len)));
  }
  static void onEntityDecl(void* self, const XML_Char* name, int, const XML_Char*, int, const XML_Char*,
                           const XML_Char*, const XML_Char*, const XML_Char*) {
    // Any entity declaration stops the parse, whatever the entity declares.
    static_cast<XMLReader*>(self)->fail(
        invalid(fmt::format("entity declaration {:?} refused", std::string(name))));
  }

  // Only the first error is kept. XML_StopParser makes the running XML_Parse return an error, and
  // any handler still called finds failed() set and does nothing.
  void fail(Error e) {
    if (error_) return;
    error_ = std::move(e);
    XML_StopParser(parser_, XML_FALSE);
  }

  bool failed() const { return error_.has_value(); }

  void start(std::string_view name) {
    if (failed()) return;
    // Scalar elements and keys hold only text, so any element opened inside one fails.
    if (leaf_) return fail(invalid(fmt::format("<{}> inside <{}>", name, *leaf_)));
    if (name == "plist") {
      // <plist> is accepted only as the outermost element.
      if (!stack_.empty() || rootSeen_) return fail(invalid("<plist> inside another element"));
      rootSeen_ = true;
      stack_.push_back(Frame{Kind::plist, {}, {}, {}, {}});
      return;
    }
    // Any other element may itself be the document's root, because canTakeValue allows a value
    // when the stack is empty.
    rootSeen_ = true;
    if (name == "key") {
      // A key belongs directly inside a dict, and only after the previous key has received its
      // value.
      if (stack_.empty() || stack_.back().kind != Kind::dict) return fail(invalid("<key> outside a <dict>"));
      if (stack_.back().key) return fail(invalid(fmt::format("<key> {:?} has no value", *stack_.back().key)));
      leaf_ = name;
      text_.clear();
      return;
    }
    if (auto s = canTakeValue(name); !s) return fail(std::move(s).error());
    if (name == "array" || name == "dict") {
      // depth_ counts open arrays and dictionaries, so a top-level array is level 1, as in the
      // binary reader.
      if (++depth_ > kPlistMaxDepth)
        return fail(invalid(fmt::format("nesting deeper than {} levels", kPlistMaxDepth)));
      stack_.push_back(Frame{name == "array" ? Kind::array : Kind::dict, {}, {}, {}, {}});
      return;
    }
    static constexpr std::string_view kLeaves[] = {"string", "integer", "real", "true",
                                                   "false",  "data",    "date"};
    // true and false are leaves as well: their text is collected, and leafValue requires it to be
    // blank.
    if (std::find(std::begin(kLeaves), std::end(kLeaves), name) == std::end(kLeaves)) {
      return fail(invalid(fmt::format("unknown element <{}>", name)));
    }
    leaf_ = name;
    text_.clear();
  }

  // Whether the innermost open element may hold another value.
  Status canTakeValue(std::string_view name) {
    if (stack_.empty()) return {};
    const Frame& f = stack_.back();
    // A plist holds one value and a dict value needs a pending key; arrays take any number of
    // values.
    if (f.kind == Kind::plist && f.value) return invalid(fmt::format("second value <{}> in <plist>", name));
    if (f.kind == Kind::dict && !f.key) return invalid(fmt::format("<{}> in <dict> without a <key>", name));
    return {};
  }

  void end(std::string_view name) {
    if (failed()) return;
    // expat matches tags, so a closing tag while leaf_ is set closes that leaf.
    if (leaf_) {
      leaf_.reset();
      if (name == "key") {
        // The key text is kept untrimmed and waits in the frame for the next value.
        stack_.back().key = std::move(text_);
        return;
      }
      auto v = leafValue(name);
      if (!v) return fail(std::move(v).error());
      return deliver(std::move(*v));
    }
    // expat has matched the tags, so the innermost frame is |name|'s.
    Frame f = std::move(stack_.back());
    stack_.pop_back();
    switch (f.kind) {
      case Kind::plist:
        // <plist></plist> without a value fails.
        if (!f.value) return fail(invalid("empty <plist>"));
        result_ = std::move(*f.value);
        return;
      case Kind::array:
        --depth_;
        return deliver(Value(std::move(f.items)));
      case Kind::dict: {
        --depth_;
        if (f.key) return fail(invalid(fmt::format("<key> {:?} has no value", *f.key)));
        // A dictionary whose only entry is CF$UID with a non-negative integer becomes a Uid:
        // <dict><key>CF$UID</key><integer>5</integer></dict> reads as Uid 5. A negative integer
        // comes out as int64, so that dictionary stays a dictionary.
        if (f.entries.size() == 1) {
          auto it = f.entries.find(kUIDKey);
          if (it != f.entries.end()) {
            if (auto u = it->second.get<std::uint64_t>()) return deliver(Value(Uid{*u}));
          }
        }
        return deliver(Value(std::move(f.entries)));
      }
    }
  }

  Result<Value> leafValue(std::string_view name) {
    // String text is kept exactly, white space included; the other leaves trim their text or skip
    // white space.
    if (name == "string") return Value(std::move(text_));
    if (name == "integer") return parseInteger(text_);
    if (name == "real") return parseReal(text_);
    if (name == "true" || name == "false") {
      if (!trimSpace(text_).empty()) return invalid(fmt::format("text inside <{}>", name));
      return Value(name == "true");
    }
    if (name == "data") {
      // base64Decode skips white space itself, so Base64 wrapped over several lines inside <data>
      // is accepted.
      auto b = base64Decode(text_);
      if (!b) return invalid("<data>: " + b.error().message());
      return Value(std::move(*b));
    }
    // date
    auto d = parseDateRFC3339(trimSpace(text_));
    if (!d) return invalid("<date>: " + d.error().message());
    return Value(*d);
  }

  void deliver(Value v) {
    // A value with no open frame is the whole document, such as a bare <string> root.
    if (stack_.empty()) {
      result_ = std::move(v);  // a bare value as the document's root
      return;
    }
    Frame& f = stack_.back();
    switch (f.kind) {
      case Kind::plist:
        f.value = std::move(v);
        break;
      case Kind::array:
        f.items.push_back(std::move(v));
        break;
      case Kind::dict:
        // canTakeValue has made sure the key is set. When a key repeats, its last value is the one
        // kept.
        f.entries.insert_or_assign(std::move(*f.key), std::move(v));
        f.key.reset();
        break;
    }
  }

  void text(std::string_view s) {
    if (failed()) return;
    if (leaf_) {
      // expat may hand one element's text over in several calls, so the pieces are appended.
      text_ += s;
      return;
    }
    // White space between elements, such as indentation, is ignored; any other text fails.
    if (!trimSpace(s).empty()) {
      fail(invalid(fmt::format("text {:?} between elements", std::string(trimSpace(s)))));
    }
  }

  XML_Parser parser_;
  std::vector<Frame> stack_;
  std::optional<std::string> leaf_;  // the open scalar element or <key>
  std::string text_;                 // its text so far
  int depth_ = 0;                    // open arrays and dictionaries
  // Set by the first element of any name.
  bool rootSeen_ = false;
  std::optional<Value> result_;
  std::optional<Error> error_;
};

// ---------------------------------------------------------------- writer

bool inXMLCharRange(char32_t r) {
  // The Char ranges of XML 1.0; other code points, such as most control characters, U+FFFE and
  // U+FFFF, cannot appear in a document.
  return r == 0x09 || r == 0x0A || r == 0x0D || (r >= 0x20 && r <= 0xD7FF) || (r >= 0xE000 && r <= 0xFFFD) ||
         (r >= 0x10000 && r <= 0x10FFFF);
}

// Character data escaped as Go's encoding/xml EscapeText does it: the five
// markup characters, tab, newline and carriage return as references, and any
// byte sequence that is not valid UTF-8 or not an XML character as U+FFFD.
void escapeInto(std::string& out, std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    size_t start = i;
    char32_t r = plist_detail::nextCodePoint(s, i);
    switch (r) {
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '\t':
        out += "&#x9;";
        break;
      case '\n':
        out += "&#xA;";
        break;
      case '\r':
        out += "&#xD;";
        break;
      default:
        // nextCodePoint yields U+FFFD for one invalid byte; a valid U+FFFD
        // takes three.
        if (!inXMLCharRange(r) || (r == 0xFFFD && i - start == 1)) {
          // For example, a lone byte 0x80 or a control byte 0x01 becomes EF BF BD, while a
          // well-formed U+FFFD is copied below.
          out += "\xEF\xBF\xBD";
        } else {
          // A valid character is copied as its original bytes.
          out.append(s.substr(start, i - start));
        }
    }
  }
}

// |body| is written without escaping; callers pass only numbers, Base64 and dates, which hold no
// markup characters.
void element(std::string& out, std::string_view name, std::string_view body) {
  out += '<';
  out += name;
  out += '>';
  out += body;
  out += "</";
  out += name;
  out += '>';
}

std::string realText(double d, bool is32) {
  // NaN and the infinities are written as words instead of going through the number formatters.
  if (std::isnan(d)) return "nan";
  if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
  // A 32-bit value is narrowed back to float and formatted by formatReal32.
  return is32 ? formatReal32(static_cast<float>(d)) : formatReal(d);
}

Status writeXML(std::string& out, const Value& v, int depth) {
  switch (v.type()) {
    case Value::Type::null:
      return Error("cannot encode a null value in an XML property list", ErrorKind::invalidArgument);
    case Value::Type::boolean:
      // Booleans are written as an empty start and end tag pair rather than a self-closing tag.
      out += *v.get<bool>() ? "<true></true>" : "<false></false>";
      break;
    case Value::Type::int64:
      element(out, "integer", std::to_string(*v.get<std::int64_t>()));
      break;
    case Value::Type::uint64:
      element(out, "integer", std::to_string(*v.get<std::uint64_t>()));
      break;
    case Value::Type::real:
      element(out, "real", realText(*v.get<double>(), false));
      break;
    case Value::Type::real32:
      element(out, "real", realText(*v.get<float>(), true));
      break;
    case Value::Type::bytes:
      element(out, "data", base64Encode(*v.get<Bytes>()));
      break;
    case Value::Type::date: {
      // Dates are written without fractional seconds.
      auto text = formatDateRFC3339(*v.get<Date>(), false);
      if (!text) {
        return Error("cannot encode a date outside the years 0 to 9999 in an XML property list",
                     ErrorKind::invalidArgument);
      }
      element(out, "date", *text);
      break;
    }
    case Value::Type::string:
      out += "<string>";
      escapeInto(out, *v.string());
      out += "</string>";
      break;
    case Value::Type::uid:
      // A UID is written as the CF$UID dictionary, which the reader turns back into a Uid.
      out += "<dict><key>CF$UID</key>";
      element(out, "integer", std::to_string(v.get<Uid>()->value));
      out += "</dict>";
      break;
    case Value::Type::array:
    case Value::Type::dict: {
      // depth counts the enclosing containers, so the top container is checked as level 1 and at
      // most kPlistMaxDepth levels are written.
      if (depth + 1 > kPlistMaxDepth) {
        return errorf(ErrorKind::invalidArgument,
                      "cannot encode a property list nested deeper than {} levels", kPlistMaxDepth);
      }
      if (const Array* a = v.array()) {
        out += "<array>";
        for (const Value& item : *a) {
          // The first failure stops the writing; out then holds part of a document, which
          // encodePlistXML discards.
          if (auto s = writeXML(out, item, depth + 1); !s) return s;
        }
        out += "</array>";
      } else {
        out += "<dict>";
        for (const auto& [k, item] : *v.dict()) {
          out += "<key>";
          // Keys are escaped the same way as string text.
          escapeInto(out, k);
          out += "</key>";
          if (auto s = writeXML(out, item, depth + 1); !s) return s;
        }
        out += "</dict>";
      }
      break;
    }
  }
  return {};
}

}  // namespace

// A fresh reader, and with it a fresh expat parser, for each call.
Result<Value> decodeXMLPlist(std::span<const std::uint8_t> data) { return XMLReader().read(data); }

Result<std::string> encodePlistXML(const Value& v) {
  // The declaration and doctype come first, then the root plist element that holds the value.
  std::string out(kXMLHeader);
  out += "<plist version=\"1.0\">";
  if (auto s = writeXML(out, v, 0); !s) return std::move(s).error();
  out += "</plist>";
  return out;
}

}  // namespace corvane
