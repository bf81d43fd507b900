#include "stop_signals.h"

#include <unistd.h>

#include <atomic>

#include "platform.h"

namespace kavo::mcp {

namespace {

// 0 when no line is being written, kLineInProgress while one is, or the number of a signal that
// waits for the line. It is the one process-wide variable: signal handlers have nowhere else to
// look.
constexpr int kLineInProgress = -1;
std::atomic<int> g_stop_signal_state{0};
// How long a stop signal waits for a line whose reader never reads it.
constexpr unsigned kStopSignalGraceSeconds = 2;
static_assert(std::atomic<int>::is_always_lock_free);

void die_by(int sig) {
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

extern "C" void on_stop_signal(int sig) {
  int expected = kLineInProgress;
  if (g_stop_signal_state.compare_exchange_strong(expected, sig)) {
    ::alarm(kStopSignalGraceSeconds);
    return;
  }
  die_by(sig);
}

extern "C" void on_stop_signal_grace_over(int /*sig*/) {
  const int waiting = g_stop_signal_state.load();
  if (waiting > 0) die_by(waiting);
}

}  // namespace

StopSignalsAfterTheLine::StopSignalsAfterTheLine() {
  for (std::size_t i = 0; i < std::size(kSignals); ++i) {
    struct sigaction current {};
    if (::sigaction(kSignals[i], nullptr, &current) != 0 || current.sa_handler != SIG_DFL) {
      continue;
    }
    struct sigaction handler {};
    handler.sa_handler = kSignals[i] == SIGALRM ? on_stop_signal_grace_over : on_stop_signal;
    sigemptyset(&handler.sa_mask);
    handler.sa_flags = SA_RESTART;
    installed_[i] = ::sigaction(kSignals[i], &handler, &before_[i]) == 0;
  }
}

StopSignalsAfterTheLine::~StopSignalsAfterTheLine() {
  for (std::size_t i = 0; i < std::size(kSignals); ++i) {
    if (installed_[i]) ::sigaction(kSignals[i], &before_[i], nullptr);
  }
}

void write_lines_before_stop(int fd, std::string_view lines) {
  g_stop_signal_state.store(kLineInProgress);
  static_cast<void>(platform::write_all(fd, lines));
  // The caller still serialises, so no other line starts before kavo dies.
  const int waiting = g_stop_signal_state.exchange(0);
  if (waiting > 0) die_by(waiting);
}

}  // namespace kavo::mcp
