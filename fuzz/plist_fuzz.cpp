// Decodes property lists (binary or XML) from arbitrary bytes; whatever decodes
// must re-encode in both formats and read back, equal to the original in binary
// when its text is valid UTF-8 and it holds no NaN.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "core/json.hpp"
#include "core/plist.hpp"
#include "core/plist_utf8.hpp"

namespace {

using corvane::Value;

bool validUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    size_t start = i;
    if (corvane::plist_detail::nextCodePoint(s, i) == 0xFFFD && i - start == 1) return false;
  }
  return true;
}

// Whether a binary round trip must give |v| back exactly.
bool exactInBinary(const Value& v) {
  if (auto d = v.get<double>()) return !std::isnan(*d);
  if (auto f = v.get<float>()) return !std::isnan(*f);
  if (auto d = v.get<corvane::Date>()) return !std::isnan(d->sinceReference);
  if (auto s = v.string()) return validUTF8(*s);
  if (auto a = v.array()) {
    for (const Value& item : *a) {
      if (!exactInBinary(item)) return false;
    }
  }
  if (auto d = v.dict()) {
    for (const auto& [k, item] : *d) {
      if (!validUTF8(k) || !exactInBinary(item)) return false;
    }
  }
  return true;
}

bool holdsNull(const Value& v) {
  if (v.isNull()) return true;
  if (auto a = v.array()) {
    for (const Value& item : *a) {
      if (holdsNull(item)) return true;
    }
  }
  if (auto d = v.dict()) {
    for (const auto& [k, item] : *d) {
      if (holdsNull(item)) return true;
    }
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto v = corvane::decodePlist(std::span<const std::uint8_t>(data, size));
  if (!v) {
    if (v.error().message().empty()) std::abort();
    return 0;
  }
  const bool null = holdsNull(*v);
  auto bin = corvane::encodePlistBinary(*v);
  if (!bin) {
    if (!null) std::abort();
  } else {
    auto back = corvane::decodePlist(*bin);
    if (!back) std::abort();
    if (exactInBinary(*v) && !(*back == *v)) std::abort();
  }
  auto xml = corvane::encodePlistXML(*v);
  if (xml) {
    auto back = corvane::decodePlist(std::string_view(*xml));
    if (!back) std::abort();
  }
  (void)corvane::encodeJSONReply(corvane::valueToJSON(*v));
  return 0;
}
