// A stand-in for the Kavo app: a loopback HTTP server that writes local-api.json into a folder and
// answers every endpoint of the local API with plausible envelopes, keeping todos, note lines, a
// small clipboard history and live activities in memory. Tests use it in-process; the
// kavo-standin executable runs it on its own so people can try kavo without the app.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "fake_app.h"
#include "json_value.h"
#include "result.h"

namespace kavo::testing {

struct StandinOptions {
  std::string token = "standin-token";
  std::uint16_t port = 0;  // 0 picks a free one
  bool enabled = true;     // written into local-api.json; the server answers either way
  // Every answer waits this long first.
  std::chrono::milliseconds delay{0};
  // A wait on an activity with buttons answers "pressed" with its first button this long after
  // the wait began; none means only a press through press() or POST /control/press does.
  std::optional<std::chrono::milliseconds> press_after;
  // A question is answered with its first option (or "yes") this long after it was asked.
  std::chrono::milliseconds ask_after{200};
  // A clipboard change is allowed this long after it was asked for.
  std::chrono::milliseconds clipboard_after{0};
  // Keep every request for requests(); a long-running stand-in turns this off.
  bool record_requests = true;
};

class StandinApp {
 public:
  // Starts serving and writes dir/local-api.json with the port, the token and enabled.
  explicit StandinApp(const std::filesystem::path& dir, StandinOptions options = {});
  // Wakes every held request, stops accepting and joins the connection threads.
  ~StandinApp();
  StandinApp(const StandinApp&) = delete;
  StandinApp& operator=(const StandinApp&) = delete;

  std::uint16_t port() const;
  const std::string& settings_path() const { return settings_path_; }
  const std::string& token() const { return options_.token; }

  // Presses a button of an activity as a user would; the failure names what is missing.
  Status press(const std::string& id, const std::string& button);
  // The activity as the app keeps it (its fields with "id" and "state"), if it exists.
  std::optional<json::Value> activity(const std::string& id) const;
  // How many questions have been put on the island (POST /v1/ask taken) so far; also GET
  // /control/questions as {"asked": n}.
  std::size_t questions_asked() const;
  // Every request received so far, in order of arrival.
  std::vector<HttpRequest> requests() const;
  // Waits until at least count requests have arrived; false when the time-out came first.
  bool wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const;

 private:
  struct State;
  void handle(int fd);

  StandinOptions options_;
  std::string settings_path_;
  std::unique_ptr<State> state_;
  std::unique_ptr<LoopbackServer> server_;  // last: its threads use everything above
};

}  // namespace kavo::testing
