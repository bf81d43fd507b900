#include "settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>
#include <vector>

#include "json_reader.h"
#include "json_value.h"
#include "platform.h"
#include "text.h"

namespace kavo {
namespace {

constexpr std::string_view kFileName = "local-api.json";
constexpr std::string_view kSwitchItOn = "Open Kavo, go to Settings > Local API and switch it on.";

std::string join(std::string_view dir, std::string_view name) {
  std::string path(dir);
  if (!path.empty() && path.back() != '/') path.push_back('/');
  path += name;
  return path;
}

// The directory part of a path, or nullopt for the root and for a bare name.
std::optional<std::string> parent(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return std::nullopt;
  std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos)
    return path.empty() ? std::nullopt : std::optional<std::string>("");
  std::string_view dir = path.substr(0, slash);
  while (dir.size() > 1 && dir.back() == '/') dir.remove_suffix(1);
  return std::string(slash == 0 ? "/" : dir);
}

bool is_regular_file(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// ---- The record reader ----
//
// Faults found inside a value are placed where they were found. Faults about the record as a
// whole (a missing or duplicate field, a short array) are placed once its closing bracket has
// been read, after any white space before it.

using Kind = json::Cursor::Kind;

// The fault for a value of the wrong kind, placed after the value (before it, for an array or
// an object, which are named without being read).
Failure invalid_type(json::Cursor& value, Kind kind, std::string_view expected) {
  json::Value seen;
  if (kind == Kind::kArray) {
    seen = json::Array{};
  } else if (kind == Kind::kObject) {
    seen = json::Object{};
  } else {
    auto read = value.read();
    if (!read) return read.failure();
    seen = std::move(read).value();
  }
  return value.fault("invalid type: " + json::describe_unexpected(seen) + ", expected " +
                     std::string(expected));
}

// A value of the one kind expected, read; any other kind is an invalid type.
Result<json::Value> read_kind(json::Cursor& value, Kind expected, std::string_view name) {
  auto kind = value.kind();
  if (!kind) return kind.failure();
  if (*kind != expected) return invalid_type(value, *kind, name);
  return value.read();
}

Result<bool> read_bool(json::Cursor& value) {
  auto read = read_kind(value, Kind::kBool, "a boolean");
  if (!read) return read.failure();
  return read->as_bool();
}

Result<std::uint16_t> read_port(json::Cursor& value) {
  auto read = read_kind(value, Kind::kNumber, "u16");
  if (!read) return read.failure();
  if (read->is_double()) {
    return value.fault("invalid type: " + json::describe_unexpected(*read) + ", expected u16");
  }
  if (read->is_uint() && read->as_uint() <= 0xFFFF) {
    return static_cast<std::uint16_t>(read->as_uint());
  }
  return value.fault("invalid value: " + json::describe_unexpected(*read) + ", expected u16");
}

Result<std::string> read_token(json::Cursor& value) {
  auto kind = value.kind();
  if (!kind) return kind.failure();
  if (*kind != Kind::kString) return invalid_type(value, *kind, "a string");
  std::string token;
  if (Status read = value.read_string(token); !read) return read.failure();
  return token;
}

struct Fields {
  std::optional<bool> enabled, allow_write, allow_notify;
  std::optional<std::uint16_t> port;
  std::optional<std::string> token;
};

template <typename T, typename ReadFn>
Status read_field(json::Cursor& value, std::optional<T>& field, ReadFn read) {
  auto read_value = read(value);
  if (!read_value) return read_value.failure();
  field = std::move(read_value).value();
  return ok_status();
}

// A member of the record: a field, or any other value, skipped.
Status read_member(Fields& f, std::string_view key, json::Cursor& value) {
  auto field = [&](auto& slot, auto read) -> Status {
    if (slot) return value.record_fault("duplicate field `" + std::string(key) + "`");
    return read_field(value, slot, read);
  };
  if (key == "enabled") return field(f.enabled, read_bool);
  if (key == "allowWrite") return field(f.allow_write, read_bool);
  if (key == "allowNotify") return field(f.allow_notify, read_bool);
  if (key == "port") return field(f.port, read_port);
  if (key == "token") return field(f.token, read_token);
  return value.skip();
}

// An element of the record read from an array: the five fields in declaration order.
Status read_element(Fields& f, std::size_t index, json::Cursor& element) {
  switch (index) {
    case 0:
      return read_field(element, f.enabled, read_bool);
    case 1:
      return read_field(element, f.allow_write, read_bool);
    case 2:
      return read_field(element, f.allow_notify, read_bool);
    case 3:
      return read_field(element, f.port, read_port);
    default:
      return read_field(element, f.token, read_token);
  }
}

// The record as an object, or as an array of its five fields in which the switches may be left
// out at the end.
Result<LocalApi> read_record(json::Cursor& record) {
  auto kind = record.kind();
  if (!kind) return kind.failure();
  Fields f;
  if (*kind == Kind::kObject) {
    Status members = record.members(
        [&](std::string_view key, json::Cursor& value) { return read_member(f, key, value); });
    if (!members) return members.failure();
    if (!f.port) return record.fault("missing field `port`");
    if (!f.token) return record.fault("missing field `token`");
  } else if (*kind == Kind::kArray) {
    Status elements = record.elements(5, [&](std::size_t index, json::Cursor& element) {
      return read_element(f, index, element);
    });
    if (!elements) return elements.failure();
    const int length = !f.port ? 3 : !f.token ? 4 : 5;
    if (length < 5) {
      return record.fault("invalid length " + std::to_string(length) +
                          ", expected struct LocalApi with 5 elements");
    }
  } else {
    return invalid_type(record, *kind, "struct LocalApi");
  }
  return LocalApi{f.enabled.value_or(false), f.allow_write.value_or(false),
                  f.allow_notify.value_or(false), *f.port, std::move(*f.token)};
}

// Settings files are about a hundred bytes; anything past this is not one.
constexpr std::size_t kMaxSettingsBytes = std::size_t{1} << 20;

// The whole content of a settings file, or the reason it cannot be read: kNotFound when it does
// not exist. It is opened without blocking (a FIFO would wait for a writer for ever) and read
// only when it is a regular file of at most kMaxSettingsBytes, so neither a device such as
// /dev/zero nor a huge file is taken in.
Result<std::string> read_settings_file(const std::string& path) {
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd.valid()) {
    const FailureKind kind = errno == ENOENT ? FailureKind::kNotFound : FailureKind::kOther;
    return fail(kind, platform::system_error_text(errno));
  }
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return fail(platform::system_error_text(errno));
  if (S_ISDIR(st.st_mode)) return fail(platform::system_error_text(EISDIR));
  if (!S_ISREG(st.st_mode)) return fail("it is not a regular file");
  constexpr std::string_view kTooLarge =
      "it is larger than 1 MiB, too large to be Kavo's local API settings";
  const auto too_large = [&] { return fail(std::string(kTooLarge)); };
  if (st.st_size > static_cast<off_t>(kMaxSettingsBytes)) return too_large();
  // Room for the size fstat gave and one byte more, which is how the end is seen in one read; a
  // file that grew past the cap since fstat is refused all the same.
  std::string content(static_cast<std::size_t>(st.st_size) + 1, '\0');
  std::size_t size = 0;
  for (;;) {
    if (size == content.size()) content.resize(std::min(2 * size, kMaxSettingsBytes + 1));
    ssize_t n = platform::read_some(fd.get(), content.data() + size, content.size() - size);
    if (n < 0) return fail(platform::system_error_text(errno));
    if (n == 0) break;
    size += static_cast<std::size_t>(n);
    if (size > kMaxSettingsBytes) return too_large();
  }
  content.resize(size);
  return content;
}

// U+0000 to U+001F, U+007F and U+0080 to U+009F in UTF-8 text.
bool has_control_character(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto byte = static_cast<unsigned char>(s[i]);
    if (byte < 0x20 || byte == 0x7F) return true;
    if (byte == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) <= 0x9F) {
      return true;  // a continuation byte is at least 0x80
    }
  }
  return false;
}

}  // namespace

