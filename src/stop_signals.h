// Stopping kavo mcp between lines: a host that stops kavo while a line is being written gets the
// whole line first.
#pragma once

#include <csignal>
#include <cstddef>
#include <iterator>
#include <string_view>

namespace kavo::mcp {

// Hosts stop kavo mcp with SIGINT or SIGTERM, and kavo dies by that signal. One that comes while
// a line is being written (the host may be behind reading, so the pipe is full) waits until the
// line is out, at most 2 s: the host's output then ends with whole lines only. Installs the
// handlers for the life of the object, where the signals have their default action; a stop
// signal that kavo was started to ignore stays ignored.
class StopSignalsAfterTheLine {
 public:
  StopSignalsAfterTheLine();
  ~StopSignalsAfterTheLine();
  StopSignalsAfterTheLine(const StopSignalsAfterTheLine&) = delete;
  StopSignalsAfterTheLine& operator=(const StopSignalsAfterTheLine&) = delete;

 private:
  static constexpr int kSignals[] = {SIGINT, SIGTERM, SIGALRM};
  struct sigaction before_[std::size(kSignals)]{};
  bool installed_[std::size(kSignals)] = {};
};

// Writes whole lines to fd; a stop signal that comes meanwhile waits for them, then kavo dies by
// it before anything else is written. The caller serialises the writes. A failed write (the
// host has gone away) loses these lines only.
void write_lines_before_stop(int fd, std::string_view lines);

}  // namespace kavo::mcp
