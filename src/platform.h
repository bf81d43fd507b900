// The few operating-system facts the program needs, one small function each.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

// Whether the C++ library gives the shortest digits of a double (std::to_chars). Apple's has them
// from macOS 13.3 on and refuses them to a build for an older macOS, so there kavo finds them
// itself (json_writer.cpp), the same way on every macOS so that each writes the same bytes.
#ifdef __APPLE__
#define KAVO_PLATFORM_HAS_DOUBLE_TO_CHARS 0
#else
#define KAVO_PLATFORM_HAS_DOUBLE_TO_CHARS 1
#endif

namespace kavo::platform {

// The operating system's description of an error number followed by " (os error N)".
std::string system_error_text(int error_number);

// The path of the running executable, when the system can tell it.
std::optional<std::string> executable_path();

// The current working directory, when it can be read.
std::optional<std::string> current_directory();

// The value of an environment variable, when it is set.
std::optional<std::string> environment_variable(const char* name);

// Ends the process with status at once: no destructors of static or thread objects run, no
// exit handlers, and no stdio buffers are flushed (kavo writes straight to its descriptors).
[[noreturn]] void end_process_now(int status);

// Whether fd is a terminal.
bool is_terminal(int fd);

// The width of the terminal on fd in columns, when it is a terminal that tells.
std::optional<unsigned> terminal_columns(int fd);

}  // namespace kavo::platform

namespace kavo::platform {

// Owns one file descriptor and closes it when it goes.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = other.release();
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// Writes all of data to fd, retrying after interruptions and waiting for the descriptor to take
// more when it is in non-blocking mode: 0 when everything was written, else the error number.
int write_all_or_error(int fd, std::string_view data);

// write_all_or_error as a yes or no.
bool write_all(int fd, std::string_view data);

// Reads up to size bytes from fd, retrying after interruptions and waiting for input when the
// descriptor is in non-blocking mode: the count (0 at the end of the input), or -1 with errno set.
ssize_t read_some(int fd, char* buffer, std::size_t size);

// The flags for send and sendmsg on a socket, so that a peer that has gone gives EPIPE rather
// than SIGPIPE (MSG_NOSIGNAL where the system has it).
int socket_send_flags();

// Makes a socket give EPIPE rather than raise SIGPIPE on every write once the peer has gone,
// where the system has a socket option for it (SO_NOSIGPIPE); does nothing elsewhere. False with
// errno set when the option could not be set. One call per connection, before its first write.
bool suppress_sigpipe(int fd);

// Waits at most milliseconds for fd to have something to read (or its end): false when the time
// passed with nothing. A wait that fails counts as something, so the reader finds out what.
bool input_within(int fd, int milliseconds);

// A pipe that lets one thread wake another that is waiting for input on some descriptor: the
// waiter polls both. Without descriptors to spare it cannot be made, and then it never wakes.
class WakePipe {
 public:
  WakePipe();

  // Any thread. Wakes are not counted: several before a wait wake it once.
  void wake();

  // Waits until fd has something to read (or its end), or wake was called since the last wait:
  // true for input. Without a pipe, the wait is for input alone.
  bool wait_for_input(int fd);

 private:
  UniqueFd read_end_;
  UniqueFd write_end_;
};

// Sets the C library's allocator up for a thread per call: one arena shared by every thread
// where the C library would give threads arenas of their own. Does nothing elsewhere.
void tune_allocator();

// Hands the allocator's free pages back to the system, after something large was let go: the C
// library keeps them otherwise, and a long session would hold the memory of its largest
// request until it ends. It takes a walk over the free memory, and whatever is allocated next
// faults its pages in again, so it is for large releases only, at a quiet moment.
void give_back_free_memory();

// Opens /dev/null on each of the descriptors 0, 1 and 2 that is closed, so that no file or
// socket opened later takes that number and gets what was meant for the standard stream.
void fill_missing_standard_descriptors();

}  // namespace kavo::platform