Result<LocalApi> parse_local_api(std::string_view text) {
  std::optional<LocalApi> api;
  Status read = json::read_text(text, [&](json::Cursor& record) -> Status {
    auto read_api = read_record(record);
    if (!read_api) return read_api.failure();
    api = std::move(read_api).value();
    return ok_status();
  });
  if (!read) return read.failure();
  return std::move(*api);
}

SettingsSearch current_settings_search() {
  return SettingsSearch{platform::environment_variable("KAVO_HOME"),
                        platform::environment_variable("HOME"), platform::executable_path()};
}

std::string locate_settings(const std::optional<std::string>& config_path,
                            const SettingsSearch& search) {
  if (config_path) return *config_path;
  if (search.kavo_home && text::is_valid_utf8(*search.kavo_home)) {
    std::string_view home = text::trim(*search.kavo_home);
    if (!home.empty() && home.front() == '/') return join(home, kFileName);
  }

  std::vector<std::string> candidates;
  if (search.executable_path) {
    if (auto dir = parent(*search.executable_path)) {
      if (is_regular_file(join(*dir, "kavo-portable.txt"))) {
        candidates.push_back(join(join(*dir, "data"), kFileName));
      } else if (auto up = parent(*dir); up && is_regular_file(join(*up, "kavo-portable.txt"))) {
        candidates.push_back(join(join(*up, "data"), kFileName));
      }
    }
  }
  if (search.home) {
    candidates.push_back(
        join(join(*search.home, "Library/Application Support/com.quorvel.kavo"), kFileName));
    candidates.push_back(join(join(*search.home, ".kavo"), kFileName));
  }
  for (const std::string& candidate : candidates) {
    if (is_regular_file(candidate)) return candidate;
  }
  // The .kavo file is used when it exists but never named when nothing was found.
  if (!candidates.empty()) return candidates.front();
  return std::string(kFileName);
}

