#include "live_line.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <iterator>
#include <optional>
#include <string_view>
#include <system_error>

#include "platform.h"

namespace kavo {

namespace {

// Back to the start of the line, then erase to its end.
constexpr std::string_view kClearLine = "\r\x1b[K";

// A signal that stops kavo while the line is shown erases it first, so the shell's prompt comes
// on a clean line. Signal handlers have nowhere to look but process-wide variables: the line's
// descriptor, and who writes to it. g_line_state is kIdle when nobody writes, kWriting while a
// drawing (or the last erase) is being written, the number of a signal that waits for that
// write to end, or kErasing once a handler has taken the line for good.
constexpr int kIdle = 0;
constexpr int kWriting = -1;
constexpr int kErasing = -2;
std::atomic<int> g_line_fd{-1};
std::atomic<int> g_line_state{kIdle};
static_assert(std::atomic<int>::is_always_lock_free);

void write_clear_line(int fd) {
  std::string_view rest = kClearLine;
  while (!rest.empty()) {
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // the terminal is gone
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Ends kavo by sig as if no handler had been there: at once outside a handler; inside one the
// signal is blocked, so it comes, with its default action, as the handler returns.
void die_by(int sig) {
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

extern "C" void erase_line_on_stop_signal(int sig) {
  for (int state = g_line_state.load();;) {
    if (state == kWriting) {
      // The writer finishes its bytes, then erases the line and ends kavo by sig.
      if (g_line_state.compare_exchange_weak(state, sig)) return;
    } else if (state == kIdle) {
      if (g_line_state.compare_exchange_weak(state, kErasing)) {
        write_clear_line(g_line_fd.load());
        die_by(sig);
        return;
      }
    } else {
      return;  // another stop signal already ends kavo
    }
  }
}

// Writes text to the line's descriptor unless a stop signal has taken the line; a stop signal
// that came meanwhile erases the line and ends kavo once the text is out.
void write_to_line(int fd, std::string_view text) {
  int state = kIdle;
  if (!g_line_state.compare_exchange_strong(state, kWriting)) return;
  // Nothing useful can be done when the terminal is gone.
  static_cast<void>(platform::write_all(fd, text));
  const int waiting = g_line_state.exchange(kIdle);
  if (waiting > 0) {
    write_clear_line(fd);
    die_by(waiting);
  }
}

}  // namespace

bool LiveLine::fits(int fd) {
  if (!platform::is_terminal(fd)) return false;
  // A terminal that declares itself dumb would print the escape sequence as it stands.
  return platform::environment_variable("TERM") != std::optional<std::string>("dumb");
}

LiveLine::LiveLine(int fd, Text text)
    : fd_(fd), text_(std::move(text)), start_(std::chrono::steady_clock::now()) {
  g_line_fd.store(fd_);
  for (std::size_t i = 0; i < std::size(kStopSignals); ++i) {
    // A stop signal that kavo was started to ignore (nohup) stays ignored.
    struct sigaction current {};
    if (::sigaction(kStopSignals[i], nullptr, &current) != 0 || current.sa_handler != SIG_DFL) {
      continue;
    }
    struct sigaction handler {};
    handler.sa_handler = erase_line_on_stop_signal;
    sigemptyset(&handler.sa_mask);
    handler.sa_flags = SA_RESTART;  // the wait goes on while a drawing finishes
    installed_[i] = ::sigaction(kStopSignals[i], &handler, &before_[i]) == 0;
  }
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
  // The last erase is written like a drawing, and the handlers go while it is being written: a
  // stop signal meanwhile waits for it, and one after it has its usual action.
  int state = kIdle;
  if (!g_line_state.compare_exchange_strong(state, kWriting)) return;  // a handler has it
  static_cast<void>(platform::write_all(fd_, kClearLine));
  for (std::size_t i = 0; i < std::size(kStopSignals); ++i) {
    if (installed_[i]) ::sigaction(kStopSignals[i], &before_[i], nullptr);
  }
  const int waiting = g_line_state.exchange(kIdle);
  if (waiting > 0) die_by(waiting);
  g_line_fd.store(-1);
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

void LiveLine::draw(std::uint64_t seconds) const {
  std::string line = text_(seconds);
  // A line as wide as the terminal would wrap, and the carriage return would then go back to
  // the start of its last row only, leaving the rest behind at every redraw.
  if (const std::optional<unsigned> columns = platform::terminal_columns(fd_)) {
    if (*columns > 1 && line.size() >= *columns) line.resize(*columns - 1);
  }
  write_to_line(fd_, std::string(kClearLine) + line);
}

}  // namespace kavo
