// kavo-standin: runs the stand-in Kavo app until SIGINT or SIGTERM (or, with --stop-on-eof, until
// its standard input ends), so kavo can be tried and measured without the real app.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "standin.h"

namespace {

// Printed to standard output for --help. When the words cannot be used, it is printed to standard
// error after the message.
constexpr const char* kStandinUsage =
    "Usage: kavo-standin --dir DIR [options]\n"
    "\n"
    "Serves a stand-in of the Kavo app's local API on 127.0.0.1 and writes DIR/local-api.json\n"
    "(port, token, enabled) so that kavo --config DIR/local-api.json talks to it.\n"
    "\n"
    "  --dir DIR             where to write local-api.json (required)\n"
    "  --port N              port to listen on (default: a free one)\n"
    "  --token TEXT          access token (default: a random one)\n"
    "  --disabled            write \"enabled\": false (the stand-in still answers)\n"
    "  --delay-ms N          hold every answer back N milliseconds\n"
    "  --press-after-ms N    a wait is answered with the first button after N milliseconds\n"
    "  --ask-after-ms N      a question is answered after N milliseconds (default 200)\n"
    "  --clipboard-after-ms N  a clipboard change is allowed after N milliseconds\n"
    "  --stop-on-eof         stop when standard input ends\n"
    "\n"
    "Buttons can also be pressed with POST /control/press {\"id\":..., \"button\":...}.\n"
    "GET /control/questions answers {\"asked\": N}, the questions put on the island so far.\n";

// token_given keeps a --token value from being replaced by a random one in main.
struct Config {
  std::string dir;
  kavo::testing::StandinOptions options;
  bool stop_on_eof = false;
  bool token_given = false;
  bool help = false;  // -h or --help: the usage, and nothing else
};

// Takes plain decimal digits only, with no sign or spaces. More than twelve digits are refused
// before the loop, so n stays below 10^12 and cannot overflow. The result must then not exceed
// max: "65536" with max 65535 returns false and leaves out untouched.
bool parse_number(const std::string& text, std::uint64_t max, std::uint64_t& out) {
  if (text.empty() || text.size() > 12) return false;
  std::uint64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (n > max) return false;
  out = n;
  return true;
}

// False with the message for standard error when the words cannot be used.
bool parse_args(const std::vector<std::string>& args, Config& config, std::string& message) {
  // The two flags without a value are handled first. Every other word takes the next word as its
  // value, so words are read in pairs like "--port 80".
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& word = args[i];
    // Help returns at once, before --dir is checked, so "--help" alone succeeds. Words after it
    // are not read, though an error in a word before it still fails.
    if (word == "-h" || word == "--help") {
      config.help = true;
      return true;
    }
    if (word == "--disabled") {
      config.options.enabled = false;
      continue;
    }
    if (word == "--stop-on-eof") {
      config.stop_on_eof = true;
      continue;
    }
    if (i + 1 >= args.size()) {
      // A last word with nothing after it is reported as needing a value if it starts with "--",
      // and as an unknown argument otherwise. A non-option followed by another word reaches
      // "unknown option" below.
      message = word.starts_with("--") ? word + " needs a value" : "unknown argument " + word;
      return false;
    }
    const std::string& value = args[++i];
    std::uint64_t n = 0;
    // The four millisecond options share this rule: plain digits up to 3,600,000, one hour.
    auto milliseconds = [&]() {
      if (!parse_number(value, 3'600'000, n)) {
        message = word + " takes milliseconds, not " + value;
        return false;
      }
      return true;
    };
    if (word == "--dir") {
      config.dir = value;
    } else if (word == "--token") {
      config.options.token = value;
      config.token_given = true;
    } else if (word == "--port") {
      if (!parse_number(value, 65535, n)) {
        message = "--port takes a number from 0 to 65535, not " + value;
        return false;
      }
      config.options.port = static_cast<std::uint16_t>(n);
    } else if (word == "--delay-ms") {
      if (!milliseconds()) return false;
      config.options.delay = std::chrono::milliseconds(n);
    } else if (word == "--press-after-ms") {
      if (!milliseconds()) return false;
      config.options.press_after = std::chrono::milliseconds(n);
    } else if (word == "--ask-after-ms") {
      if (!milliseconds()) return false;
      config.options.ask_after = std::chrono::milliseconds(n);
    } else if (word == "--clipboard-after-ms") {
      if (!milliseconds()) return false;
      config.options.clipboard_after = std::chrono::milliseconds(n);
    } else {
      message = "unknown option " + word;
      return false;
    }
  }
  if (config.dir.empty()) {
    message = "--dir is required";
    return false;
  }
  return true;
}

