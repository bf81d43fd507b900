// Live activities: the id, state, progress and button checks, and the requests to the app.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "http.h"
#include "json.h"
#include "result.h"

namespace kavo {

Status check_activity_id(std::string_view id);
Status check_state(std::string_view state);
Result<double> parse_progress(std::string_view typed);
Result<json::Value> parse_button(std::string_view word);
// REQUIRES: end_state is "success" or "failed".
void complete_end_fields(json::Object& fields, std::string_view end_state);

struct WaitOutcome {
  enum class Kind { Pressed, Ended, TimedOut };
  Kind kind;
  std::string text;  // the button id for Pressed, the activity's state otherwise
  friend bool operator==(const WaitOutcome&, const WaitOutcome&) = default;
};

ApiOutcome put_activity(const std::string& settings_path, std::string_view id,
                        const json::Object& fields);
ApiOutcome remove_activity(const std::string& settings_path, std::string_view id);
ApiOutcome list_activities(const std::string& settings_path);
Result<WaitOutcome> wait_once(const std::string& settings_path, std::string_view id,
                              std::uint64_t seconds);
// Waits until a button is pressed, the activity ends, or timeout_seconds pass (no time-out:
// as long as the app keeps answering "timeout").
Result<WaitOutcome> wait_for_button(const std::string& settings_path, std::string_view id,
                                    std::optional<std::uint64_t> timeout_seconds);

}  // namespace kavo
