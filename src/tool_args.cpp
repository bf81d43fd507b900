#include "tool_args.h"

#include <string>

#include "text.h"

namespace kavo {

Result<std::optional<std::string>> text_argument(const json::Object& args, std::string_view name,
                                                 std::optional<std::size_t> max_chars,
                                                 bool required) {
  auto refuse_missing = [&] { return fail(std::string(name) + " must be a non-empty string"); };
  auto it = args.find(name);
  if (it == args.end() || it->second.is_null()) {
    if (required) return refuse_missing();
    return std::optional<std::string>();
  }
  if (!it->second.is_string()) return refuse_missing();
  std::string_view trimmed = text::trim(it->second.as_string());
  if (trimmed.empty()) {
    // A blank text is never sent on: it counts as absent.
    if (required) return refuse_missing();
    return std::optional<std::string>();
  }
  if (max_chars && text::count_scalars(trimmed) > *max_chars) {
    return fail(std::string(name) + " is longer than " + std::to_string(*max_chars) +
                " characters");
  }
  return std::optional<std::string>(std::string(trimmed));
}

Result<std::optional<std::uint64_t>> whole_number_argument(const json::Object& args,
                                                           std::string_view name,
                                                           std::uint64_t lowest,
                                                           std::uint64_t highest) {
  auto it = args.find(name);
  if (it == args.end() || it->second.is_null()) return std::optional<std::uint64_t>();
  // Only plain digits are read as an unsigned integer: a sign, fraction or exponent gives
  // another kind of number and is refused with the rest.
  const json::Value& value = it->second;
  if (value.is_uint() && value.as_uint() >= lowest && value.as_uint() <= highest) {
    return std::optional<std::uint64_t>(value.as_uint());
  }
  return fail(std::string(name) + " must be a whole number from " + std::to_string(lowest) +
              " to " + std::to_string(highest));
}

}  // namespace kavo
