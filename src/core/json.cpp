#include "core/json.hpp"

#include <cmath>
#include <cstdlib>
#include <limits>
#include <unordered_map>

namespace corvane {

std::string encodeJSONReply(const Json& j) {
  std::string text = j.dump(-1, ' ', false, Json::error_handler_t::replace);
  // In compact JSON these characters can only stand inside strings, so one pass
  // over the text escapes them without parsing it again. They are rare: the
  // stretches between them are copied whole, and text without any is kept as is.
  auto special = [&](size_t i) -> std::string_view {
    switch (text[i]) {
      case '<':
        return "\\u003c";
      case '>':
        return "\\u003e";
      case '&':
        return "\\u0026";
      case '\xE2':
        if (i + 2 < text.size() && text[i + 1] == '\x80' &&
            (text[i + 2] == '\xA8' || text[i + 2] == '\xA9')) {
          return text[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
        }
        return {};
      default:
        return {};
    }
  };
  constexpr std::string_view kStops = "<>&\xE2";
  std::string out;
  size_t from = 0;
  for (size_t i = text.find_first_of(kStops); i != std::string::npos; i = text.find_first_of(kStops, i + 1)) {
    std::string_view esc = special(i);
    if (esc.empty()) continue;
    if (from == 0) out.reserve(text.size() + text.size() / 16 + 1);
    out.append(text, from, i - from);
    out += esc;
    from = i + (text[i] == '\xE2' ? 3 : 1);  // U+2028 and U+2029 take three bytes
    i = from - 1;
  }
  if (from == 0) {
    text += '\n';
    return text;
  }
  out.append(text, from, std::string::npos);
  out += '\n';
  return out;
}

namespace {

Json realToJSON(double d) {
  if (!std::isfinite(d)) return nullptr;
  // Integral values are written without a fraction ("3", not "3.0").
  constexpr double kExact = 9007199254740992.0;  // 2^53
  if (d == std::trunc(d) && std::fabs(d) < kExact && !(d == 0 && std::signbit(d))) {
    return static_cast<std::int64_t>(d);
  }
  return d;
}

}  // namespace

Json valueToJSON(const Value& v) {
  switch (v.type()) {
    case Value::Type::null:
      return nullptr;
    case Value::Type::boolean:
      return *v.get<bool>();
    case Value::Type::int64:
      return *v.get<std::int64_t>();
    case Value::Type::uint64:
      return *v.get<std::uint64_t>();
    case Value::Type::real:
      return realToJSON(*v.get<double>());
    case Value::Type::real32: {
      // The float's own shortest decimal form, not that of its widened double
      // (0.1f is 0.1, not 0.10000000149011612).
      float f = *v.get<float>();
      if (!std::isfinite(f)) return nullptr;
      return realToJSON(std::strtod(formatReal32(f).c_str(), nullptr));
    }
    case Value::Type::bytes:
      return base64Encode(*v.get<Bytes>());
    case Value::Type::string:
      return *v.string();
    case Value::Type::date: {
      auto text = formatDateRFC3339(*v.get<Date>(), true);
      if (!text) return nullptr;
      return *text;
    }
    case Value::Type::array: {
      Json out = Json::array();
      for (const Value& item : *v.array()) out.push_back(valueToJSON(item));
      return out;
    }
    case Value::Type::dict: {
      Json out = Json::object();
      // Keys are unique and already in order: append without lookups.
      auto& entries = out.get_ref<Json::object_t&>();
      entries.reserve(v.dict()->size());
      for (const auto& [k, item] : *v.dict()) entries.emplace_back(k, valueToJSON(item));
      return out;
    }
    case Value::Type::uid:
      return v.get<Uid>()->value;
  }
  return nullptr;
}

void putOmitEmpty(Json& object, std::string_view key, const std::string& value) {
  if (!value.empty()) object[std::string(key)] = value;
}
void putOmitEmpty(Json& object, std::string_view key, std::int64_t value) {
  if (value != 0) object[std::string(key)] = value;
}
void putOmitEmpty(Json& object, std::string_view key, bool value) {
  if (value) object[std::string(key)] = value;
}
void putOmitEmpty(Json& object, std::string_view key, const Dict* value) {
  if (value && !value->empty()) object[std::string(key)] = valueToJSON(Value(*value));
}

namespace {

// SAX handler that keeps the members of a top-level object in order, with
// duplicates, and builds each member's value; the values of any other top
// level are only walked through, for the type error that follows.
class JSONRequestBuilder {
 public:
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  explicit JSONRequestBuilder(std::vector<std::pair<std::string, Json>>& members) : members_(members) {}

  bool null() { return value(nullptr); }
  bool boolean(bool b) { return value(b); }
  bool number_integer(number_integer_t i) { return value(i); }
  bool number_unsigned(number_unsigned_t u) { return value(u); }
  bool number_float(number_float_t d, const string_t&) { return value(d); }
  bool string(string_t& s) { return value(std::move(s)); }
  bool binary(binary_t& b) { return value(Json::binary(std::move(b))); }

  bool start_object(std::size_t) { return open(Json::object(), "object"); }
  bool start_array(std::size_t) { return open(Json::array(), "array"); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(string_t& k) {
    if (!topIsObject_) return true;
    if (depth_ == 1) {
      members_.emplace_back(std::move(k), Json());
      return true;
    }
    // A repeated key keeps its first place and takes the later value. The
    // index makes that a constant-time lookup: a body with many keys in one
    // object must not cost time quadratic in their number.
    Open& open = stack_.back();
    auto& entries = open.json->get_ref<Json::object_t&>();
    auto [it, inserted] = open.keys.try_emplace(std::move(k), entries.size());
    if (inserted) entries.emplace_back(it->first, Json());
    pendingIndex_ = it->second;
    return true;
  }

  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) {
    errorPosition_ = position;
    errorText_ = ex.what();
    return false;
  }

  // "object", "array", "string", "number", "bool" or "null": the top level's JSON type.
  std::string_view topType() const { return topType_; }
  bool tooDeep() const { return tooDeep_; }
  std::size_t errorPosition() const { return errorPosition_; }
  const std::string& errorText() const { return errorText_; }

 private:
  bool value(Json v) {
    if (depth_ == 0) {
      topType_ = v.is_null() ? "null" : v.is_boolean() ? "bool" : v.is_string() ? "string" : "number";
      return true;
    }
    if (topIsObject_) place(std::move(v));
    return true;
  }

  bool open(Json container, std::string_view type) {
    if (++depth_ > kJSONMaxDepth) {
      tooDeep_ = true;
      return false;
    }
    if (depth_ == 1) {
      topType_ = type;
      topIsObject_ = type == "object";
    } else if (topIsObject_) {
      stack_.push_back(Open{place(std::move(container)), {}});
    }
    return true;
  }

  bool close() {
    if (topIsObject_ && depth_ >= 2) stack_.pop_back();
    --depth_;
    return true;
  }

  // Stores |v| where the next value goes and returns where it now lives. The
  // containers on |stack_| stay put: nothing is added to a container's parent
  // while the container is open.
  Json* place(Json v) {
    if (stack_.empty()) {
      Json& slot = members_.back().second;
      slot = std::move(v);
      return &slot;
    }
    Json* parent = stack_.back().json;
    if (parent->is_array()) {
      parent->push_back(std::move(v));
      return &parent->back();
    }
    Json& slot =
        (parent->get_ref<Json::object_t&>().begin() + static_cast<std::ptrdiff_t>(pendingIndex_))->second;
    slot = std::move(v);
    return &slot;
  }

  // An open array or object below the top-level object; for an object, where
  // each of its keys sits.
  struct Open {
    Json* json;
    std::unordered_map<std::string, std::size_t> keys;
  };

  std::vector<std::pair<std::string, Json>>& members_;
  std::vector<Open> stack_;       // open containers below the top-level object
  std::size_t pendingIndex_ = 0;  // the entry of the innermost object that the next value fills
  int depth_ = 0;
  bool topIsObject_ = false;
  std::string_view topType_;
  bool tooDeep_ = false;
  std::size_t errorPosition_ = 0;
  std::string errorText_;
};

bool isJSONSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool equalsFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string jsonTypeName(const Json& j) {
  if (j.is_string()) return "string";
  if (j.is_boolean()) return "bool";
  if (j.is_array()) return "array";
  if (j.is_object()) return "object";
  if (j.is_number_float()) return "number " + formatReal(j.get<double>());
  if (j.is_number()) return "number";
  return "null";
}

Error typeError(std::string_view what, std::string_view key, std::string_view type) {
  return errorf(ErrorKind::invalidArgument, "json: cannot unmarshal {} into field \"{}\" of type {}", what,
                key, type);
}

}  // namespace

Result<JSONRequest> JSONRequest::parse(std::string_view body) {
  size_t start = 0;
  while (start < body.size() && isJSONSpace(body[start])) ++start;
  if (start == body.size()) return Error("EOF", ErrorKind::endOfInput);

  JSONRequest request;
  JSONRequestBuilder builder(request.members_);
  // Not strict: the parser stops after the first complete value.
  bool ok = Json::sax_parse(body.begin(), body.end(), &builder, nlohmann::json::input_format_t::json, false);
  if (!ok) {
    if (builder.tooDeep()) {
      return errorf(ErrorKind::invalidArgument, "json: nesting deeper than {} levels", kJSONMaxDepth);
    }
    // The parser counts the end of input as one more character read.
    if (builder.errorPosition() > body.size())
      return Error("unexpected EOF", ErrorKind::unexpectedEndOfInput);
    std::string text = builder.errorText();
    if (auto pos = text.find("] "); text.rfind("[json.exception.", 0) == 0 && pos != std::string::npos) {
      text.erase(0, pos + 2);
    }
    return Error(std::move(text), ErrorKind::invalidArgument);
  }
  std::string_view type = builder.topType();
  if (type != "object" && type != "null") {
    return errorf(ErrorKind::invalidArgument, "json: cannot unmarshal {} into a request record", type);
  }
  return request;
}

const Json* JSONRequest::find(std::string_view key) const {
  for (auto it = members_.rbegin(); it != members_.rend(); ++it) {
    if (equalsFoldASCII(it->first, key)) return &it->second;
  }
  return nullptr;
}

Status JSONRequest::readString(std::string_view key, std::string& out) const {
  for (const auto& [k, v] : members_) {
    if (!equalsFoldASCII(k, key) || v.is_null()) continue;
    if (!v.is_string()) return typeError(jsonTypeName(v), key, "string");
    out = v.get<std::string>();
  }
  return {};
}

Status JSONRequest::readInt(std::string_view key, std::int64_t& out) const {
  for (const auto& [k, v] : members_) {
    if (!equalsFoldASCII(k, key) || v.is_null()) continue;
    if (v.is_number_unsigned()) {
      auto u = v.get<std::uint64_t>();
      if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return typeError(fmt::format("number {}", u), key, "int64");
      }
      out = static_cast<std::int64_t>(u);
    } else if (v.is_number_integer()) {
      out = v.get<std::int64_t>();
    } else {
      return typeError(jsonTypeName(v), key, "int64");
    }
  }
  return {};
}

Status JSONRequest::readBool(std::string_view key, bool& out) const {
  for (const auto& [k, v] : members_) {
    if (!equalsFoldASCII(k, key) || v.is_null()) continue;
    if (!v.is_boolean()) return typeError(jsonTypeName(v), key, "bool");
    out = v.get<bool>();
  }
  return {};
}

}  // namespace corvane
