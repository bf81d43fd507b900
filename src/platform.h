// The few operating-system facts the program needs, one small function each.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kavo::platform {

// The operating system's description of an error number followed by " (os error N)".
std::string system_error_text(int error_number);

// The path of the running executable, when the system can tell it.
std::optional<std::string> executable_path();

// The current working directory, when it can be read.
std::optional<std::string> current_directory();

// The value of an environment variable, when it is set.
std::optional<std::string> environment_variable(const char* name);

}  // namespace kavo::platform

namespace kavo::platform {

// Writes all of data to fd, retrying after interruptions; false when the write fails.
bool write_all(int fd, std::string_view data);

}  // namespace kavo::platform
