// One request to the app's local API: the HTTP exchange, the envelope and the messages.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "json_value.h"
#include "json_writer.h"
#include "result.h"

namespace kavo {

// The app setting a request depends on; it selects the hint appended to a 403 message.
enum class Permission { None, Changes, Messages, ClipboardHistory, LiveActivities };

// The app's data value, or a finished message for the end user.
using ApiOutcome = Result<json::Value>;

// How long one read of a reply may wait when the app answers at once.
inline constexpr std::chrono::seconds kReadTimeout{20};
// How much longer than the time the app is asked to hold a request open its reply may take to
// arrive (a wait, a question to the user).
inline constexpr std::chrono::seconds kHeldReplySlack{15};

// A request's body: JSON text in the compact form (json::write_compact, json::ObjectWriter), or
// none.
using RequestBody = std::optional<std::string_view>;

// Loads the settings, makes one request to 127.0.0.1 and unwraps the app's envelope. Blocks for
// the whole exchange; read_timeout limits each single read of the reply and must be positive.
// Safe to call from several threads at once.
ApiOutcome call_api(const std::string& settings_path, std::string_view method,
                    std::string_view path, RequestBody body, Permission permission,
                    std::chrono::seconds read_timeout);

// One request to the app with the settings path already bound: every caller below the command
// line takes one, so tests can put a recorder in its place.
using ApiCall =
    std::function<ApiOutcome(std::string_view method, std::string_view path, RequestBody body,
                             Permission permission, std::chrono::seconds read_timeout)>;

// call_api bound to settings_path; the file is still read afresh for every request.
inline ApiCall api_call_for(std::string settings_path) {
  return [path = std::move(settings_path)](std::string_view method, std::string_view target,
                                           RequestBody body, Permission permission,
                                           std::chrono::seconds read_timeout) {
    return call_api(path, method, target, body, permission, read_timeout);
  };
}

// The pieces under call_api, exposed for tests and fuzz targets.
namespace http {

// A completed exchange: the status code as sent and the body decoded lossily as UTF-8.
struct Reply {
  std::uint16_t status = 0;
  std::string body;
};

// One HTTP/1.1 request on a new connection to 127.0.0.1:port, reading the whole reply. Each
// single read waits at most read_timeout, which must be positive. Blocks; shares nothing. The
// failure is a system error text or one of the exchange's fixed texts, of kind kConnect when no
// TCP connection could be made.
Result<Reply> exchange(std::uint16_t port, std::string_view token, std::string_view method,
                       std::string_view path, RequestBody body,
                       std::chrono::nanoseconds read_timeout);

// Where the reply reader takes its bytes from: a socket, or bytes from memory in tests and fuzz
// targets.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Reads up to size bytes into buffer: the count (0 at the end of the stream) or the system
  // error text. REQUIRES: size > 0.
  virtual Result<std::size_t> read(char* buffer, std::size_t size) = 0;
};

// Most bytes the reader takes from one connection, status line and headers included.
inline constexpr std::size_t kMaxReplyBytes = std::size_t{4} * 1024 * 1024;

// Reads one whole reply (status line, headers, body) through an 8 KiB buffer, taking at most
// kMaxReplyBytes from source. The failure is the exchange's text for it.
Result<Reply> read_reply(ByteSource& source);

// The outcome of a completed exchange: the data of a successful envelope, else the message
// chosen by the status code, with the hint of permission on 403.
ApiOutcome interpret_reply(const Reply& reply, Permission permission);

// The message for a failed exchange, chosen by its kind, with the settings' port and enabled
// switch.
std::string exchange_failure_message(const Failure& error, std::uint16_t port, bool enabled);

}  // namespace http
}  // namespace kavo
