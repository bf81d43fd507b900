// ask_user: put a question to the user on the island and wait for the answer.
#include "ask_tool.h"

#include <chrono>
#include <cstdint>
#include <string_view>

#include "builtin_tool.h"
#include "json_writer.h"
#include "platform.h"
#include "text.h"
#include "tool_description.h"

namespace kavo {

namespace {

// These limits are checked against the description by the static_asserts further down. A change
// here must match the schema text, or the build fails.
constexpr std::size_t kMaxQuestion = 200;
constexpr std::size_t kMaxDetail = 1000;
constexpr std::size_t kMinOptions = 2;
constexpr std::size_t kMaxOptions = 4;
constexpr std::size_t kMaxOptionIdBytes = 32;
constexpr std::size_t kMaxLabel = 40;
constexpr std::uint64_t kMaxTimeoutSeconds = 600;
constexpr std::uint64_t kDefaultTimeoutSeconds = 300;

// The option id is 1 to 32 bytes of lowercase ASCII letters, digits, '-' or '_'. This is the same
// set as the schema pattern ^[a-z0-9_-]{1,32}$.
bool is_option_id(std::string_view id) {
  if (id.empty() || id.size() > kMaxOptionIdBytes) return false;
  for (char c : id) {
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!allowed) return false;
  }
  return true;
}

// The options as the app gets them: ids unchanged, labels trimmed, in the agent's order.
Result<json::Array> read_options(const json::Value& given) {
  // A non-array fails the same way as a list of the wrong length. For example, one option or five
  // options both give this message.
  if (!given.is_array() || given.as_array().size() < kMinOptions ||
      given.as_array().size() > kMaxOptions) {
    return fail("options must be a list of " + std::to_string(kMinOptions) + " to " +
                std::to_string(kMaxOptions) + " { id, label }, or left out for yes / no");
  }
  json::Array options;
  for (const json::Value& element : given.as_array()) {
    // An element that is not an object, or whose id is not a string, has no id here and fails.
    const std::string* id = element.find_string("id");
    if (id == nullptr || !is_option_id(*id)) {
      return fail("each option id must be 1 to " + std::to_string(kMaxOptionIdBytes) +
                  " lowercase letters, digits, - or _");
    }
    for (const json::Value& kept : options) {
      // Every kept entry was built with a string id, so dereferencing find_string is sound. The
      // scan is quadratic, but it is bounded by kMaxOptions.
      if (*kept.find_string("id") == *id) return fail("option id " + *id + " is used twice");
    }
    const std::string* label = element.find_string("label");
    // A missing or non-string label becomes empty and fails. Length counts Unicode scalars after
    // trimming, so forty non-ASCII characters pass even though they take more than forty bytes.
    const std::string_view trimmed = label == nullptr ? std::string_view() : text::trim(*label);
    if (trimmed.empty() || text::count_scalars(trimmed) > kMaxLabel) {
      return fail("each option needs a label of 1 to " + std::to_string(kMaxLabel) + " characters");
    }
    options.push_back(json::Object{{"id", *id}, {"label", trimmed}});
  }
  return options;
}

// An explicit null counts as left out. A null options gives yes / no, and a null allowText is not
// sent.
const json::Value* present(const json::Object& args, std::string_view name) {
  auto found = args.find(name);
  if (found == args.end() || found->second.is_null()) return nullptr;
  return &found->second;
}

// The sentence for a picked option, with the label as the agent wrote it in its own options.
std::string option_sentence(const std::string& picked, const json::Object& args) {
  // The agent's untrimmed label is used here, not the trimmed one sent to the app. With no options
  // given (yes / no), or when the id or label is not found, the sentence falls back to the bare
  // id: "The user answered yes."
  if (const json::Value* options = present(args, "options");
      options != nullptr && options->is_array()) {
    for (const json::Value& element : options->as_array()) {
      const std::string* id = element.find_string("id");
      if (id == nullptr || *id != picked) continue;
      if (const std::string* label = element.find_string("label")) {
        return "The user chose \"" + *label + "\" (id " + picked + ").";
      }
      break;
    }
  }
  return "The user answered " + picked + ".";
}

std::string answer_text(const json::Value& data, const json::Object& args) {
  const std::string* status = data.find_string("status");
  // A missing status, or any value other than "answered", is reported as no answer. This holds
  // even if the reply carries an option.
  if (status == nullptr || *status != "answered") {
    return "The user did not answer in time (or put the question aside). Nothing was chosen: "
           "decide for yourself how to go on, and do not treat this as a yes.";
  }
  // An answered reply with neither option nor text gives an empty string.
  std::string text;
  if (const std::string* option = data.find_string("option")) {
    text = option_sentence(*option, args);
  }
  if (const std::string* written = data.find_string("text")) {
    // With both an option and written text, the two sentences are joined by one space.
    if (!text.empty()) text += ' ';
    text += "The user wrote: " + *written;
  }
  return text;
}

constexpr char kDescription[] = R"json({
  "name": "ask_user",
  "title": "Ask the user a question on the Kavo island",
  "description": "Ask the user a short question on the Kavo floating island and wait for the answer, so they do not have to come back to the terminal. Give 2 to 4 options, or none for yes / no; set allowText to let them write a reply. The first time, Kavo asks the user whether you may ask questions at all. If nobody answers before the timeout the result says the question went unanswered: decide for yourself what to do then, and never treat it as a yes.",
  "inputSchema": {
    "type": "object",
    "required": ["question"],
    "properties": {
      "question": {"type": "string", "maxLength": 200, "description": "The question, one sentence."},
      "detail": {
        "type": "string",
        "maxLength": 1000,
        "description": "Optional context shown under the question."
      },
      "options": {
        "type": "array",
        "minItems": 2,
        "maxItems": 4,
        "items": {
          "type": "object",
          "required": ["id", "label"],
          "properties": {
            "id": {"type": "string", "pattern": "^[a-z0-9_-]{1,32}$"},
            "label": {"type": "string", "maxLength": 40}
          }
        },
        "description": "2 to 4 choices. Leave out for yes / no (ids yes and no)."
      },
      "allowText": {
        "type": "boolean",
        "description": "Let the user write a reply instead of picking an option."
      },
      "timeoutSeconds": {
        "type": "integer",
        "minimum": 1,
        "maximum": 600,
        "description": "How long to wait for an answer (default 300)."
      }
    }
  }
})json";

