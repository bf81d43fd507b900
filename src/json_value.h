// The JSON value: null, a boolean, a number, a string, an array or an object.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace kavo::json {

class Value;
using Array = std::vector<Value>;
// Ordered by key bytes compared as unsigned, so every object is written in ascending key order.
using Object = std::map<std::string, Value, std::less<>>;

// Sixteen bytes: the type and either the scalar itself or the one owned string, array or
// object. A reply of two million numbers then takes 32 MB rather than the 112 MB a value with
// all of its alternatives inline would.
class Value {
 public:
  enum class Type : std::uint8_t { kNull, kBool, kInt, kUint, kDouble, kString, kArray, kObject };

  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool b) : type_(Type::kBool) { u_.b = b; }
  // Non-negative integers are held as Uint, negative ones as Int, as the reader does.
  Value(int i) : Value(static_cast<std::int64_t>(i)) {}
  Value(std::int64_t i);
  Value(std::uint64_t u) : type_(Type::kUint) { u_.u = u; }
  Value(double d) : type_(Type::kDouble) { u_.d = d; }
  Value(std::string s);
  Value(std::string_view s) : Value(std::string(s)) {}
  Value(const char* s) : Value(std::string(s)) {}
  Value(Array a);
  Value(Object o);

  Value(const Value& other);
  Value(Value&& other) noexcept : type_(other.type_), u_(other.u_) { other.type_ = Type::kNull; }
  Value& operator=(const Value& other);
  Value& operator=(Value&& other) noexcept {
    if (this != &other) {
      // Released after the move, since other may live inside this value.
      Value old(std::move(*this));
      type_ = other.type_;
      u_ = other.u_;
      other.type_ = Type::kNull;
    }
    return *this;
  }
  // A scalar owns nothing: only a string, an array or an object is let go, out of line.
  ~Value() {
    if (type_ >= Type::kString) release();
  }

  Type type() const { return type_; }
  bool is_null() const { return type() == Type::kNull; }
  bool is_bool() const { return type() == Type::kBool; }
  bool is_int() const { return type() == Type::kInt; }
  bool is_uint() const { return type() == Type::kUint; }
  bool is_double() const { return type() == Type::kDouble; }
  bool is_number() const { return is_int() || is_uint() || is_double(); }
  bool is_string() const { return type() == Type::kString; }
  bool is_array() const { return type() == Type::kArray; }
  bool is_object() const { return type() == Type::kObject; }

  // REQUIRES: the matching is_...() holds.
  bool as_bool() const { return u_.b; }
  std::int64_t as_int() const { return u_.i; }
  std::uint64_t as_uint() const { return u_.u; }
  double as_double() const { return u_.d; }
  // The owned string, array or object is part of this value: only a value that may change
  // hands it out for changing.
  const std::string& as_string() const { return *u_.s; }
  std::string& as_string() { return *u_.s; }  // NOLINT(readability-make-member-function-const)
  const Array& as_array() const { return *u_.a; }
  Array& as_array() { return *u_.a; }  // NOLINT(readability-make-member-function-const)
  const Object& as_object() const { return *u_.o; }
  Object& as_object() { return *u_.o; }  // NOLINT(readability-make-member-function-const)

  // The member named key, or nullptr when this is not an object or has no such member.
  const Value* find(std::string_view key) const;
  Value* find(std::string_view key);
  // The member named key if it is a string, else nullptr.
  const std::string* find_string(std::string_view key) const;

  friend bool operator==(const Value& a, const Value& b);

 private:
  void release() noexcept;

  Type type_ = Type::kNull;
  union Payload {
    bool b;
    std::int64_t i;
    std::uint64_t u;
    double d;
    std::string* s;
    Array* a;
    Object* o;
  } u_{};
};

}  // namespace kavo::json
