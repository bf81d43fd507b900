#include "run_kavo.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <system_error>
#include <thread>

namespace kavo::testing {
namespace {

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

struct Pipe {
  Fd read;
  Fd write;
};

// Both ends are close-on-exec from the start, so a child spawned by another thread at the same
// moment cannot inherit them and keep a pipe open.
Pipe make_pipe() {
  int fds[2];
#ifdef __linux__
  if (::pipe2(fds, O_CLOEXEC) != 0)
    throw std::system_error(errno, std::generic_category(), "pipe2");
#else
  if (::pipe(fds) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
  ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
  ::fcntl(fds[1], F_SETFD, FD_CLOEXEC);
#endif
  return Pipe{Fd(fds[0]), Fd(fds[1])};
}

// A pseudo-terminal as a pipe: read is the terminal's side, write the side the program writes
// to. The program's output passes unchanged, and the terminal tells the given width.
Pipe make_terminal(unsigned short columns) {
  Fd master(::posix_openpt(O_RDWR | O_NOCTTY));
  if (master.get() < 0) throw std::system_error(errno, std::generic_category(), "posix_openpt");
  ::fcntl(master.get(), F_SETFD, FD_CLOEXEC);
  if (::grantpt(master.get()) != 0 || ::unlockpt(master.get()) != 0) {
    throw std::system_error(errno, std::generic_category(), "grantpt");
  }
  const char* name = ::ptsname(master.get());
  if (name == nullptr) throw std::system_error(errno, std::generic_category(), "ptsname");
  Fd slave(::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (slave.get() < 0) throw std::system_error(errno, std::generic_category(), "open pty");
  termios mode{};
  if (::tcgetattr(slave.get(), &mode) != 0) {
    throw std::system_error(errno, std::generic_category(), "tcgetattr");
  }
  mode.c_oflag &= ~static_cast<tcflag_t>(OPOST);
  mode.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  if (::tcsetattr(slave.get(), TCSANOW, &mode) != 0) {
    throw std::system_error(errno, std::generic_category(), "tcsetattr");
  }
  winsize size{};
  size.ws_row = 24;
  size.ws_col = columns;
  if (::ioctl(master.get(), TIOCSWINSZ, &size) != 0) {
    throw std::system_error(errno, std::generic_category(), "TIOCSWINSZ");
  }
  return Pipe{std::move(master), std::move(slave)};
}

// Stops or resumes the output of the terminal, as its user's Ctrl-S and Ctrl-Q do: the program's
// writes to it block meanwhile.
bool hold_output(int terminal, bool held) { return ::tcflow(terminal, held ? TCOOFF : TCOON) == 0; }

// The same through the terminal's other side.
bool hold_output_of_master(int master, bool held) {
  const char* name = ::ptsname(master);
  if (name == nullptr) return false;
  Fd terminal(::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
  return terminal.get() >= 0 && hold_output(terminal.get(), held);
}

void set_nonblocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

// A child that stops reading its input must not end the test with SIGPIPE.
void ignore_sigpipe_once() {
  static const bool done = [] {
    ::signal(SIGPIPE, SIG_IGN);
    return true;
  }();
  (void)done;
}

// The high-water mark of the child's resident set in KiB, or 0 when it cannot be read. The
// kernel's own figure for a child, ru_maxrss, starts from the parent's size at the fork, so it
// would show the test process rather than kavo.
long status_field_kib([[maybe_unused]] pid_t pid, [[maybe_unused]] std::string_view field) {
#ifdef __linux__
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + field.size());
  }
#endif
  return 0;
}

long resident_peak_kib(pid_t pid) { return status_field_kib(pid, "VmHWM:"); }

int signal_of(int wait_status) { return WIFSIGNALED(wait_status) ? WTERMSIG(wait_status) : 0; }

int status_of(int wait_status) {
  if (WIFEXITED(wait_status)) return WEXITSTATUS(wait_status);
  if (WIFSIGNALED(wait_status)) return 128 + WTERMSIG(wait_status);
  return -1;
}

}  // namespace

std::string kavo_binary() { return KAVO_BINARY; }

namespace {

using Clock = std::chrono::steady_clock;

// One running child: its pipes, and what has come out of them so far.
struct Child {
  pid_t pid = -1;
  Fd in;   // its standard input, until the input is done
  Fd out;  // its standard output, until the end of it
  Fd err;
  std::string out_bytes;
  std::string err_bytes;
  long peak_rss_kib = 0;
};

Child spawn(const std::vector<std::string>& args, const RunOptions& options) {
  ignore_sigpipe_once();
  const std::string binary = options.binary.value_or(kavo_binary());

  // Everything the child needs is built before fork: after it, only async-signal-safe calls.
  std::vector<std::string> argv_strings;
  argv_strings.push_back(binary);
  argv_strings.insert(argv_strings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& s : argv_strings) argv.push_back(s.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_strings;
  for (const auto& [name, value] : options.env) env_strings.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (std::string& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  const char* cwd = options.cwd ? options.cwd->c_str() : nullptr;

  Pipe in = make_pipe();
  Pipe out = make_pipe();
  Pipe err = options.stderr_terminal ? make_terminal(*options.stderr_terminal) : make_pipe();
  if (options.stderr_terminal && options.terminal_output_held &&
      !hold_output(err.write.get(), true)) {
    throw std::system_error(errno, std::generic_category(), "tcflow");
  }
  if (options.stdout_file) {
    Fd file(::open(options.stdout_file->c_str(), O_WRONLY | O_CLOEXEC));
    if (file.get() < 0) throw std::system_error(errno, std::generic_category(), "open");
    out.write = std::move(file);
    out.read.reset();
  }
  const bool nonblocking_in = options.nonblocking_stdin;
  const bool nonblocking_out = options.nonblocking_stdout;
  rlimit address_space{};
  if (options.address_space_limit) {
    address_space.rlim_cur = address_space.rlim_max = *options.address_space_limit;
  }
  const bool limit_address_space = options.address_space_limit.has_value();

  pid_t pid = ::fork();
  if (pid < 0) throw std::system_error(errno, std::generic_category(), "fork");
  if (pid == 0) {
    // dup2 clears close-on-exec on the copies, so only these three survive the exec.
    if (::dup2(in.read.get(), 0) < 0 || ::dup2(out.write.get(), 1) < 0 ||
        ::dup2(err.write.get(), 2) < 0) {
      ::_exit(126);
    }
    if (cwd != nullptr && ::chdir(cwd) != 0) ::_exit(126);
    // A host starts kavo with the stop signals at their defaults, whatever this runner inherited
    // (a background job ignores SIGINT).
    ::signal(SIGINT, SIG_DFL);
    ::signal(SIGTERM, SIG_DFL);
    ::signal(SIGHUP, SIG_DFL);
    // The flags belong to the child's own ends (each pipe end is a file description of its own).
    if (nonblocking_in) set_nonblocking(0);
    if (nonblocking_out) set_nonblocking(1);
    if (limit_address_space && ::setrlimit(RLIMIT_AS, &address_space) != 0) ::_exit(126);
    ::execve(binary.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  Child child;
  child.pid = pid;
  child.in = std::move(in.write);
  child.out = std::move(out.read);
  child.err = std::move(err.read);
  set_nonblocking(child.in.get());
  return child;
}

// Waits once for the child's pipes, at most until the deadline: writes what it can of input and
// takes in whatever output arrived. A pipe is closed at its end or on an error. False once the
// deadline has passed.
bool pump(Child& child, std::string_view& input, Clock::time_point deadline) {
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd fds[3];
    nfds_t count = 0;
    Fd* owners[3];
    std::string* sinks[3];
    for (auto [fd, sink] :
         {std::pair{&child.out, &child.out_bytes}, std::pair{&child.err, &child.err_bytes}}) {
      if (fd->get() < 0) continue;
      fds[count] = pollfd{fd->get(), POLLIN, 0};
      owners[count] = fd;
      sinks[count] = sink;
      ++count;
    }
    if (child.in.get() >= 0 && !input.empty()) {
      fds[count] = pollfd{child.in.get(), POLLOUT, 0};
      owners[count] = &child.in;
      sinks[count] = nullptr;
      ++count;
    }
    if (count == 0) return true;
    int ready = ::poll(fds, count, static_cast<int>(left.count()));
    if (ready < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "poll");
    }
    for (nfds_t i = 0; i < count; ++i) {
      if (fds[i].revents == 0) continue;
      if (sinks[i] == nullptr) {
        ssize_t n = ::write(fds[i].fd, input.data(), input.size());
        if (n > 0) input.remove_prefix(static_cast<std::size_t>(n));
        if (n < 0 && errno != EAGAIN && errno != EINTR) owners[i]->reset();
        continue;
      }
      char buffer[65536];
      ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(n));
        // Output comes from the program itself, after the exec; its peak so far is read here.
        child.peak_rss_kib = std::max(child.peak_rss_kib, resident_peak_kib(child.pid));
      } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
        owners[i]->reset();
      }
    }
    return true;
  }
}

// Waits for the child's exit: at once when it has been killed, else until the deadline, after
// which it is killed. Returns the status as waitpid gives it.
int reap(pid_t pid, bool killed, Clock::time_point deadline) {
  int wait_status = 0;
  if (!killed) {
    // The output is closed, but the child may still be on its way out; give it the rest of the
    // time before killing it.
    for (;;) {
      pid_t done = ::waitpid(pid, &wait_status, WNOHANG);
      if (done == pid) break;
      if (done < 0 && errno != EINTR)
        throw std::system_error(errno, std::generic_category(), "waitpid");
      if (Clock::now() >= deadline) {
        ::kill(pid, SIGKILL);
        killed = true;
        break;
      }
      ::usleep(1000);
    }
  }
  if (killed) {
    while (::waitpid(pid, &wait_status, 0) < 0 && errno == EINTR) {
    }
  }
  return wait_status;
}

// Closes the input, takes the rest of the output and reaps the child.
RunResult finish_child(Child& child, Clock::time_point deadline) {
  child.in.reset();
  bool killed = false;
  std::string_view no_input;
  while (child.out.get() >= 0 || child.err.get() >= 0) {
    if (!pump(child, no_input, deadline)) {
      ::kill(child.pid, SIGKILL);
      killed = true;
      break;
    }
  }
  RunResult result;
  const int wait_status = reap(child.pid, killed, deadline);
  result.status = status_of(wait_status);
  result.signal = signal_of(wait_status);
  child.pid = -1;
  result.out = std::move(child.out_bytes);
  result.err = std::move(child.err_bytes);
  result.peak_rss_kib = child.peak_rss_kib;
  return result;
}

}  // namespace

RunResult run_kavo(const std::vector<std::string>& args, const RunOptions& options) {
  Child child = spawn(args, options);
  const auto deadline = Clock::now() + options.timeout;
  std::string_view input = options.input;
  while (!input.empty() && child.in.get() >= 0 && (child.out.get() >= 0 || child.err.get() >= 0)) {
    if (!pump(child, input, deadline)) break;
  }
  return finish_child(child, deadline);
}

struct KavoSession::State {
  Child child;
  Clock::time_point deadline;
  std::size_t taken = 0;  // bytes of child.out_bytes already handed out as lines
};

KavoSession::KavoSession(const std::vector<std::string>& args, const RunOptions& options)
    : state_(std::make_unique<State>()) {
  state_->child = spawn(args, options);
  state_->deadline = Clock::now() + options.timeout;
}

KavoSession::~KavoSession() {
  if (state_->child.pid > 0) {
    ::kill(state_->child.pid, SIGKILL);
    reap(state_->child.pid, true, state_->deadline);
  }
}

bool KavoSession::send(std::string_view data) {
  Child& child = state_->child;
  while (!data.empty()) {
    if (child.in.get() < 0 || !pump(child, data, state_->deadline)) return false;
  }
  return true;
}

std::optional<std::string> KavoSession::next_line() {
  Child& child = state_->child;
  std::string_view nothing;
  for (;;) {
    std::size_t end = child.out_bytes.find('\n', state_->taken);
    if (end != std::string::npos) {
      std::string line = child.out_bytes.substr(state_->taken, end - state_->taken);
      state_->taken = end + 1;
      return line;
    }
    if (child.out.get() < 0 || !pump(child, nothing, state_->deadline)) return std::nullopt;
  }
}

void KavoSession::close_input() { state_->child.in.reset(); }

void KavoSession::signal(int sig) {
  if (state_->child.pid > 0) ::kill(state_->child.pid, sig);
}

bool KavoSession::wait_until_caught([[maybe_unused]] int sig) {
#ifdef __linux__
  const std::string status = "/proc/" + std::to_string(state_->child.pid) + "/status";
  while (Clock::now() < state_->deadline) {
    std::ifstream in(status);
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind("SigCgt:", 0) != 0) continue;
      const unsigned long long caught = std::strtoull(line.c_str() + 7, nullptr, 16);
      if ((caught >> (sig - 1)) & 1U) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
#endif
  return false;
}

bool KavoSession::hold_terminal_output(bool held) {
  const Child& child = state_->child;
  return child.err.get() >= 0 && ::isatty(child.err.get()) == 1 &&
         hold_output_of_master(child.err.get(), held);
}

bool KavoSession::wait_for_error(std::string_view text) {
  Child& child = state_->child;
  std::string_view nothing;
  while (child.err_bytes.find(text) == std::string::npos) {
    if (child.err.get() < 0 || !pump(child, nothing, state_->deadline)) return false;
  }
  return true;
}

long KavoSession::resident_kib() const { return status_field_kib(state_->child.pid, "VmRSS:"); }

RunResult KavoSession::finish() {
  RunResult result = finish_child(state_->child, state_->deadline);
  result.out.erase(0, state_->taken);
  state_->taken = 0;
  return result;
}

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern =
      std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/kavo-test-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw std::system_error(errno, std::generic_category(), "mkdtemp");
  }
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::vector<std::string> lines_of(const std::string& out) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < out.size()) {
    std::size_t end = out.find('\n', start);
    if (end == std::string::npos) {
      lines.push_back(out.substr(start) + "<no line feed>");
      break;
    }
    lines.push_back(out.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

}  // namespace kavo::testing