// These are compile-time slices of the description, so the asserts below can reach the options
// array and its item schema.
constexpr std::string_view kOptionsSchema = description::argument(kDescription, "options");
constexpr std::string_view kOptionSchema = description::member(kOptionsSchema, "items");

static_assert(description::announces(kDescription, "question", "maxLength", kMaxQuestion));
static_assert(description::announces(kDescription, "detail", "maxLength", kMaxDetail));
static_assert(description::announces(kOptionsSchema, "minItems", kMinOptions));
static_assert(description::announces(kOptionsSchema, "maxItems", kMaxOptions));
static_assert(description::says(description::member(kOptionsSchema, "description"), "\"",
                                kMinOptions, " to ", kMaxOptions, " choices"));
static_assert(description::says(description::member(kDescription, "description"), "Give ",
                                kMinOptions, " to ", kMaxOptions, " options"));
static_assert(description::says(description::member(description::property(kOptionSchema, "id"),
                                                    "pattern"),
                                "{1,", kMaxOptionIdBytes, "}$"));
static_assert(description::announces(description::property(kOptionSchema, "label"), "maxLength",
                                     kMaxLabel));
static_assert(description::announces(kDescription, "timeoutSeconds", "minimum", 1));
static_assert(description::announces(kDescription, "timeoutSeconds", "maximum",
                                     kMaxTimeoutSeconds));
static_assert(description::says(description::argument(kDescription, "timeoutSeconds"), "(default ",
                                kDefaultTimeoutSeconds, ")"));

