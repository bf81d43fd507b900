// One request to the app's local API: the HTTP exchange, the envelope and the messages.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "json.h"
#include "result.h"

namespace kavo {

// The app setting a request depends on; it selects the hint appended to a 403 message.
enum class Permission { None, Changes, Messages, ClipboardHistory, LiveActivities };

// The app's data value, or a finished message for the end user.
using ApiOutcome = Result<json::Value>;

// Loads the settings, makes one request to 127.0.0.1 and unwraps the app's envelope. Blocks for
// the whole exchange; read_timeout limits each single read of the reply and must be positive.
// Safe to call from several threads at once.
ApiOutcome call_api(const std::string& settings_path, std::string_view method,
                    std::string_view path, const std::optional<json::Value>& body,
                    Permission permission, std::chrono::seconds read_timeout);

}  // namespace kavo
