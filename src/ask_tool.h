// ask_user: put a question to the user on the island and wait for the answer.
#pragma once

#include <optional>
#include <string>

#include "http.h"
#include "json.h"
#include "tool_args.h"

namespace kavo {

extern const char kAskUserDescription[];

// Reads the working directory, checks the arguments, then asks the app, which holds the request
// open until the user answers, puts the question aside or timeoutSeconds pass.
ToolResult run_ask_user(const ApiCall& api, const json::Object& args, const Source& source);
// What an ask_user call waits for: the answer, for its timeoutSeconds and the slack of its read.
ToolWait ask_user_wait(const json::Object& args);
// The same with the working directory given (nullopt when it could not be read); one that is not
// valid UTF-8 is not sent.
ToolResult run_ask_user(const ApiCall& api, const json::Object& args, const Source& source,
                        const std::optional<std::string>& cwd);

}  // namespace kavo
