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
#include "json_reader.h"
#include "json_value.h"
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
  // The body's JSON text as the app would get it.
  std::optional<std::string> body;
  Permission permission;
  std::chrono::seconds read_timeout;

  // The body read back as a value (null when it is not JSON, which the test then shows).
  json::Value body_value() const {
    EXPECT_TRUE(body.has_value());
    if (!body) return json::Value();
    auto parsed = json::parse(*body);
    EXPECT_TRUE(parsed.ok()) << *body;
    return parsed.ok() ? std::move(parsed).value() : json::Value();
  }
};

// Stands in for call_api: records each request and answers with a set outcome.
struct FakeApi {
  std::vector<SentRequest> sent;
  ApiOutcome answer = json::Value();

  ApiCall call() {
    return [this](std::string_view method, std::string_view path, RequestBody body,
                  Permission permission, std::chrono::seconds read_timeout) {
      std::optional<std::string> text;
      if (body) text.emplace(*body);
      sent.push_back(
          {std::string(method), std::string(path), std::move(text), permission, read_timeout});
      return answer;
    };
  }
};

}  // namespace testing
}  // namespace kavo
