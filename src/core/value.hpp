// Value: the one dynamic value of property lists and XPC messages.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/result.hpp"

namespace corvane {

class Value;
using Bytes = std::vector<std::uint8_t>;
using Array = std::vector<Value>;
using Dict = std::map<std::string, Value, std::less<>>;  // keys in ascending byte order

// A property-list date: seconds since 2001-01-01T00:00:00Z, as binary lists store it.
struct Date {
  double sinceReference = 0;
  bool operator==(const Date&) const = default;
};
// A keyed-archive object reference of binary property lists.
struct Uid {
  std::uint64_t value = 0;
  bool operator==(const Uid&) const = default;
};

// Null, bool, int64, uint64, 64-bit real, 32-bit real, bytes, string, date,
// array, dictionary, UID. The two integer kinds and null stay apart.
class Value {
 public:
  enum class Type { null, boolean, int64, uint64, real, real32, bytes, string, date, array, dict, uid };

  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool b) : v_(b) {}
  Value(int i) : v_(std::int64_t{i}) {}
  Value(long i) : v_(std::int64_t{i}) {}
  Value(long long i) : v_(std::int64_t{i}) {}
  Value(unsigned u) : v_(std::uint64_t{u}) {}
  Value(unsigned long u) : v_(std::uint64_t{u}) {}
  Value(unsigned long long u) : v_(std::uint64_t{u}) {}
  Value(double d) : v_(d) {}
  Value(float f) : v_(f) {}
  Value(Bytes b) : v_(std::move(b)) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(Date d) : v_(d) {}
  Value(Array a) : v_(std::move(a)) {}
  Value(Dict d) : v_(std::move(d)) {}
  Value(Uid u) : v_(u) {}

  Type type() const { return static_cast<Type>(v_.index()); }
  bool isNull() const { return type() == Type::null; }

  // Typed access; nullptr when the value is of another type.
  template <typename T>
  const T* get() const { return std::get_if<T>(&v_); }
  template <typename T>
  T* get() { return std::get_if<T>(&v_); }

  const Dict* dict() const { return get<Dict>(); }
  const Array* array() const { return get<Array>(); }
  const std::string* string() const { return get<std::string>(); }

  // Dictionary member, or nullptr when this is no dictionary or has no such key.
  const Value* find(std::string_view key) const;

  bool operator==(const Value& o) const { return v_ == o.v_; }

 private:
  std::variant<std::monostate, bool, std::int64_t, std::uint64_t, double, float, Bytes, std::string,
               Date, Array, Dict, Uid>
      v_;
};

// The default text form ("%v"): map[k:v ...], [a b], <nil>, bytes as [1 2 3].
std::string formatValue(const Value& v);
// The full literal form with types ("%#v"), for logging replies whole.
std::string formatValueFull(const Value& v);
// The type's name ("%T"): "string", "int64", "uint64", "float64", "[]uint8", ...; "<nil>" for null.
std::string_view typeName(const Value& v);
// Go-style shortest text of a real ("%v" of float64 / float32).
std::string formatReal(double d);
std::string formatReal32(float f);

// Value helpers for loosely typed device replies. None fails except bytesFromAny.
std::string stringFromAny(const Value* v);
std::int64_t intFromAny(const Value* v);
bool boolFromAny(const Value* v);
Result<Bytes> bytesFromAny(const Value* v);
std::vector<std::string> sortedKeys(const Dict& d);
std::string firstNonEmpty(std::initializer_list<std::string_view> values);

inline std::string stringFromAny(const Value& v) { return stringFromAny(&v); }
inline std::int64_t intFromAny(const Value& v) { return intFromAny(&v); }
inline bool boolFromAny(const Value& v) { return boolFromAny(&v); }
inline Result<Bytes> bytesFromAny(const Value& v) { return bytesFromAny(&v); }

// "[a b c]": the default text form of a list of strings.
std::string formatList(const std::vector<std::string>& items);

}  // namespace corvane
