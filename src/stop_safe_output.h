// Stopping kavo between writes: what is being written to the output when a stop signal comes is
// finished first, and a reader that never takes it cannot keep kavo alive.
#pragma once

#include <csignal>
#include <cstddef>
#include <initializer_list>
#include <string_view>

namespace kavo {

// The output descriptor, written through write() below, and the stop signals that wait for it:
// while the object lives, they end kavo as their default action would, but never in the middle
// of a write(): one that comes while a write is under way lets it finish.
// Before kavo dies it writes its last words (empty: none) to the same descriptor. Waiting for
// the write and writing the last words take at most kGraceSeconds together: a host that is
// behind reading (a full pipe) or a terminal whose output is stopped (Ctrl-S) gets what fits
// in that time, and kavo ends all the same. A second stop signal ends kavo at once.
//
// Only signals at their default action are taken; one that kavo was started to ignore (nohup)
// stays ignored. The grace is kept with SIGALRM, which kavo uses for nothing else. Signal
// handlers have only process-wide state to look at, so one object lives at a time.
class StopSafeOutput {
 public:
  static constexpr unsigned kGraceSeconds = 2;

  // REQUIRES: last_words outlives the object; at most kMostSignals signals.
  StopSafeOutput(std::initializer_list<int> signals, int fd, std::string_view last_words);
  // The signals get back their earlier actions.
  ~StopSafeOutput();
  StopSafeOutput(const StopSafeOutput&) = delete;
  StopSafeOutput& operator=(const StopSafeOutput&) = delete;

  // Writes all of text to the descriptor, unless kavo is already ending by a stop signal; a stop
  // signal that comes meanwhile ends kavo as soon as the text and the last words are out. The
  // caller serialises the writes. A failed write (the reader has gone away) loses this text only.
  void write(std::string_view text);

  static constexpr std::size_t kMostSignals = 3;

 private:
  // The stop signals and SIGALRM.
  int signals_[kMostSignals + 1] = {};
  struct sigaction before_[kMostSignals + 1]{};
  bool installed_[kMostSignals + 1] = {};
  std::size_t count_ = 0;
};

}  // namespace kavo