// Makes 32 hex digits, each from one random_device draw taken modulo 16.
std::string random_token() {
  std::random_device device;
  std::string token;
  const char* digits = "0123456789abcdef";
  for (int i = 0; i < 32; ++i) token += digits[device() % 16];
  return token;
}

// The write end of the pipe that the signal handler wakes the main thread with.
int g_wake_fd = -1;

// Closes the wake-up pipe on every way out of main.
struct WakePipe {
  int fds[2] = {-1, -1};
  ~WakePipe() {
    for (int fd : fds) {
      if (fd >= 0) ::close(fd);
    }
  }
};

// Does nothing but write one byte to the pipe, which main's poll loop takes as the order to stop.
// errno is saved and restored because the handler can interrupt code that is about to read it.
extern "C" void on_stop_signal(int) {
  int saved = errno;
  char byte = 's';
  [[maybe_unused]] ssize_t n = ::write(g_wake_fd, &byte, 1);
  errno = saved;
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args(argv + 1, argv + argc);
  Config config;
  std::string message;
  if (!parse_args(args, config, message)) {
    std::fprintf(stderr, "kavo-standin: %s\n\n%s", message.c_str(), kStandinUsage);
    // Usage errors exit with 2, other failures with 1.
    return 2;
  }
  if (config.help) {
    std::fputs(kStandinUsage, stdout);
    return 0;
  }
  if (!config.token_given) config.options.token = random_token();
  config.options.record_requests = false;

  WakePipe pipe;
  int* wake = pipe.fds;
  if (::pipe(wake) != 0) {
    std::perror("kavo-standin: pipe");
    return 1;
  }
  // The write end is set before the handlers are installed, so a signal always finds it.
  g_wake_fd = wake[1];
  ::fcntl(wake[0], F_SETFD, FD_CLOEXEC);
  ::fcntl(wake[1], F_SETFD, FD_CLOEXEC);
  // sa_flags stays zero, so there is no automatic restart: a signal interrupts poll with EINTR,
  // the loop retries, and the byte now in the pipe ends it.
  struct sigaction action {};
  action.sa_handler = on_stop_signal;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);

  int status = 0;
  try {
    // The app lives only inside the try block, so its destructor stops the server before the
    // signal handlers are reset.
    kavo::testing::StandinApp app(config.dir, config.options);
    std::printf("kavo-standin listening on 127.0.0.1:%u, settings in %s\n",
                static_cast<unsigned>(app.port()), app.settings_path().c_str());
    // The flush lets a process reading piped output see the port at once.
    std::fflush(stdout);

    bool watch_input = config.stop_on_eof;
    for (;;) {
      // poll ignores a descriptor of -1, so standard input is watched only with --stop-on-eof.
      pollfd fds[2] = {{wake[0], POLLIN, 0}, {watch_input ? 0 : -1, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        std::perror("kavo-standin: poll");
        status = 1;
        break;
      }
      // Any event on the pipe's read end means a stop signal arrived.
      if (fds[0].revents != 0) break;
      if (fds[1].revents != 0) {
        char buffer[4096];
        ssize_t n = ::read(0, buffer, sizeof buffer);
        // Input is read and thrown away, since only its end matters. End of file, or an error
        // other than EINTR or EAGAIN, stops the loop.
        if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) break;
      }
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "kavo-standin: %s\n", e.what());
    status = 1;
  }
  // A late signal must not write into a descriptor that is about to be closed.
  ::signal(SIGINT, SIG_DFL);
  ::signal(SIGTERM, SIG_DFL);
  return status;
}
