#include "activity_cli.h"

#include <array>
#include <cmath>
#include <cstdlib>
#include <iterator>
#include <string_view>

#include "activity.h"
#include "exit_status.h"
#include "json_writer.h"
#include "live_line.h"
#include "text.h"

namespace kavo {

const char* const kActivityUsage =
    "kavo activity: put ongoing work on the Kavo island with progress and buttons\n"
    "\n"
    "Usage:\n"
    "  kavo activity start <id> --title <text> [fields] [--wait-button [--timeout <seconds>]]\n"
    "  kavo activity update <id> [fields]\n"
    "  kavo activity end <id> [--failed] [--title <text>] [--body <text>] [--remove]\n"
    "  kavo activity wait <id> [--timeout <seconds>]\n"
    "  kavo activity list\n"
    "\n"
    "Fields:\n"
    "  --title <text>          Up to 120 characters\n"
    "  --body <text>           Shown on hover; \"\" clears it\n"
    "  --progress <0..1|N%>    e.g. 0.6 or 60%\n"
    "  --state <state>         running, waiting, success or failed\n"
    "  --icon <name>           download, upload, build, test, deploy, sync, terminal or bell\n"
    "  --name <text>           Name shown on the island (default: the source)\n"
    "  --source <name>         Lowercase source id (default: cli)\n"
    "  --button <id=Label>     Up to 3; --no-buttons clears them\n"
    "  --config <path>         local-api.json to use\n"
    "\n"
    "start --wait-button waits until a button is pressed and prints its id.\n"
    "wait and --wait-button exit 0 when a button was pressed, 3 when the\n"
    "activity ended, 4 on --timeout. Turn on \"Allow live activities\" in\n"
    "Kavo > Settings > Local API first.";

namespace {

// Everything the option words said, before the subcommand decides what it accepts. The field
// options keep their checked values as typed; the request's fields are made from them once all
// words are read.
struct Options {
  std::optional<std::string> title;
  std::optional<std::string> body;  // empty when the word was blank: the member is cleared
  std::optional<double> progress;
  std::optional<std::string> state;
  std::optional<std::string> icon;  // empty when blank, as body
  std::optional<std::string> name;  // empty when blank, as body
  std::optional<std::string> source;
  std::optional<std::vector<Button>> buttons;  // present once --button or --no-buttons was given
  std::optional<std::uint64_t> timeout;
  std::optional<std::string> config;
  bool wait_button = false;
  bool remove = false;
  bool failed = false;
  std::optional<std::string> end_state;  // set by end: the fields are completed for that state
};

constexpr std::array<std::string_view, 10> kValueOptions = {
    "--title", "--body",   "--progress", "--state",  "--icon",
    "--name",  "--source", "--button",   "--config", "--timeout"};

bool takes_value(std::string_view word) {
  for (std::string_view option : kValueOptions) {
    if (word == option) return true;
  }
  return false;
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

// "+" at most once in front, then ASCII digits only, from 1 to 2^64-1.
std::optional<std::uint64_t> parse_timeout(std::string_view value) {
  std::optional<std::uint64_t> seconds = text::parse_unsigned<std::uint64_t>(value, 10);
  if (seconds == 0u) return std::nullopt;
  return seconds;
}

// Applies one value option; the failure is the parse message.
Status apply_value(Options& o, std::string_view option, const std::string& value) {
  // A number, a path and a state word are compared or used as bytes.
  if (option == "--progress") {
    Result<double> progress = parse_progress(value);
    if (!progress) return progress.failure();
    o.progress = *progress;
    return ok_status();
  }
  if (option == "--timeout") {
    std::optional<std::uint64_t> timeout = parse_timeout(value);
    if (!timeout) return fail("--timeout \"" + value + "\" must be a whole number of seconds");
    o.timeout = timeout;
    return ok_status();
  }
  if (option == "--config") {
    o.config = value;
    return ok_status();
  }
  if (option == "--state") {
    if (Status s = check_state(value); !s) return s;
    o.state = value;
    return ok_status();
  }
  // The others end up as text in the request body, which must be UTF-8 to be JSON. A blank
  // --body, --icon or --name clears its member; it is kept as empty text.
  if (!text::is_valid_utf8(value)) return fail(std::string(option) + " needs valid UTF-8 text");
  if (option == "--title") {
    o.title = value;
  } else if (option == "--body") {
    o.body = text::is_blank(value) ? std::string() : value;
  } else if (option == "--icon") {
    o.icon = text::is_blank(value) ? std::string() : value;
  } else if (option == "--name") {
    o.name = text::is_blank(value) ? std::string() : value;
  } else if (option == "--source") {
    o.source = value;
  } else {  // --button
    Result<Button> button = parse_button(value);
    if (!button) return button.failure();
    if (!o.buttons) o.buttons.emplace();
    o.buttons->push_back(std::move(*button));
  }
  return ok_status();
}

Status read_options(Options& o, const std::vector<std::string>& words, std::size_t from,
                    const std::string& subcommand) {
  for (std::size_t i = from; i < words.size(); ++i) {
    const std::string& word = words[i];
    if (takes_value(word)) {
      if (i + 1 == words.size()) return fail(word + " needs a value");
      if (Status s = apply_value(o, word, words[++i]); !s) return s;
    } else if (word == "--no-buttons") {
      o.buttons.emplace();
    } else if (word == "--wait-button") {
      o.wait_button = true;
    } else if (word == "--remove") {
      o.remove = true;
    } else if (word == "--failed") {
      o.failed = true;
    } else {
      return fail("unknown option " + word + " for activity " + subcommand);
    }
  }
  return ok_status();
}

bool any_field(const Options& o) {
  return o.title || o.body || o.progress || o.state || o.icon || o.name || o.source || o.buttons;
}

// The request's fields, made from the typed options once all words were read.
json::Object fields_of(const Options& o) {
  const auto cleared_when_empty = [](const std::string& value) {
    return value.empty() ? json::Value(nullptr) : json::Value(value);
  };
  json::Object fields;
  if (o.title) fields["title"] = json::Value(*o.title);
  if (o.body) fields["body"] = cleared_when_empty(*o.body);
  if (o.progress) fields["progress"] = json::Value(*o.progress);
  if (o.state) fields["state"] = json::Value(*o.state);
  if (o.icon) fields["icon"] = cleared_when_empty(*o.icon);
  if (o.name) fields["name"] = cleared_when_empty(*o.name);
  if (o.source) fields["source"] = json::Value(*o.source);
  if (o.buttons) {
    json::Array buttons;
    for (const Button& b : *o.buttons) {
      json::Object button;
      button["id"] = json::Value(b.id);
      button["label"] = json::Value(b.label);
      buttons.emplace_back(std::move(button));
    }
    fields["buttons"] = json::Value(std::move(buttons));
  }
  if (o.end_state) complete_end_fields(fields, *o.end_state);
  return fields;
}

// The kinds of option a subcommand may refuse, one bit each.
constexpr unsigned kAnyField = 1;  // buttons included
constexpr unsigned kTimeout = 2;
constexpr unsigned kWaitButton = 4;
constexpr unsigned kRemove = 8;
constexpr unsigned kFailed = 16;

unsigned given(const Options& o) {
  return (any_field(o) ? kAnyField : 0) | (o.timeout ? kTimeout : 0) |
         (o.wait_button ? kWaitButton : 0) | (o.remove ? kRemove : 0) | (o.failed ? kFailed : 0);
}

// "{text} does not go with activity {subcommand}" when any option of refused was given, provided
// that every option of when was given and none of unless.
struct Refusal {
  unsigned refused = 0;
  std::string_view text;
  unsigned when = 0;
  unsigned unless = 0;
};

// What each subcommand makes of the options it took: the checks that need them all, and the
// request to run.
Status finish_start(Options& o, ActivityCommand& command) {
  if (!o.title || text::is_blank(*o.title)) return fail("activity start needs --title");
  if (!o.source) o.source = "cli";
  if (o.wait_button && (!o.buttons || o.buttons->empty())) {
    return fail("--wait-button needs at least one --button id=Label");
  }
  command.kind = ActivityCommand::Kind::Put;
  if (o.wait_button) {
    command.wait = ActivityCommand::WaitMode::UntilPressed;
    command.timeout_seconds = o.timeout;
  }
  return ok_status();
}

// cppcheck-suppress constParameter ; every row takes the same kind of function, and end changes o
Status finish_update(Options& o, ActivityCommand& command) {
  if (o.wait_button) return fail("--wait-button goes with activity start; use kavo activity wait");
  command.kind = ActivityCommand::Kind::Put;
  return ok_status();
}

Status finish_end(Options& o, ActivityCommand& command) {
  if (o.remove) {
    command.kind = ActivityCommand::Kind::Remove;
    return ok_status();
  }
  std::string end_state = "success";
  if (o.failed) {
    end_state = "failed";
  } else if (o.state) {
    end_state = *o.state;  // --state admits only the four state words
  }
  if (end_state != "success" && end_state != "failed") {
    return fail("activity end takes --failed or --state success|failed");
  }
  o.end_state = std::move(end_state);
  command.kind = ActivityCommand::Kind::Put;
  return ok_status();
}

// cppcheck-suppress constParameter ; every row takes the same kind of function, and end changes o
Status finish_wait(Options& o, ActivityCommand& command) {
  command.kind = ActivityCommand::Kind::Wait;
  command.timeout_seconds = o.timeout;
  return ok_status();
}

Status finish_list(Options&, ActivityCommand& command) {
  command.kind = ActivityCommand::Kind::List;
  return ok_status();
}

// One subcommand: its name, whether an id follows it, the options it refuses (checked in this
// order once all were read), and what it makes of the options it took.
struct Subcommand {
  std::string_view name;
  bool takes_id;
  std::array<Refusal, 2> refusals;
  Status (*finish)(Options& o, ActivityCommand& command);
};

constexpr unsigned kAnyOption = kAnyField | kTimeout | kWaitButton | kRemove | kFailed;
constexpr Refusal kRemoveOrFailed{kRemove | kFailed, "--remove or --failed"};
constexpr Refusal kTimeoutAlone{kTimeout, "--timeout without --wait-button", 0, kWaitButton};

constexpr Subcommand kSubcommands[] = {
    {"start", true, {kRemoveOrFailed, kTimeoutAlone}, finish_start},
    {"update", true, {kRemoveOrFailed, kTimeoutAlone}, finish_update},
    {"end",
     true,
     {Refusal{kAnyOption & ~kRemove, "--remove with other options", kRemove},
      Refusal{kTimeout | kWaitButton, "--wait-button or --timeout", 0, kRemove}},
     finish_end},
    {"wait", true, {Refusal{kAnyOption & ~kTimeout, "this option"}}, finish_wait},
    {"list", false, {Refusal{kAnyOption, "options"}}, finish_list},
};

const Subcommand* find_subcommand(std::string_view name) {
  for (const Subcommand& subcommand : kSubcommands) {
    if (subcommand.name == name) return &subcommand;
  }
  return nullptr;
}

// "start, update, end, wait or list"
std::string subcommand_names() {
  std::string names;
  for (const Subcommand& subcommand : kSubcommands) {
    if (!names.empty()) names += &subcommand == std::end(kSubcommands) - 1 ? " or " : ", ";
    names += subcommand.name;
  }
  return names;
}

// The text of the first refusal that applies, or nothing when the options go with subcommand.
std::optional<std::string_view> refusal(const Subcommand& subcommand, const Options& o) {
  const unsigned options = given(o);
  for (const Refusal& r : subcommand.refusals) {
    if ((options & r.when) == r.when && (options & r.unless) == 0 && (options & r.refused) != 0) {
      return r.text;
    }
  }
  return std::nullopt;
}

ActivityReport failed(const std::string& message) {
  return ActivityReport{kExitFailure, "", message + "\n"};
}

// What the live line says while a wait runs.
std::string wait_line(std::uint64_t seconds, std::optional<std::uint64_t> timeout_seconds) {
  std::string line = "Waiting for a button on the Kavo island (" + text::duration_words(seconds);
  if (timeout_seconds) {
    const std::uint64_t left = seconds < *timeout_seconds ? *timeout_seconds - seconds : 0;
    line += ", " + text::duration_words(left) + " left";
  }
  return line + ")";
}

// wait_for_button, with a live line on terminal_fd meanwhile when it is a terminal; the line is
// gone before this returns, so the outcome prints on a clean line.
Result<WaitOutcome> wait_in_view(const ApiCall& api, const ActivityCommand& command,
                                 int terminal_fd) {
  if (!LiveLine::fits(terminal_fd)) {
    return wait_for_button(api, command.id, command.timeout_seconds);
  }
  LiveLine line(terminal_fd, [timeout = command.timeout_seconds](std::uint64_t seconds) {
    return wait_line(seconds, timeout);
  });
  return wait_for_button(api, command.id, command.timeout_seconds);
}

ActivityReport report_wait(const Result<WaitOutcome>& outcome) {
  if (!outcome) return failed(outcome.message());
  switch (outcome->kind) {
    case WaitOutcome::Kind::Pressed:
      return ActivityReport{kExitSuccess, outcome->text + "\n", ""};
    case WaitOutcome::Kind::Ended: {
      const std::string state = outcome->text.empty() ? "" : " (" + outcome->text + ")";
      return ActivityReport{kExitActivityEnded, "",
                            "The activity ended" + state + " before a button was pressed.\n"};
    }
    case WaitOutcome::Kind::TimedOut:
      return ActivityReport{kExitNoPressInTime, "", "No button was pressed in time.\n"};
  }
  return ActivityReport{kExitFailure, "", ""};
}

}  // namespace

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

Result<Button> parse_button(std::string_view word) {
  const std::size_t eq = word.find('=');
  if (eq == std::string_view::npos) {
    return fail("button \"" + std::string(word) + "\" must look like id=Label, e.g. retry=Retry");
  }
  const std::string_view id = text::trim(word.substr(0, eq));
  const std::string_view label = text::trim(word.substr(eq + 1));
  if (id.empty() || label.empty()) {
    return fail("button \"" + std::string(word) + "\" needs both an id and a label");
  }
  return Button{std::string(id), std::string(label)};
}

Result<ActivityCommand> parse_activity_args(const std::vector<std::string>& words) {
  if (words.empty()) return fail("which activity command? " + subcommand_names());
  const std::string& name = words[0];
  const Subcommand* subcommand = find_subcommand(name);
  if (subcommand == nullptr) return fail("unknown activity command " + name);

  ActivityCommand command;
  std::size_t next = 1;
  if (subcommand->takes_id) {
    if (words.size() < 2) return fail("activity " + name + " needs an id");
    command.id = words[1];
    if (Status s = check_activity_id(command.id); !s) return s.failure();
    next = 2;
  }
  Options o;
  if (Status s = read_options(o, words, next, name); !s) return s.failure();
  if (std::optional<std::string_view> refused = refusal(*subcommand, o)) {
    return fail(std::string(*refused) + " does not go with activity " + name);
  }
  command.config_path = std::move(o.config);
  if (Status s = subcommand->finish(o, command); !s) return s.failure();
  command.fields = fields_of(o);
  return command;
}

ActivityReport run_activity(const ApiCall& api, const ActivityCommand& command, int terminal_fd) {
  switch (command.kind) {
    case ActivityCommand::Kind::List: {
      ApiOutcome listed = list_activities(api);
      if (!listed) return failed(listed.message());
      return ActivityReport{kExitSuccess, json::write_pretty(*listed) + "\n", ""};
    }
    case ActivityCommand::Kind::Remove: {
      ApiOutcome removed = remove_activity(api, command.id);
      if (!removed) return failed(removed.message());
      return ActivityReport{};
    }
    case ActivityCommand::Kind::Put: {
      ApiOutcome put = put_activity(api, command.id, command.fields);
      if (!put) return failed(put.message());
      if (command.wait == ActivityCommand::WaitMode::None) return ActivityReport{};
      return report_wait(wait_in_view(api, command, terminal_fd));
    }
    case ActivityCommand::Kind::Wait:
      return report_wait(wait_in_view(api, command, terminal_fd));
  }
  return ActivityReport{kExitFailure, "", ""};
}

}  // namespace kavo
