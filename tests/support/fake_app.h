// A scripted fake of the Kavo app for tests: a loopback listener on an ephemeral port that records
// every raw request and answers each connection with scripted bytes.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace kavo::testing {

// One HTTP request as the server read it.
struct HttpRequest {
  std::string raw;                             // request line, headers and body, as received
  std::string method;                          // "GET", "POST", ...
  std::string target;                          // "/v1/health", "/v1/clipboard?limit=50", ...
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;                            // as far as Content-Length says
};

// Reads one request (headers, then Content-Length bytes of body) from a connected socket.
// Nothing when the peer closes early, the head passes 64 KiB or the body 64 MiB. With head_only
// the body is left unread (raw and body then hold no body bytes).
std::optional<HttpRequest> read_request(int fd, bool head_only = false);

// Writes all of data to a socket, retrying after interruptions and never raising SIGPIPE;
// false once the peer is gone.
bool send_all(int fd, std::string_view data);

// A loopback HTTP listener on 127.0.0.1 (port 0 picks a free one). Each accepted connection is
// handed to the handler on a thread of its own; the handler owns the descriptor for the call and
// the server closes it afterwards. The destructor stops accepting, shuts every open connection
// down (so handlers blocked on it return) and joins every thread; a handler that waits on
// anything else must end that wait itself when its owner stops. Throws when it cannot listen.
class LoopbackServer {
 public:
  using Handler = std::function<void(int fd)>;
  explicit LoopbackServer(Handler handler, std::uint16_t port = 0);
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;
  std::uint16_t port() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Writes local-api.json with port, token and enabled into dir and returns its path.
std::string write_settings_file(const std::filesystem::path& dir, std::uint16_t port,
                                const std::string& token, bool enabled = true);

struct ScriptedReply {
  std::string bytes;                   // written as they stand after the request was read
  std::chrono::milliseconds delay{0};  // wait before writing
  bool close_without_reading = false;  // accept, then close at once (with reset: reset at once)
  bool reset = false;                  // close with a reset (SO_LINGER 0) instead of a reply
  bool head_only = false;              // read only the request line and headers, not the body
};

// An envelope reply: "HTTP/1.1 {status} X" with Content-Length and the body.
ScriptedReply http_reply(int status, const std::string& body,
                         std::chrono::milliseconds delay = std::chrono::milliseconds(0));

class ScriptedApp {
 public:
  ScriptedApp();   // binds 127.0.0.1:0 and starts serving on a thread of its own
  ~ScriptedApp();  // stops and joins
  ScriptedApp(const ScriptedApp&) = delete;
  ScriptedApp& operator=(const ScriptedApp&) = delete;

  std::uint16_t port() const { return port_; }
  // Replies are used in order, one per connection; with none left the answer is
  // 200 {"ok":true,"data":null}.
  void push(ScriptedReply reply);
  // Every request received so far, raw (request line, headers and the body as far as its
  // Content-Length says).
  std::vector<std::string> requests() const;
  // Only the body of the i-th request.
  std::string body(std::size_t i) const;
  // Writes local-api.json for this app into dir and returns its path.
  std::string write_settings(const std::filesystem::path& dir,
                             const std::string& token = "test-token", bool enabled = true) const;

 private:
  void handle(int fd);
  mutable std::mutex mu_;            // guards replies_, requests_ and stopping_
  std::condition_variable stop_cv_;  // ends reply delays when the app stops
  bool stopping_ = false;
  std::deque<ScriptedReply> replies_;
  std::vector<HttpRequest> requests_;
  std::uint16_t port_ = 0;
  std::unique_ptr<LoopbackServer> server_;
};

}  // namespace kavo::testing
