#include "stop_safe_output.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <iterator>

#include "platform.h"

namespace kavo {

namespace {

// Signal handlers have nowhere to look but process-wide variables: the descriptor and its last
// words, and who writes to it. g_state is kIdle when nobody writes, kWriting while write() is
// under way, and from the first stop signal on the number of that signal: kavo is ending by it,
// and nothing but the last words is written any more.
constexpr int kIdle = 0;
constexpr int kWriting = -1;
std::atomic<int> g_state{kIdle};
std::atomic<int> g_fd{-1};
std::atomic<const char*> g_last_words{nullptr};
std::atomic<std::size_t> g_last_words_size{0};
// Whether an alarm that is not the grace's would have ended kavo.
std::atomic<bool> g_alarm_ends_kavo{true};
static_assert(std::atomic<int>::is_always_lock_free);
static_assert(std::atomic<const char*>::is_always_lock_free);
static_assert(std::atomic<std::size_t>::is_always_lock_free);

// Only async-signal-safe calls from here to the handlers' end.

// Ends kavo by sig as if no handler had been there. The signal is unblocked first: inside its
// own handler, or inside the grace's while that handler waits in a write, it would otherwise
// wait for a return that may never come.
void die_by(int sig) {
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  ::sigaction(sig, &action, nullptr);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, sig);
  ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  ::raise(sig);
}

void write_last_words() {
  const int fd = g_fd.load();
  const char* at = g_last_words.load();
  std::size_t left = g_last_words_size.load();
  while (left > 0) {
    const ssize_t n = ::write(fd, at, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // the reader is gone, or takes nothing now
    at += n;
    left -= static_cast<std::size_t>(n);
  }
}

extern "C" void on_stop_signal(int sig) {
  for (int state = g_state.load();;) {
    if (state == kIdle) {
      if (g_state.compare_exchange_weak(state, sig)) {
        ::alarm(StopSafeOutput::kGraceSeconds);
        write_last_words();
        die_by(sig);
        return;
      }
    } else if (state == kWriting) {
      // The writer finishes, then writes the last words and ends kavo by sig.
      if (g_state.compare_exchange_weak(state, sig)) {
        ::alarm(StopSafeOutput::kGraceSeconds);
        return;
      }
    } else {
      die_by(sig);  // kavo already waits to end; whoever sends another means now
      return;
    }
  }
}

extern "C" void on_grace_over(int /*sig*/) {
  const int waiting = g_state.load();
  if (waiting > 0) {
    die_by(waiting);
  } else if (g_alarm_ends_kavo.load()) {
    die_by(SIGALRM);
  }
}

// Puts handler on sig when its action now is one of those allowed; false when it is not.
bool take(int sig, void (*handler)(int), bool ignored_too, struct sigaction& before) {
  struct sigaction current {};
  if (::sigaction(sig, nullptr, &current) != 0) return false;
  if (current.sa_handler != SIG_DFL && !(ignored_too && current.sa_handler == SIG_IGN)) {
    return false;
  }
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;  // the program goes on while a write finishes
  return ::sigaction(sig, &action, &before) == 0;
}

}  // namespace

StopSafeOutput::StopSafeOutput(std::initializer_list<int> signals, int fd,
                               std::string_view last_words) {
  g_fd.store(fd);
  g_last_words.store(last_words.data());
  g_last_words_size.store(last_words.size());
  g_state.store(kIdle);
  // The grace first, so that it is there when the first stop signal comes. kavo sets no alarm
  // of its own, so one that was ignored can be taken too.
  signals_[0] = SIGALRM;
  installed_[0] = take(SIGALRM, on_grace_over, true, before_[0]);
  g_alarm_ends_kavo.store(!installed_[0] || before_[0].sa_handler == SIG_DFL);
  count_ = 1;
  for (const int sig : signals) {
    if (count_ == std::size(signals_)) break;
    signals_[count_] = sig;
    installed_[count_] = take(sig, on_stop_signal, false, before_[count_]);
    ++count_;
  }
}

StopSafeOutput::~StopSafeOutput() {
  // The stop signals first: while they have their handlers the grace may still be needed.
  for (std::size_t i = count_; i-- > 0;) {
    if (installed_[i]) ::sigaction(signals_[i], &before_[i], nullptr);
  }
  g_fd.store(-1);
}

void StopSafeOutput::write(std::string_view text) {
  int state = kIdle;
  if (!g_state.compare_exchange_strong(state, kWriting)) return;  // kavo is ending
  // Nothing useful can be done when the reader is gone.
  static_cast<void>(platform::write_all(g_fd.load(), text));
  state = kWriting;
  if (g_state.compare_exchange_strong(state, kIdle)) return;
  // A stop signal came meanwhile; state holds it. The serialised writers wait for nothing more.
  write_last_words();
  die_by(state);
}

}  // namespace kavo
