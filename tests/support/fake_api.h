// In-process stand-ins for tool tests: a recorder in place of call_api, readable tool results,
// and arguments written as JSON text.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "http.h"
#include "json.h"
#include "tool_args.h"

namespace kavo {

// Shows a failed comparison of tool results readably.
inline void PrintTo(const ToolResult& result, std::ostream* out) {
  static constexpr const char* kKinds[] = {"success", "failure", "invalid call"};
  *out << kKinds[static_cast<int>(result.kind)] << ": \"" << result.text << '"';
}

namespace testing {

// The arguments object written as JSON text.
inline json::Object parse_args(const std::string& text) {
  auto parsed = json::parse(text);
  EXPECT_TRUE(parsed.ok() && parsed->is_object()) << text;
  if (!parsed.ok() || !parsed->is_object()) return {};
  return parsed->as_object();
}

// One request a tool made through the recorder.
struct SentRequest {
  std::string method;
  std::string path;
  std::optional<json::Value> body;
  Permission permission;
  std::chrono::seconds read_timeout;

  // The body in the compact form, as call_api would send it.
  std::optional<std::string> body_text() const {
    if (!body) return std::nullopt;
    return json::write_compact(*body);
  }
};

// Stands in for call_api: records each request and answers with a set outcome.
struct FakeApi {
  std::vector<SentRequest> sent;
  ApiOutcome answer = json::Value();

  ApiCall call() {
    return [this](std::string_view method, std::string_view path,
                  const std::optional<json::Value>& body, Permission permission,
                  std::chrono::seconds read_timeout) {
      sent.push_back({std::string(method), std::string(path), body, permission, read_timeout});
      return answer;
    };
  }
};

}  // namespace testing
}  // namespace kavo
