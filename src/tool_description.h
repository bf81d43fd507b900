// The build-time checks that hold a tool's description to its code (static_asserts in each
// tool's file).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace kavo {

// Reading a description while the program is built. A tool writes its name and each limit once:
// the name is taken from the description, and a limit the code keeps is held against the one
// the description announces by a static_assert in the tool's file, so the two cannot drift
// apart. These read only the JSON the descriptions are written in: members as "key": value,
// strings without escaped quotes in keys.
namespace description {

// Reached only when a check fails; not a constant expression, so the build stops here.
void does_not_match_the_code();

// Where the string starting at text[at] ends (the closing quote).
consteval std::size_t string_end(std::string_view text, std::size_t at) {
  for (std::size_t i = at + 1; i < text.size(); ++i) {
    if (text[i] == '\\') {
      ++i;
    } else if (text[i] == '"') {
      return i;
    }
  }
  does_not_match_the_code();
  return text.size();
}

// The whole value starting at text[at]: an object or array up to its closing bracket, a string
// with its quotes, else up to the next comma, bracket or white space.
consteval std::string_view value_at(std::string_view text, std::size_t at) {
  if (text[at] == '"') return text.substr(at, string_end(text, at) + 1 - at);
  int depth = 0;
  for (std::size_t i = at; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '"') {
      i = string_end(text, i);
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']' || ((c == ',' || c == ' ' || c == '\n') && depth == 0)) {
      if (depth == 0) return text.substr(at, i - at);
      if (--depth == 0) return text.substr(at, i + 1 - at);
    }
  }
  return text.substr(at);
}

// The value of the member key of the object that is text, or empty when it has none (members
// of nested values do not count).
consteval std::string_view member(std::string_view object, std::string_view key) {
  int depth = 0;
  for (std::size_t i = 0; i < object.size(); ++i) {
    const char c = object[i];
    if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      --depth;
    } else if (c == '"') {
      const std::size_t end = string_end(object, i);
      const bool is_key = depth == 1 && object.substr(i + 1, end - i - 1) == key &&
                          object.substr(end + 1, 2) == ": ";
      if (is_key) return value_at(object, end + 3);
      i = end;
    }
  }
  return {};
}

// The schema of the property name in an object's schema.
consteval std::string_view property(std::string_view schema, std::string_view name) {
  return member(member(schema, "properties"), name);
}

// The schema of the argument name in a tool's description.
consteval std::string_view argument(std::string_view description, std::string_view name) {
  return property(member(description, "inputSchema"), name);
}

// The name the description gives the tool: its first member, a string.
consteval std::string_view tool_name(std::string_view description) {
  constexpr std::string_view kStart = "{\n  \"name\": \"";
  if (!description.starts_with(kStart)) does_not_match_the_code();
  const std::string_view name = member(description, "name");
  return name.substr(1, name.size() - 2);
}

// Whether text is value in plain decimal digits.
consteval bool is_decimal(std::string_view text, std::uint64_t value) {
  if (text.empty() || (text.size() > 1 && text[0] == '0')) return false;
  std::uint64_t read = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    read = read * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return read == value;
}

// Whether the schema's member key is the number value.
consteval bool announces(std::string_view schema, std::string_view key, std::uint64_t value) {
  return is_decimal(member(schema, key), value);
}

// Whether the schema of the argument name in a tool's description has the member key, the
// number value.
consteval bool announces(std::string_view description, std::string_view name, std::string_view key,
                         std::uint64_t value) {
  return announces(argument(description, name), key, value);
}

// Where the decimal digits starting at text[at] end.
consteval std::size_t digits_end(std::string_view text, std::size_t at) {
  while (at < text.size() && text[at] >= '0' && text[at] <= '9') ++at;
  return at;
}

// Whether text says value in decimal between before and after, e.g. "up to " 120 " characters".
consteval bool says(std::string_view text, std::string_view before, std::uint64_t value,
                    std::string_view after) {
  for (std::size_t at = text.find(before); at != std::string_view::npos;
       at = text.find(before, at + 1)) {
    const std::size_t digits = at + before.size();
    const std::size_t end = digits_end(text, digits);
    if (is_decimal(text.substr(digits, end - digits), value) &&
        text.substr(end).starts_with(after)) {
      return true;
    }
  }
  return false;
}

// Whether text says the range from lowest to highest, e.g. "Give " 2 " to " 4 " options".
consteval bool says(std::string_view text, std::string_view before, std::uint64_t lowest,
                    std::string_view between, std::uint64_t highest, std::string_view after) {
  for (std::size_t at = text.find(before); at != std::string_view::npos;
       at = text.find(before, at + 1)) {
    const std::size_t low = at + before.size();
    const std::size_t low_end = digits_end(text, low);
    const std::size_t high = low_end + between.size();
    if (!is_decimal(text.substr(low, low_end - low), lowest) ||
        !text.substr(low_end).starts_with(between)) {
      continue;
    }
    const std::size_t high_end = digits_end(text, high);
    if (is_decimal(text.substr(high, high_end - high), highest) &&
        text.substr(high_end).starts_with(after)) {
      return true;
    }
  }
  return false;
}

}  // namespace description

}  // namespace kavo
