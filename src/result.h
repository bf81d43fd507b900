// Errors travel as values: a Result holds either the value or a Failure, a finished message
// ready to print and, where some caller decides by it, the kind of failure.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <variant>

namespace kavo {

// What went wrong, for the callers that act on it. Most failures are only ever read by a person
// and are kOther; a kind is added when code must tell one failure from the rest.
enum class FailureKind : std::uint8_t {
  kOther,
  kNotFound,  // the file asked for does not exist
  kConnect,   // no connection could be made (nothing listens, or the attempt timed out)
};

// A finished user-facing message and its kind; a struct of its own so that Result<std::string>
// stays unambiguous.
struct Failure {
  std::string message;
  FailureKind kind = FailureKind::kOther;
};

inline Failure fail(std::string message) { return Failure{std::move(message)}; }
inline Failure fail(FailureKind kind, std::string message) {
  return Failure{std::move(message), kind};
}

template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(Failure failure) : v_(std::in_place_index<1>, std::move(failure)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  // REQUIRES: ok()
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  // REQUIRES: !ok()
  const std::string& message() const { return std::get<1>(v_).message; }
  FailureKind kind() const { return std::get<1>(v_).kind; }
  Failure failure() const { return std::get<1>(v_); }

 private:
  std::variant<T, Failure> v_;
};

// For checks that yield nothing or a message.
using Status = Result<std::monostate>;
inline Status ok_status() { return std::monostate{}; }

}  // namespace kavo
