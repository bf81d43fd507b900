#include "cli.h"

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "activity_cli.h"
#include "exit_status.h"
#include "http.h"
#include "json_writer.h"
#include "mcp.h"
#include "platform.h"
#include "settings.h"

namespace kavo {

const char* const kUsage =
    "kavo: talk to the Kavo island on this computer through its local API\n"
    "\n"
    "Usage:\n"
    "  kavo mcp [--config <local-api.json>]      Serve Kavo's tools to an AI agent over MCP "
    "(stdio)\n"
    "  kavo health [--config <local-api.json>]   Check that Kavo's local API answers\n"
    "  kavo activity <start|update|end|wait|list> ...\n"
    "                                           Show ongoing work on the island (kavo activity "
    "--help)\n"
    "  kavo --version\n"
    "\n"
    "Switch the local API on in Kavo > Settings > Local API first.";

const char* const kVersionText = "kavo " KAVO_VERSION "\n";

namespace {

// The parsed command line. Help, version and both kinds of command-line error end in the front
// end; the others carry what their runner needs.
struct Command {
  enum class Kind {
    Help,
    Version,
    ActivityHelp,
    Mcp,
    Health,
    Activity,
    Misuse,          // message goes with the general usage text
    ActivityMisuse,  // message goes with the activity usage text
  };
  Kind kind = Kind::Help;
  std::optional<std::string> config_path;  // Mcp and Health
  ActivityCommand activity;                // Activity
  std::string message;                     // Misuse and ActivityMisuse
};

Command misuse(std::string message) {
  Command command;
  command.kind = Command::Kind::Misuse;
  command.message = std::move(message);
  return command;
}

bool is_help_word(std::string_view word) {
  return word == "-h" || word == "help" || word == "--help";
}

bool is_version_word(std::string_view word) {
  return word == "-V" || word == "version" || word == "--version";
}

// The options of mcp and health are judged as a whole: nothing, or exactly "--config <path>".
Command parse_config_option(Command::Kind kind, const std::vector<std::string>& options) {
  Command command;
  command.kind = kind;
  if (options.empty()) return command;
  if (options.size() == 1 && options[0] == "--config") {
    return misuse("--config needs the path of local-api.json");
  }
  if (options.size() == 2 && options[0] == "--config" && !options[1].empty()) {
    command.config_path = options[1];
    return command;
  }
  return misuse("unknown option " + options[0]);
}

Command parse_command(const std::vector<std::string>& args) {
  if (args.empty() || is_help_word(args[0])) return Command{};
  const std::string& word = args[0];
  if (is_version_word(word)) {
    Command command;
    command.kind = Command::Kind::Version;
    return command;
  }
  std::vector<std::string> rest(args.begin() + 1, args.end());
  if (word == "mcp") return parse_config_option(Command::Kind::Mcp, rest);
  if (word == "health") return parse_config_option(Command::Kind::Health, rest);
  if (word == "activity") {
    Command command;
    if (rest.empty() || is_help_word(rest[0])) {
      command.kind = Command::Kind::ActivityHelp;
      return command;
    }
    Result<ActivityCommand> parsed = parse_activity_args(rest);
    if (!parsed) {
      command.kind = Command::Kind::ActivityMisuse;
      command.message = parsed.message();
      return command;
    }
    command.kind = Command::Kind::Activity;
    command.activity = std::move(parsed).value();
    return command;
  }
  return misuse("unknown command " + word);
}

// Output goes straight to the descriptors, unbuffered, so there is nothing left to flush at exit.
// What a command prints on standard output is its result, and failing to write it fails the
// command; a message that cannot be written on standard error changes nothing.
void print_message(int err_fd, std::string_view text) {
  static_cast<void>(platform::write_all(err_fd, text));
}

// Writes a command's result to out_fd and returns status; when it cannot be written whole, says so
// in one line on err_fd and returns kExitFailure, so that a script never takes a result it did not
// get for a success.
int print_result(int out_fd, int err_fd, std::string_view text, int status) {
  const int error = platform::write_all_or_error(out_fd, text);
  if (error == 0) return status;
  print_message(err_fd, "kavo: could not write to standard output: " +
                            platform::system_error_text(error) + "\n");
  return kExitFailure;
}

int print_report(const ActivityReport& report, int out_fd, int err_fd) {
  print_message(err_fd, report.err);
  return print_result(out_fd, err_fd, report.out, report.status);
}

int run_health(const ApiCall& api, int out_fd, int err_fd) {
  ApiOutcome outcome = api("GET", "/v1/health", std::nullopt, Permission::None, kReadTimeout);
  if (!outcome) {
    print_message(err_fd, outcome.message() + "\n");
    return kExitFailure;
  }
  return print_result(out_fd, err_fd, json::write_pretty(outcome.value()) + "\n", kExitSuccess);
}

int run_mcp(const std::optional<std::string>& config_path, int in_fd, int out_fd, int err_fd) {
  std::optional<std::chrono::seconds> max_call;
  if (std::optional<std::string> value =
          platform::environment_variable(mcp::kMaxCallSecondsVariable)) {
    max_call = mcp::parse_max_call_seconds(*value);
    if (!max_call) {
      print_message(err_fd, "kavo: " + std::string(mcp::kMaxCallSecondsVariable) +
                                " must be a whole number of seconds from " +
                                std::to_string(mcp::kShortestMaxCall.count()) + " to " +
                                std::to_string(mcp::kLongestMaxCall.count()) + "\n");
      return kExitMisuse;
    }
  }
  return mcp::serve_mcp(in_fd, out_fd, api_call_for(locate_settings(config_path)), max_call);
}

int run_command(const Command& command, int in_fd, int out_fd, int err_fd) {
  switch (command.kind) {
    case Command::Kind::Help:
      return print_result(out_fd, err_fd, std::string(kUsage) + "\n", kExitSuccess);
    case Command::Kind::Version:
      return print_result(out_fd, err_fd, kVersionText, kExitSuccess);
    case Command::Kind::ActivityHelp:
      return print_result(out_fd, err_fd, std::string(kActivityUsage) + "\n", kExitSuccess);
    case Command::Kind::Misuse:
      print_message(err_fd, "kavo: " + command.message + "\n\n" + kUsage + "\n");
      return kExitMisuse;
    case Command::Kind::ActivityMisuse:
      print_message(err_fd, "kavo activity: " + command.message + "\n\n" + kActivityUsage + "\n");
      return kExitMisuse;
    case Command::Kind::Health:
      return run_health(api_call_for(locate_settings(command.config_path)), out_fd, err_fd);
    case Command::Kind::Activity:
      return print_report(run_activity(api_call_for(locate_settings(command.activity.config_path)),
                                       command.activity, err_fd),
                          out_fd, err_fd);
    case Command::Kind::Mcp:
      return run_mcp(command.config_path, in_fd, out_fd, err_fd);
  }
  return kExitMisuse;
}

}  // namespace

int run_cli(const std::vector<std::string>& args, int in_fd, int out_fd, int err_fd) {
  return run_command(parse_command(args), in_fd, out_fd, err_fd);
}

}  // namespace kavo
