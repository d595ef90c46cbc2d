// Result<T>: the value or an Error, with the interface of std::expected<T, Error>
// so that it can be swapped for the standard type once every compiler we use has it.
#pragma once

#include <cassert>
#include <type_traits>
#include <utility>
#include <variant>

#include "core/error.hpp"

namespace corvane {

// The error alternative, as std::unexpected.
class Unexpected {
 public:
  // Holds only the failure; Result's constructor takes it apart again, so no Unexpected is ever
  // stored inside a Result.
  explicit Unexpected(Error e) : error_(std::move(e)) {}
  const Error& error() const& { return error_; }
  // The rvalue overload moves the Error out, which lets Result(Unexpected) avoid a copy.
  Error&& error() && { return std::move(error_); }

 private:
  Error error_;
};

inline Unexpected unexpected(Error e) { return Unexpected(std::move(e)); }

template <typename T>
class [[nodiscard]] Result {
 public:
  using value_type = T;
  // A default Result is a success holding a value-initialized T. It exists only when T can be
  // default-constructed.
  Result() requires std::is_default_constructible_v<T> : v_(std::in_place_index<0>) {}
  // The constraints keep Result, Unexpected and Error arguments out of this forwarding
  // constructor. An Error therefore always becomes a failure, even when T could be constructed
  // from it.
  template <typename U = T>
    requires std::is_constructible_v<T, U&&> && (!std::is_same_v<std::decay_t<U>, Result>) &&
             (!std::is_same_v<std::decay_t<U>, Unexpected>) && (!std::is_same_v<std::decay_t<U>, Error>)
  Result(U&& value) : v_(std::in_place_index<0>, std::forward<U>(value)) {}
  Result(Unexpected u) : v_(std::in_place_index<1>, std::move(u).error()) {}
  // Convenience beyond std::expected: an Error converts to a failed result.
  Result(Error e) : v_(std::in_place_index<1>, std::move(e)) {}

  // Alternative 0 of v_ is the value and alternative 1 the Error; every accessor relies on that
  // order.
  bool has_value() const { return v_.index() == 0; }
  explicit operator bool() const { return has_value(); }

  // The assert checks only in debug builds. Without it, std::get throws std::bad_variant_access
  // when the Result holds an Error.
  T& value() & { assert(has_value()); return std::get<0>(v_); }
  const T& value() const& { assert(has_value()); return std::get<0>(v_); }
  T&& value() && { assert(has_value()); return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const Error& error() const& { assert(!has_value()); return std::get<1>(v_); }
  Error&& error() && { assert(!has_value()); return std::get<1>(std::move(v_)); }

  template <typename U>
  T value_or(U&& fallback) const& {
    // Returns a copy either way. The fallback must convert to T by static_cast; for example, a
    // failed Result<std::string> with fallback "" gives an empty string.
    return has_value() ? value() : static_cast<T>(std::forward<U>(fallback));
  }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  using value_type = void;
  Result() = default;
  // With no value to hold, failure is a flag. error_ stays default-constructed and unread while
  // failed_ is false, so a default-constructed Result<void> is a success.
  Result(Unexpected u) : error_(std::move(u).error()), failed_(true) {}
  Result(Error e) : error_(std::move(e)), failed_(true) {}

  bool has_value() const { return !failed_; }
  explicit operator bool() const { return !failed_; }
  void value() const { assert(!failed_); }
  const Error& error() const& { assert(failed_); return error_; }
  Error&& error() && { assert(failed_); return std::move(error_); }

 private:
  Error error_;
  bool failed_ = false;
};

using Status = Result<void>;

}  // namespace corvane
