// A status line on a terminal, redrawn in place once a second while the program waits.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "stop_safe_output.h"

namespace kavo {

class LiveLine {
 public:
  // What the line says when the given whole seconds have passed since it started.
  using Text = std::function<std::string(std::uint64_t seconds)>;

  // Whether fd can show a live line: a terminal that understands erasing a line.
  static bool fits(int fd);

  // Draws text(0) on fd at once, then text(n) as each whole second n passes, on a thread of its
  // own. Until the line is stopped, SIGINT, SIGTERM and SIGHUP (those at their default action)
  // erase it before they end kavo as they would have, within StopSafeOutput's grace when the
  // terminal holds its output. REQUIRES: nothing else writes to fd until the line is stopped,
  // and no other LiveLine or StopSafeOutput lives meanwhile.
  LiveLine(int fd, Text text);
  // Stops the redraws and erases the line, leaving the cursor where the line began; the stop
  // signals get back their actions.
  ~LiveLine();
  LiveLine(const LiveLine&) = delete;
  LiveLine& operator=(const LiveLine&) = delete;

 private:
  void run();
  void draw(std::uint64_t seconds);

  int fd_;
  Text text_;
  std::chrono::steady_clock::time_point start_;
  StopSafeOutput output_;  // every write to the line goes through it
  std::mutex mu_;          // guards stopping_
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace kavo
