// Runs the built kavo binary as a child process with pipes for its standard streams.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kavo::testing {

struct RunResult {
  int status = -1;  // exit status, or 128 + signal number
  int signal = 0;   // the signal that ended the child, 0 when it exited
  std::string out;
  std::string err;
  // The child's largest resident set size in KiB, as last seen when it wrote output; 0 where the
  // system cannot tell (only Linux can).
  long peak_rss_kib = 0;
};

struct RunOptions {
  std::string input;                       // written to standard input, then closed
  std::map<std::string, std::string> env;  // the whole environment of the child
  std::optional<std::string> cwd;
  std::optional<std::string> binary;  // default: the kavo under test
  std::chrono::seconds timeout{60};   // killed after this (status 128 + 9)
  // Standard output opened from this file (such as /dev/full) instead of a pipe; out stays empty.
  std::optional<std::string> stdout_file;
  // Standard error on a pseudo-terminal of this many columns (0: one that tells no size) instead
  // of a pipe. The terminal passes bytes unchanged (no line feed becomes "\r\n"); err holds
  // what kavo wrote to it.
  std::optional<unsigned short> stderr_terminal;
  // That terminal holds the output from the start, as one whose user pressed Ctrl-S: kavo's
  // writes to it block until KavoSession::hold_terminal_output(false).
  bool terminal_output_held = false;
  // Standard input and output in non-blocking mode, as a host sharing them may leave them.
  bool nonblocking_stdin = false;
  bool nonblocking_stdout = false;
  // The child's address space limit in bytes (RLIMIT_AS).
  std::optional<std::size_t> address_space_limit;
};

// Built with a sanitizer, as kavo is in the same build: it reserves terabytes of address space
// and holds freed memory back for a while, so limits on memory and resident sizes tell nothing.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif
#else
inline constexpr bool kSanitized = false;
#endif

// Why a test that limits kavo's address space (RunOptions::address_space_limit) would prove
// nothing in this build, or nullptr when the limit holds: macOS accepts RLIMIT_AS but does not
// enforce it, and a sanitizer reserves terabytes of address space.
#ifdef __APPLE__
inline constexpr const char* kAddressSpaceLimitIgnored =
    "macOS does not enforce an address space limit (RLIMIT_AS)";
#else
inline constexpr const char* kAddressSpaceLimitIgnored =
    kSanitized ? "an address space limit cannot be set under a sanitizer" : nullptr;
#endif

// Why a test cannot tell when kavo has its signal handlers in place
// (KavoSession::wait_until_caught), or nullptr where it can: only Linux shows them, in /proc.
#ifdef __linux__
inline constexpr const char* kSignalHandlersUnseen = nullptr;
#else
inline constexpr const char* kSignalHandlersUnseen =
    "only Linux shows a process's signal handlers (/proc/PID/status), and with the terminal "
    "holding kavo's output from the start nothing else shows that kavo is ready for the signal";
#endif

// The path of the kavo binary under test.
std::string kavo_binary();

// The lines of an output without their line feeds; a last line without one is marked
// "<no line feed>".
std::vector<std::string> lines_of(const std::string& out);

RunResult run_kavo(const std::vector<std::string>& args, const RunOptions& options = {});

// The kavo binary as a long-running child driven one exchange at a time, the way an agent host
// drives kavo mcp. options.input is not used; options.timeout bounds the whole session, after
// which reads and writes give up and the child is killed.
class KavoSession {
 public:
  explicit KavoSession(const std::vector<std::string>& args, const RunOptions& options = {});
  ~KavoSession();  // kills a child that finish() has not waited for
  KavoSession(const KavoSession&) = delete;
  KavoSession& operator=(const KavoSession&) = delete;

  // Writes data to the child's standard input, taking in its output meanwhile; false when the
  // input is closed or the time is up.
  bool send(std::string_view data);
  // The next line of standard output without its line feed; nullopt when the output ended or
  // the time ran out first.
  std::optional<std::string> next_line();
  // Closes standard input, as a host does when it is done, without waiting for the exit.
  void close_input();
  // Sends a signal to the child, as a host that stops it does.
  void signal(int sig);
  // Waits until the child has a handler for sig, at most until the session's time is up; false
  // then, and where the system cannot tell (only Linux can).
  bool wait_until_caught(int sig);
  // Stops or resumes the output of the child's terminal (stderr_terminal), as Ctrl-S and Ctrl-Q
  // do; false when there is no terminal to tell.
  bool hold_terminal_output(bool held);
  // Takes in output until standard error holds text, which stays there for finish(); false when
  // the output ended or the time ran out first.
  bool wait_for_error(std::string_view text);
  // The child's resident set size now in KiB; 0 where the system cannot tell (only Linux can).
  long resident_kib() const;
  // Closes standard input, takes the rest of both outputs and waits for the exit. The result's
  // out holds only what next_line has not handed out.
  RunResult finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// A fresh temporary directory, removed with the object.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace kavo::testing
