// What the fuzz targets share: a check that stops the run on a broken promise, and the shape of a
// positioned reader fault.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string_view>

namespace kavo::fuzz {

// Stops the run with SIGABRT, which libFuzzer records as a crash together with the input.
[[noreturn]] inline void fail_check(std::string_view what, std::string_view detail) {
  std::fprintf(stderr, "fuzz check failed: %.*s\n", static_cast<int>(what.size()), what.data());
  if (!detail.empty()) {
    // Long details (whole bodies, whole outputs) only need their start to be recognised.
    std::size_t shown = detail.size() < 2000 ? detail.size() : 2000;
    std::fprintf(stderr, "  %.*s%s\n", static_cast<int>(shown), detail.data(),
                 shown < detail.size() ? "..." : "");
  }
  std::abort();
}

inline void check(bool ok, std::string_view what, std::string_view detail = {}) {
  if (!ok) fail_check(what, detail);
}

// The phrase of a reader fault such as "expected value at line 1 column 3", or nullopt unless
// the message ends in " at line L column C" with L at least 1 and both plain digits.
inline std::optional<std::string_view> fault_phrase(std::string_view message) {
  auto is_number = [](std::string_view s) {
    if (s.empty()) return false;
    for (char c : s) {
      if (c < '0' || c > '9') return false;
    }
    return true;
  };
  std::size_t column_at = message.rfind(" column ");
  if (column_at == std::string_view::npos) return std::nullopt;
  if (!is_number(message.substr(column_at + 8))) return std::nullopt;
  std::size_t line_at = message.rfind(" at line ", column_at);
  if (line_at == std::string_view::npos) return std::nullopt;
  std::string_view line = message.substr(line_at + 9, column_at - line_at - 9);
  if (!is_number(line) || line.front() == '0') return std::nullopt;
  return message.substr(0, line_at);
}

// The reader's fault phrases, each of which a JSON fault must be.
inline constexpr std::string_view kJsonPhrases[] = {
    "EOF while parsing a list",
    "EOF while parsing an object",
    "EOF while parsing a string",
    "EOF while parsing a value",
    "expected `:`",
    "expected `,` or `]`",
    "expected `,` or `}`",
    "expected ident",
    "expected value",
    "invalid escape",
    "invalid number",
    "number out of range",
    "invalid unicode code point",
    "control character (\\u0000-\\u001F) found while parsing a string",
    "key must be a string",
    "lone leading surrogate in hex escape",
    "trailing comma",
    "trailing characters",
    "unexpected end of hex escape",
    "recursion limit exceeded",
};

inline bool is_json_phrase(std::string_view phrase) {
  for (std::string_view known : kJsonPhrases) {
    if (phrase == known) return true;
  }
  return false;
}

}  // namespace kavo::fuzz
