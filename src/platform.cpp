#include "platform.h"

#include <fcntl.h>
#ifdef __GLIBC__
#include <malloc.h>
#endif
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#ifdef __APPLE__
#include <mach-o/dyld.h>
#include <malloc/malloc.h>
#endif

namespace kavo::platform {

std::string system_error_text(int error_number) {
  char buffer[256];
  // The GNU and the XSI strerror_r differ; both results are handled by these two overloads.
  struct Pick {
    static const char* text(int result, const char* buf) {
      return result == 0 ? buf : "Unknown error";
    }
    static const char* text(const char* result, const char*) { return result; }
  };
  const char* description = Pick::text(strerror_r(error_number, buffer, sizeof buffer), buffer);
  return std::string(description) + " (os error " + std::to_string(error_number) + ")";
}

std::optional<std::string> executable_path() {
#ifdef __APPLE__
  std::uint32_t size = 0;
  _NSGetExecutablePath(nullptr, &size);
  std::string path(size, '\0');
  if (_NSGetExecutablePath(path.data(), &size) != 0) return std::nullopt;
  path.resize(std::strlen(path.c_str()));
  return path;
#else
  std::vector<char> buffer(PATH_MAX);
  for (;;) {
    ssize_t n = readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (n < 0) return std::nullopt;
    if (static_cast<std::size_t>(n) < buffer.size())
      return std::string(buffer.data(), static_cast<std::size_t>(n));
    buffer.resize(buffer.size() * 2);
  }
#endif
}

std::optional<std::string> current_directory() {
  std::vector<char> buffer(PATH_MAX);
  for (;;) {
    if (getcwd(buffer.data(), buffer.size()) != nullptr) return std::string(buffer.data());
    if (errno != ERANGE) return std::nullopt;
    buffer.resize(buffer.size() * 2);
  }
}

std::optional<std::string> environment_variable(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

void end_process_now(int status) { ::_exit(status); }

bool is_terminal(int fd) { return ::isatty(fd) == 1; }

std::optional<unsigned> terminal_columns(int fd) {
  winsize size{};
  if (::ioctl(fd, TIOCGWINSZ, &size) != 0 || size.ws_col == 0) return std::nullopt;
  return size.ws_col;
}

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

namespace {

// Waits until fd is ready for events: a descriptor that another process set to non-blocking mode
// (hosts and terminals share theirs) would otherwise end a read or write with EAGAIN. False when
// poll itself fails.
bool wait_until_ready(int fd, short events) {
  pollfd ready{fd, events, 0};
  for (;;) {
    if (::poll(&ready, 1, -1) >= 0) return true;
    if (errno != EINTR) return false;
  }
}

bool would_block(int error) { return error == EAGAIN || error == EWOULDBLOCK; }

}  // namespace

int write_all_or_error(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      const int error = errno;
      if (error == EINTR) continue;
      if (would_block(error) && wait_until_ready(fd, POLLOUT)) continue;
      return error;
    }
    if (n == 0) return EIO;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

bool write_all(int fd, std::string_view data) { return write_all_or_error(fd, data) == 0; }

ssize_t read_some(int fd, char* buffer, std::size_t size) {
  for (;;) {
    ssize_t n = ::read(fd, buffer, size);
    if (n >= 0) return n;
    const int error = errno;
    if (error == EINTR) continue;
    if (would_block(error) && wait_until_ready(fd, POLLIN)) continue;
    errno = error;
    return -1;
  }
}

int socket_send_flags() {
#if defined(KAVO_HAVE_MSG_NOSIGNAL)
  return MSG_NOSIGNAL;
#else
  return 0;
#endif
}

bool suppress_sigpipe([[maybe_unused]] int fd) {
  // Set wherever the system has it, MSG_NOSIGNAL or not: Apple's headers define MSG_NOSIGNAL too,
  // but whether every macOS kavo runs on honours it is not known, while SO_NOSIGPIPE has long
  // been there. A program that embeds kavo's core need not ignore SIGPIPE as kavo's main does.
#if defined(KAVO_HAVE_SO_NOSIGPIPE)
  int on = 1;
  return ::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof on) == 0;
#else
  return true;
#endif
}

bool input_within(int fd, int milliseconds) {
  pollfd ready{fd, POLLIN, 0};
  for (;;) {
    const int n = ::poll(&ready, 1, milliseconds);
    if (n >= 0) return n > 0;
    if (errno != EINTR) return true;
  }
}

WakePipe::WakePipe() {
  int ends[2];
  if (::pipe(ends) != 0) return;
  read_end_.reset(ends[0]);
  write_end_.reset(ends[1]);
  for (int fd : ends) {
    // Non-blocking: a full pipe already holds a wake, and draining must not wait for more.
    if (::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0 ||
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK) != 0) {
      read_end_.reset();
      write_end_.reset();
      return;
    }
  }
}

void WakePipe::wake() {
  if (!write_end_.valid()) return;
  const char byte = 0;
  static_cast<void>(::write(write_end_.get(), &byte, 1));
}

bool WakePipe::wait_for_input(int fd) {
  pollfd ready[2] = {{fd, POLLIN, 0}, {read_end_.get(), POLLIN, 0}};
  const nfds_t count = read_end_.valid() ? 2 : 1;
  for (;;) {
    const int n = ::poll(ready, count, -1);
    if (n > 0) break;
    // A wait that fails counts as input, so the reader finds out what.
    if (n < 0 && errno != EINTR) return true;
  }
  if (ready[1].revents != 0) {
    char drained[64];
    while (::read(read_end_.get(), drained, sizeof drained) > 0) {
    }
  }
  return ready[0].revents != 0;
}

void tune_allocator() {
#ifdef __GLIBC__
  // glibc gives each new thread an arena of its own, up to eight per core, and each reserves
  // 64 MiB of address space. In a limited address space (ulimit -v) a few arenas leave no room
  // for the threads of the tool calls: of 300 calls at once under 150 MB, only 20 to 150 could
  // run. With one arena 280 or more do; the calls spend their time waiting for the app, not
  // allocating, so sharing costs them nothing to speak of.
  static_cast<void>(mallopt(M_ARENA_MAX, 1));
#endif
}

void give_back_free_memory() {
#ifdef __GLIBC__
  static_cast<void>(malloc_trim(0));
#elif defined(__APPLE__)
  static_cast<void>(malloc_zone_pressure_relief(nullptr, 0));
#endif
}

void fill_missing_standard_descriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free number is taken, and those below fd are open by now, so this gets fd.
    int opened = ::open("/dev/null", O_RDWR);
    if (opened > 2) ::close(opened);
  }
}

}  // namespace kavo::platform
