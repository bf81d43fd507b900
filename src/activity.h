// Live activities: the id, state, progress and button checks, and the requests to the app.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "http.h"
#include "json_value.h"
#include "result.h"

namespace kavo {

// The longest activity id, in bytes.
inline constexpr std::size_t kMaxActivityIdBytes = 64;

// 1 to kMaxActivityIdBytes bytes, each an ASCII letter, digit, '-', '_' or '.'; such an id needs
// no escaping in a request path.
Status check_activity_id(std::string_view id);
// Exactly one of running, waiting, success, failed.
Status check_state(std::string_view state);
// Sets the state and adds full progress (for success) and empty buttons where none were named.
// REQUIRES: end_state is "success" or "failed".
void complete_end_fields(json::Object& fields, std::string_view end_state);

struct WaitOutcome {
  enum class Kind { Pressed, Ended, TimedOut };
  Kind kind;
  std::string text;  // the button id for Pressed, the activity's state otherwise
  friend bool operator==(const WaitOutcome&, const WaitOutcome&) = default;
};

// Each checks the id first and makes no request when it breaks the rule.
ApiOutcome put_activity(const ApiCall& api, std::string_view id, const json::Object& fields);
ApiOutcome remove_activity(const ApiCall& api, std::string_view id);
ApiOutcome list_activities(const ApiCall& api);
// The longest single wait the app is asked for; longer waits are served by a series of them.
inline constexpr std::uint64_t kMaxWaitSeconds = 300;

// One wait request for max(1, min(seconds, kMaxWaitSeconds)) seconds.
Result<WaitOutcome> wait_once(const ApiCall& api, std::string_view id, std::uint64_t seconds);

// Reads a monotonic clock; the waits take one so that tests can script the passing of time.
using MonotonicClock = std::function<std::chrono::steady_clock::time_point()>;
// Lets the given time pass; the waits take one so that tests can see their pauses.
using Pause = std::function<void(std::chrono::steady_clock::duration)>;

// Waits until a button is pressed, the activity ends, or timeout_seconds pass (no time-out:
// as long as the app keeps answering "timeout"). Requests last at most 300 seconds each, and a
// new one starts at least a second after the one before, however soon the app answered.
Result<WaitOutcome> wait_for_button(const ApiCall& api, std::string_view id,
                                    std::optional<std::uint64_t> timeout_seconds);
Result<WaitOutcome> wait_for_button(const ApiCall& api, std::string_view id,
                                    std::optional<std::uint64_t> timeout_seconds,
                                    const MonotonicClock& now, const Pause& pause);

}  // namespace kavo
