// Finding local-api.json and reading the LocalApi record from it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "result.h"

namespace kavo {

struct LocalApi {
  bool enabled = false;
  bool allow_write = false;
  bool allow_notify = false;
  std::uint16_t port = 0;
  std::string token;
};

// What the settings search looks at besides the file system.
struct SettingsSearch {
  std::optional<std::string> kavo_home;        // KAVO_HOME
  std::optional<std::string> home;             // HOME
  std::optional<std::string> executable_path;  // the running executable
};

// The search inputs of this process.
SettingsSearch current_settings_search();

// The path of the settings file to use: the --config path unchanged when given, else the result
// of the search. Never fails and never reads the file.
std::string locate_settings(const std::optional<std::string>& config_path,
                            const SettingsSearch& search);
std::string locate_settings(const std::optional<std::string>& config_path);

// Reads and checks the settings file afresh; the failure is a finished message naming the path.
Result<LocalApi> load_settings(const std::string& path);

// Reads the record from file text (byte-order marks already skipped); the failure is the reader's
// description, such as "missing field `port` at line 1 column 2".
Result<LocalApi> parse_local_api(std::string_view text);

}  // namespace kavo