std::string locate_settings(const std::optional<std::string>& config_path) {
  if (config_path) return *config_path;
  return locate_settings(config_path, current_settings_search());
}

Result<LocalApi> load_settings(const std::string& path) {
  Result<std::string> content = read_settings_file(path);
  // The path as a message shows it; only a failure needs it.
  const auto shown = [&path] { return text::decode_lossy(path); };
  if (!content) {
    if (content.kind() == FailureKind::kNotFound) {
      return fail("Kavo's local API settings were not found at " + shown() + ". " +
                  std::string(kSwitchItOn));
    }
    return fail("Could not read " + shown() + ": " + content.message());
  }
  if (!text::is_valid_utf8(*content)) {
    return fail("Could not read " + shown() + ": stream did not contain valid UTF-8");
  }
  std::string_view rest = *content;
  while (rest.substr(0, 3) == "\xEF\xBB\xBF") rest.remove_prefix(3);
  auto api = parse_local_api(rest);
  if (!api) {
    return fail(shown() + " could not be used (it is not valid: " + api.message() + "). " +
                std::string(kSwitchItOn));
  }
  if (api->port == 0 || text::is_blank(api->token)) {
    return fail(shown() + " could not be used (it has no port or access token yet). " +
                std::string(kSwitchItOn));
  }
  // The token goes into a request header as it stands; a line break in it would end the header
  // and let the file write headers, or a whole second request, of its own.
  if (has_control_character(api->token)) {
    return fail(shown() + " could not be used (its access token contains a control character). " +
                std::string(kSwitchItOn));
  }
  return api;
}

}  // namespace kavo
