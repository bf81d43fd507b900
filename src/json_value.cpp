/*
 * Holds the out-of-line parts of Value. Signed integers are sorted by sign: non-negative ones
 * become kUint and negative ones kInt. Strings, arrays and objects each live in one heap object
 * that the value owns; copying makes a deep copy, and release frees it. Equality compares
 * structure, type first, and find looks up object members.
 */
#include "json_value.h"

#include <cstdint>
#include <string>
#include <utility>

namespace kavo::json {

static_assert(sizeof(Value) == 16, "a value is its type and one word");

Value::Value(std::int64_t i) {
  // For example, Value(int64 5) is kUint 5 and equals Value(uint64 5), while -5 becomes kInt.
  if (i >= 0) {
    type_ = Type::kUint;
    u_.u = static_cast<std::uint64_t>(i);
  } else {
    type_ = Type::kInt;
    u_.i = i;
  }
}

Value::Value(std::string s) : type_(Type::kString) { u_.s = new std::string(std::move(s)); }
Value::Value(Array a) : type_(Type::kArray) { u_.a = new Array(std::move(a)); }
Value::Value(Object o) : type_(Type::kObject) { u_.o = new Object(std::move(o)); }

// The union is copied bit for bit first, then an owned pointer is swapped for a new deep copy, so
// the two values never share a payload.
Value::Value(const Value& other) : type_(other.type_), u_(other.u_) {
  switch (type_) {
    case Type::kString:
      u_.s = new std::string(*other.u_.s);
      break;
    case Type::kArray:
      u_.a = new Array(*other.u_.a);
      break;
    case Type::kObject:
      u_.o = new Object(*other.u_.o);
      break;
    default:
      break;
  }
}

Value& Value::operator=(const Value& other) {
  // The copy is built before the move assignment, and that move releases the old contents, so a
  // value may be assigned from one of its own members.
  if (this != &other) *this = Value(other);
  return *this;
}

void Value::release() noexcept {
  switch (type_) {
    case Type::kString:
      delete u_.s;
      break;
    case Type::kArray:
      delete u_.a;
      break;
    case Type::kObject:
      delete u_.o;
      break;
    default:
      break;
  }
  // Resetting to kNull stops the destructor from freeing the payload a second time.
  type_ = Type::kNull;
}

bool operator==(const Value& a, const Value& b) {
  // Values of different types never compare equal, so Double 1.0 differs from Uint 1.
  if (a.type_ != b.type_) return false;
  switch (a.type_) {
    case Value::Type::kNull:
      return true;
    case Value::Type::kBool:
      return a.u_.b == b.u_.b;
    case Value::Type::kInt:
      return a.u_.i == b.u_.i;
    case Value::Type::kUint:
      return a.u_.u == b.u_.u;
    case Value::Type::kDouble:
      return a.u_.d == b.u_.d;
    case Value::Type::kString:
      return *a.u_.s == *b.u_.s;
    case Value::Type::kArray:
      return *a.u_.a == *b.u_.a;
    case Value::Type::kObject:
      return *a.u_.o == *b.u_.o;
  }
  return false;
}

const Value* Value::find(std::string_view key) const {
  if (!is_object()) return nullptr;
  // Because Object uses std::less<>, the lookup takes a string_view without building a
  // std::string.
  auto it = u_.o->find(key);
  return it == u_.o->end() ? nullptr : &it->second;
}

Value* Value::find(std::string_view key) {
  return const_cast<Value*>(static_cast<const Value&>(*this).find(key));
}

const std::string* Value::find_string(std::string_view key) const {
  const Value* member = find(key);
  return member != nullptr && member->is_string() ? &member->as_string() : nullptr;
}

}  // namespace kavo::json
