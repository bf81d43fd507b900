#include "activity.h"

#include <algorithm>
#include <string>
#include <thread>

#include "json_writer.h"

namespace kavo {

namespace {

// The least time from one wait request for an activity to the next.
constexpr std::chrono::seconds kMinWaitRequestInterval{1};

constexpr const char* kStates[] = {"running", "waiting", "success", "failed"};

bool is_id_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.';
}

std::string wait_path(std::string_view id, std::uint64_t seconds) {
  std::string path = "/v1/activities/";
  path += id;
  path += "/wait?timeout=";
  path += std::to_string(seconds);
  return path;
}

std::string text_member(const json::Value& value, std::string_view key) {
  const std::string* s = value.find_string(key);
  return s != nullptr ? *s : std::string();
}

}  // namespace

Status check_activity_id(std::string_view id) {
  const bool ok = !id.empty() && id.size() <= kMaxActivityIdBytes &&
                  std::all_of(id.begin(), id.end(), is_id_char);
  if (!ok) {
    return fail("activity id \"" + std::string(id) + "\" must be 1-" +
                std::to_string(kMaxActivityIdBytes) + " letters, digits, '-', '_' or '.'");
  }
  // The id goes into request paths as one segment, and "." and ".." there would name another
  // path ("/v1/activities/.." is "/v1/" to anything that resolves dot segments).
  if (id == "." || id == "..") {
    return fail("activity id \"" + std::string(id) +
                "\" would change the request path; use another id");
  }
  return ok_status();
}

Status check_state(std::string_view state) {
  for (const char* known : kStates) {
    if (state == known) return ok_status();
  }
  return fail("state must be one of running, waiting, success, failed");
}

void complete_end_fields(json::Object& fields, std::string_view end_state) {
  fields["state"] = json::Value(end_state);
  if (end_state == "success" && !fields.contains("progress")) fields["progress"] = json::Value(1);
  if (!fields.contains("buttons")) fields["buttons"] = json::Value(json::Array{});
}

ApiOutcome put_activity(const ApiCall& api, std::string_view id, const json::Object& fields) {
  if (Status s = check_activity_id(id); !s) return s.failure();
  return api("PUT", "/v1/activities/" + std::string(id), json::write_compact(json::Value(fields)),
             Permission::LiveActivities, kReadTimeout);
}

ApiOutcome remove_activity(const ApiCall& api, std::string_view id) {
  if (Status s = check_activity_id(id); !s) return s.failure();
  return api("DELETE", "/v1/activities/" + std::string(id), std::nullopt,
             Permission::LiveActivities, kReadTimeout);
}

ApiOutcome list_activities(const ApiCall& api) {
  return api("GET", "/v1/activities", std::nullopt, Permission::LiveActivities, kReadTimeout);
}

Result<WaitOutcome> wait_once(const ApiCall& api, std::string_view id, std::uint64_t seconds) {
  if (Status s = check_activity_id(id); !s) return s.failure();
  const std::uint64_t t = seconds == 0 ? 1 : std::min(seconds, kMaxWaitSeconds);
  ApiOutcome outcome =
      api("GET", wait_path(id, t), std::nullopt, Permission::LiveActivities,
          std::chrono::seconds(static_cast<std::chrono::seconds::rep>(t)) + kHeldReplySlack);
  if (!outcome) return outcome.failure();
  const json::Value& data = *outcome;
  if (const std::string* event = data.find_string("event")) {
    if (*event == "pressed")
      return WaitOutcome{WaitOutcome::Kind::Pressed, text_member(data, "button")};
    if (*event == "ended") return WaitOutcome{WaitOutcome::Kind::Ended, text_member(data, "state")};
    if (*event == "timeout")
      return WaitOutcome{WaitOutcome::Kind::TimedOut, text_member(data, "state")};
  }
  return fail("Kavo answered the wait with something unexpected: " + json::write_compact(data));
}

Result<WaitOutcome> wait_for_button(const ApiCall& api, std::string_view id,
                                    std::optional<std::uint64_t> timeout_seconds) {
  return wait_for_button(
      api, id, timeout_seconds, [] { return std::chrono::steady_clock::now(); },
      [](std::chrono::steady_clock::duration d) { std::this_thread::sleep_for(d); });
}

Result<WaitOutcome> wait_for_button(const ApiCall& api, std::string_view id,
                                    std::optional<std::uint64_t> timeout_seconds,
                                    const MonotonicClock& now, const Pause& pause) {
  using Clock = std::chrono::steady_clock;
  // An app that answers "timeout" at once (one that does not hold waits, say) would otherwise be
  // asked thousands of times a second for as long as the wait lasts.
  const auto pause_after = [&pause](Clock::time_point asked, Clock::time_point answered,
                                    Clock::duration most) {
    const Clock::duration taken = std::max(answered - asked, Clock::duration::zero());
    const Clock::duration wanted = std::min(kMinWaitRequestInterval - taken, most);
    if (wanted <= Clock::duration::zero()) return Clock::duration::zero();
    pause(wanted);
    return wanted;
  };
  if (!timeout_seconds) {
    Clock::time_point asked = now();
    for (;;) {
      Result<WaitOutcome> r = wait_once(api, id, kMaxWaitSeconds);
      if (!r || r->kind != WaitOutcome::Kind::TimedOut) return r;
      const Clock::time_point answered = now();
      asked = answered + pause_after(asked, answered, Clock::duration::max());
    }
  }
  // The deadline is never formed as a time point: with up to 2^64-1 seconds it would overflow the
  // clock's range. Whole seconds elapsed are compared with the time-out instead; the time left,
  // counted upwards to whole seconds, is exactly the time-out minus the whole seconds elapsed.
  const std::uint64_t total = *timeout_seconds;
  const Clock::time_point start = now();
  const auto whole_seconds_since_start = [&start](Clock::time_point t) -> std::uint64_t {
    const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(t - start).count();
    return elapsed > 0 ? static_cast<std::uint64_t>(elapsed) : 0;
  };
  Clock::time_point reading = start;
  if (total == 0) return WaitOutcome{WaitOutcome::Kind::TimedOut, ""};
  for (;;) {
    const std::uint64_t elapsed_seconds = whole_seconds_since_start(reading);
    Result<WaitOutcome> r = wait_once(api, id, std::min(total - elapsed_seconds, kMaxWaitSeconds));
    if (!r || r->kind != WaitOutcome::Kind::TimedOut) return r;
    const Clock::time_point answered = now();
    const std::uint64_t answered_seconds = whole_seconds_since_start(answered);
    if (answered_seconds >= total) return r;
    // The pause never goes past the deadline: the time-out ends the wait when it says.
    Clock::duration most = Clock::duration::max();
    if (total - answered_seconds == 1) {
      most =
          std::chrono::seconds(static_cast<std::chrono::seconds::rep>(total)) - (answered - start);
    }
    reading = answered + pause_after(reading, answered, most);
    if (whole_seconds_since_start(reading) >= total) return r;
  }
}

}  // namespace kavo