// What an ask_user call waits for: the answer, for its timeoutSeconds and the slack of its read.
ToolWait ask_user_wait(const json::Object& args) {
  // As in run_ask_user_in, but an invalid timeout falls back to 300 here instead of failing. The
  // call then reports the error itself, so the estimate is 300 plus kHeldReplySlack.
  auto timeout = whole_number_argument(args, "timeoutSeconds", 1, kMaxTimeoutSeconds);
  const std::uint64_t seconds =
      (timeout ? timeout->value_or(kDefaultTimeoutSeconds) : kDefaultTimeoutSeconds) +
      static_cast<std::uint64_t>(kHeldReplySlack.count());
  return ToolWait{"the answer on the Kavo island", seconds};
}

// Reads the working directory, checks the arguments, then asks the app, which holds the request
// open until the user answers, puts the question aside or timeoutSeconds pass.
ToolResult run_ask_user(const ApiCall& api, const json::Object& args, const Source& source) {
  // Read before anything else; a directory that cannot be read only means none is sent.
  return run_ask_user_in(platform::current_directory(), api, args, source);
}

}  // namespace

ToolResult run_ask_user_in(const std::optional<std::string>& cwd, const ApiCall& api,
                           const json::Object& args, const Source& source) {
  // The question is required and the detail is optional, each up to its limit. The checks run in
  // order: question, detail, options, allowText, timeout. The first failure is returned, and no
  // request is made.
  auto question = text_argument(args, "question", kMaxQuestion, true);
  if (!question) return ToolResult::invalid_call(question.message());
  auto detail = text_argument(args, "detail", kMaxDetail, false);
  if (!detail) return ToolResult::invalid_call(detail.message());

  std::optional<json::Array> options;
  if (const json::Value* given = present(args, "options")) {
    auto read = read_options(*given);
    if (!read) return ToolResult::invalid_call(read.message());
    options = std::move(*read);
  }

  // Only a boolean allowText is accepted; a number or a string is refused.
  const json::Value* allow_text = present(args, "allowText");
  if (allow_text != nullptr && !allow_text->is_bool()) {
    return ToolResult::invalid_call("allowText must be true or false");
  }

  auto timeout = whole_number_argument(args, "timeoutSeconds", 1, kMaxTimeoutSeconds);
  if (!timeout) return ToolResult::invalid_call(timeout.message());
  // A valid but missing timeoutSeconds gives 300, and that value is both sent to the app and used
  // for the read.
  const std::uint64_t timeout_seconds = timeout->value_or(kDefaultTimeoutSeconds);

  json::Object body{
      {"source", source.id},
      {"name", source.name},
      {"title", **question},
      {"timeoutSeconds", timeout_seconds},
  };
  // detail is an empty optional when left out, so "body" is sent only when the agent gave one.
  if (*detail) body["body"] = **detail;
  if (options) body["options"] = std::move(*options);
  // A given false is forwarded as well; only a missing or null allowText is left off.
  if (allow_text != nullptr) body["allowText"] = *allow_text;
  // The cwd is sent only when it could be read and is valid UTF-8. Otherwise the question goes
  // without it.
  if (cwd && text::is_valid_utf8(*cwd)) body["cwd"] = *cwd;

  // The app answers once timeoutSeconds have passed; the slack lets that answer arrive before the
  // read gives up.
  const std::chrono::seconds read_timeout =
      std::chrono::seconds(static_cast<std::chrono::seconds::rep>(timeout_seconds)) +
      kHeldReplySlack;
  // No permission is asked for here. The read waits the full timeout plus slack: for the default
  // 300, that is 300 seconds plus kHeldReplySlack.
  ApiOutcome outcome = api("POST", "/v1/ask", json::write_compact(json::Value(std::move(body))),
                           Permission::None, read_timeout);
  if (!outcome) return ToolResult::failure(outcome.message());
  return ToolResult::success(answer_text(*outcome, args));
}

// As with the activity tool, the name comes from the description at compile time. Calls go to
// run_ask_user, which reads the directory before anything else.
constinit const BuiltinTool kAskUserTool{description::tool_name(kDescription), kDescription,
                                         run_ask_user, ask_user_wait};

}  // namespace kavo
