#include "activity.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>
#include <thread>

#include "text.h"

namespace kavo {

namespace {

constexpr std::size_t kMaxIdBytes = 64;
// The least time from one wait request for an activity to the next.
constexpr std::chrono::seconds kMinWaitRequestInterval{1};

constexpr const char* kStates[] = {"running", "waiting", "success", "failed"};

bool is_id_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.';
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Reads a decimal floating-point number: sign, digits with an optional point (at least one digit
// in all), optional exponent; or inf, infinity, nan in any case with an optional sign. The value
// is computed only from text that matched, so no other form (hex, locale separators) gets in.
std::optional<double> read_decimal(std::string_view s) {
  bool negative = false;
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    negative = s[i] == '-';
    ++i;
  }
  const std::string_view rest = s.substr(i);
  if (text::equals_ignoring_ascii_case(rest, "inf") ||
      text::equals_ignoring_ascii_case(rest, "infinity")) {
    return negative ? -HUGE_VAL : HUGE_VAL;
  }
  if (text::equals_ignoring_ascii_case(rest, "nan")) return std::nan("");

  std::size_t digits = 0;
  while (i < s.size() && is_digit(s[i])) ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && is_digit(s[i])) ++i, ++digits;
  }
  if (digits == 0) return std::nullopt;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t exponent_digits = 0;
    while (i < s.size() && is_digit(s[i])) ++i, ++exponent_digits;
    if (exponent_digits == 0) return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;

  // The program never changes the C locale, so strtod reads "." as the decimal point; a value
  // too large for a double comes back infinite and fails the range test.
  const std::string validated(s);
  return std::strtod(validated.c_str(), nullptr);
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
  const bool ok =
      !id.empty() && id.size() <= kMaxIdBytes && std::all_of(id.begin(), id.end(), is_id_char);
  if (!ok) {
    return fail("activity id \"" + std::string(id) +
                "\" must be 1-64 letters, digits, '-', '_' or '.'");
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

Result<double> parse_progress(std::string_view typed) {
  const std::string quoted = "progress \"" + std::string(typed) + "\" ";
  if (!text::is_valid_utf8(typed)) return fail(quoted + "is not a number like 0.6 or 60%");
  std::string_view s = text::trim(typed);
  double divisor = 1;
  if (!s.empty() && s.back() == '%') {
    s = text::trim(s.substr(0, s.size() - 1));
    divisor = 100;
  }
  const std::optional<double> number = read_decimal(s);
  if (!number) return fail(quoted + "is not a number like 0.6 or 60%");
  const double value = *number / divisor;
  if (!std::isfinite(value) || value < 0 || value > 1) {
    return fail(quoted + "must be from 0 to 1 (or 0% to 100%)");
  }
  return value;
}

Result<json::Value> parse_button(std::string_view word) {
  const std::size_t eq = word.find('=');
  if (eq == std::string_view::npos) {
    return fail("button \"" + std::string(word) + "\" must look like id=Label, e.g. retry=Retry");
  }
  const std::string_view id = text::trim(word.substr(0, eq));
  const std::string_view label = text::trim(word.substr(eq + 1));
  if (id.empty() || label.empty()) {
    return fail("button \"" + std::string(word) + "\" needs both an id and a label");
  }
  json::Object button;
  button["id"] = json::Value(id);
  button["label"] = json::Value(label);
  return json::Value(std::move(button));
}

void complete_end_fields(json::Object& fields, std::string_view end_state) {
  fields["state"] = json::Value(end_state);
  if (end_state == "success" && !fields.contains("progress")) fields["progress"] = json::Value(1);
  if (!fields.contains("buttons")) fields["buttons"] = json::Value(json::Array{});
}

ApiOutcome put_activity(const ApiCall& api, std::string_view id, const json::Object& fields) {
  if (Status s = check_activity_id(id); !s) return s.failure();
  return api("PUT", "/v1/activities/" + std::string(id), json::Value(fields),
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
