#include "live_line.h"

#include <csignal>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>

#include "platform.h"

namespace kavo {

namespace {

// Back to the start of the line, then erase to its end. A stop signal writes it too, so the
// shell's prompt comes on a clean line.
constexpr std::string_view kClearLine = "\r\x1b[K";

}  // namespace

bool LiveLine::fits(int fd) {
  if (!platform::is_terminal(fd)) return false;
  // A terminal that declares itself dumb would print the escape sequence as it stands.
  return platform::environment_variable("TERM") != std::optional<std::string>("dumb");
}

LiveLine::LiveLine(int fd, Text text)
    : fd_(fd),
      text_(std::move(text)),
      start_(std::chrono::steady_clock::now()),
      output_({SIGINT, SIGTERM, SIGHUP}, fd, kClearLine) {
  draw(0);
  try {
    thread_ = std::thread([this] { run(); });
  } catch (const std::system_error&) {
    // Without a thread the line stays at its first drawing; the wait itself is what matters.
  }
}

LiveLine::~LiveLine() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  wake_.notify_one();
  if (thread_.joinable()) thread_.join();
  // A stop signal that comes while this is written erases the line once more: no harm done.
  output_.write(kClearLine);
}

void LiveLine::run() {
  std::uint64_t drawn = 0;
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    const auto next =
        start_ + std::chrono::seconds(static_cast<std::chrono::seconds::rep>(drawn + 1));
    if (wake_.wait_until(lock, next, [this] { return stopping_; })) return;
    const auto passed =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start_);
    drawn = static_cast<std::uint64_t>(passed.count());
    lock.unlock();
    draw(drawn);
    lock.lock();
  }
}

void LiveLine::draw(std::uint64_t seconds) {
  std::string line = text_(seconds);
  // A line as wide as the terminal would wrap, and the carriage return would then go back to
  // the start of its last row only, leaving the rest behind at every redraw.
  if (const std::optional<unsigned> columns = platform::terminal_columns(fd_)) {
    if (*columns > 1 && line.size() >= *columns) line.resize(*columns - 1);
  }
  output_.write(std::string(kClearLine) + line);
}

}  // namespace kavo
