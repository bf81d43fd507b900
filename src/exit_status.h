// The exit statuses of kavo's commands, which scripts decide by.
#pragma once

namespace kavo {

// Done: help or version printed, a request made, a button pressed.
inline constexpr int kExitSuccess = 0;
// A request failed or its result could not be written; the message is on standard error.
inline constexpr int kExitFailure = 1;
// The command line was wrong; the message and the usage text are on standard error.
inline constexpr int kExitMisuse = 2;
// A wait for a button: the activity ended before one was pressed.
inline constexpr int kExitActivityEnded = 3;
// A wait for a button: none was pressed within --timeout.
inline constexpr int kExitNoPressInTime = 4;

}  // namespace kavo
