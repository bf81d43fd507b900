#include "settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>
#include <vector>

#include "json.h"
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

Failure invalid_type(json::Reader& r, std::string_view expected) {
  auto c = r.peek_after_space();
  json::Value seen;
  if (c == '[') {
    seen = json::Array{};
  } else if (c == '{') {
    seen = json::Object{};
  } else {
    auto value = r.read_value();
    if (!value) return value.failure();
    seen = std::move(value).value();
  }
  return r.fault("invalid type: " + json::describe_unexpected(seen) + ", expected " +
                 std::string(expected));
}

Result<bool> read_bool(json::Reader& r) {
  auto c = r.peek_after_space();
  if (!c) return r.fault_at_next("EOF while parsing a value");
  if (*c != 't' && *c != 'f') return invalid_type(r, "a boolean");
  auto value = r.read_value();
  if (!value) return value.failure();
  return value->as_bool();
}

Result<std::uint16_t> read_port(json::Reader& r) {
  auto c = r.peek_after_space();
  if (!c) return r.fault_at_next("EOF while parsing a value");
  if (*c != '-' && (*c < '0' || *c > '9')) return invalid_type(r, "u16");
  auto value = r.read_value();
  if (!value) return value.failure();
  if (value->is_double()) {
    return r.fault("invalid type: " + json::describe_unexpected(*value) + ", expected u16");
  }
  if (value->is_uint() && value->as_uint() <= 0xFFFF) {
    return static_cast<std::uint16_t>(value->as_uint());
  }
  return r.fault("invalid value: " + json::describe_unexpected(*value) + ", expected u16");
}

Result<std::string> read_token(json::Reader& r) {
  auto c = r.peek_after_space();
  if (!c) return r.fault_at_next("EOF while parsing a value");
  if (*c != '"') return invalid_type(r, "a string");
  r.take();
  return r.read_string_body();
}

Failure fault_after_close(json::Reader& r, char close, const std::string& phrase) {
  if (r.peek_after_space() == close) r.take();
  return r.fault(phrase);
}

struct Fields {
  std::optional<bool> enabled, allow_write, allow_notify;
  std::optional<std::uint16_t> port;
  std::optional<std::string> token;
};

Result<LocalApi> finish(const Fields& f) {
  LocalApi api;
  api.enabled = f.enabled.value_or(false);
  api.allow_write = f.allow_write.value_or(false);
  api.allow_notify = f.allow_notify.value_or(false);
  api.port = *f.port;
  api.token = *f.token;
  return api;
}

template <typename T, typename ReadFn>
Status read_field(json::Reader& r, std::optional<T>& field, std::string_view name, ReadFn read) {
  if (field) return fault_after_close(r, '}', "duplicate field `" + std::string(name) + "`");
  if (auto s = r.read_colon(); !s) return s;
  auto value = read(r);
  if (!value) return value.failure();
  field = std::move(value).value();
  return ok_status();
}

// A member of the record after its key: a field, or any other value, skipped.
Status read_member(json::Reader& r, Fields& f, std::string_view key) {
  if (key == "enabled") return read_field(r, f.enabled, key, read_bool);
  if (key == "allowWrite") return read_field(r, f.allow_write, key, read_bool);
  if (key == "allowNotify") return read_field(r, f.allow_notify, key, read_bool);
  if (key == "port") return read_field(r, f.port, key, read_port);
  if (key == "token") return read_field(r, f.token, key, read_token);
  if (Status colon = r.read_colon(); !colon) return colon;
  return r.skip_value();
}

// After the opening brace.
Result<LocalApi> read_object(json::Reader& r) {
  Fields f;
  Status members = r.each_member([&](const std::string& key) { return read_member(r, f, key); });
  if (!members) return members.failure();
  if (!f.port) return r.fault("missing field `port`");
  if (!f.token) return r.fault("missing field `token`");
  return finish(f);
}

// After the opening bracket: the five members in declaration order; the switches may be left
// out at the end.
Result<LocalApi> read_array(json::Reader& r) {
  bool first = true;
  bool ended = false;
  // Once the closing bracket was seen, every further member is missing.
  auto next = [&]() -> Result<bool> {
    if (ended) return false;
    auto more = r.next_member(']', first);
    if (!more) return more;
    first = false;
    ended = !*more;
    return more;
  };
  auto short_array = [&](int length) {
    return fault_after_close(
        r, ']',
        "invalid length " + std::to_string(length) + ", expected struct LocalApi with 5 elements");
  };
  Fields f;
  for (std::optional<bool>* flag : {&f.enabled, &f.allow_write, &f.allow_notify}) {
    auto more = next();
    if (!more) return more.failure();
    if (!*more) continue;
    auto value = read_bool(r);
    if (!value) return value.failure();
    *flag = *value;
  }
  auto more = next();
  if (!more) return more.failure();
  if (!*more) return short_array(3);
  auto port = read_port(r);
  if (!port) return port.failure();
  f.port = *port;
  more = next();
  if (!more) return more.failure();
  if (!*more) return short_array(4);
  auto token = read_token(r);
  if (!token) return token.failure();
  f.token = std::move(token).value();

  auto c = r.peek_after_space();
  if (!c) return r.fault_at_next("EOF while parsing a list");
  if (*c == ',') {
    r.take();
    return r.fault_at_next(r.peek_after_space() == ']' ? "trailing comma" : "trailing characters");
  }
  if (*c != ']') return r.fault_at_next("trailing characters");
  r.take();
  return finish(f);
}

// Settings files are about a hundred bytes; anything past this is not one.
constexpr std::size_t kMaxSettingsBytes = std::size_t{1} << 20;

// The whole content of a settings file. The failure is empty when the file does not exist, else
// the reason it cannot be read. It is opened without blocking (a FIFO would wait for a writer
// for ever) and read only when it is a regular file of at most kMaxSettingsBytes, so neither a
// device such as /dev/zero nor a huge file is taken in.
Result<std::string> read_settings_file(const std::string& path) {
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd.valid()) {
    if (errno == ENOENT) return fail("");
    return fail(platform::system_error_text(errno));
  }
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return fail(platform::system_error_text(errno));
  if (S_ISDIR(st.st_mode)) return fail(platform::system_error_text(EISDIR));
  if (!S_ISREG(st.st_mode)) return fail("it is not a regular file");
  const std::string too_large =
      "it is larger than 1 MiB, too large to be Kavo's local API settings";
  if (st.st_size > static_cast<off_t>(kMaxSettingsBytes)) return fail(too_large);
  std::string content;
  content.reserve(static_cast<std::size_t>(st.st_size));
  // A file that grew past the cap since fstat is refused all the same.
  for (;;) {
    char buffer[8192];
    ssize_t n = platform::read_some(fd.get(), buffer, sizeof buffer);
    if (n < 0) return fail(platform::system_error_text(errno));
    if (n == 0) break;
    if (content.size() + static_cast<std::size_t>(n) > kMaxSettingsBytes) return fail(too_large);
    content.append(buffer, static_cast<std::size_t>(n));
  }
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
  json::Reader r(text);
  auto c = r.peek_after_space();
  if (!c) return r.fault_at_next("EOF while parsing a value");
  if (*c != '{' && *c != '[') return invalid_type(r, "struct LocalApi");
  r.take();
  auto api = *c == '{' ? read_object(r) : read_array(r);
  if (!api) return api;
  if (auto end = r.expect_end(); !end) return end.failure();
  return api;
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
  const std::string shown = text::decode_lossy(path);
  Result<std::string> content = read_settings_file(path);
  if (!content) {
    if (content.message().empty()) {
      return fail("Kavo's local API settings were not found at " + shown + ". " +
                  std::string(kSwitchItOn));
    }
    return fail("Could not read " + shown + ": " + content.message());
  }
  if (!text::is_valid_utf8(*content)) {
    return fail("Could not read " + shown + ": stream did not contain valid UTF-8");
  }
  std::string_view rest = *content;
  while (rest.substr(0, 3) == "\xEF\xBB\xBF") rest.remove_prefix(3);
  auto api = parse_local_api(rest);
  if (!api) {
    return fail(shown + " could not be used (it is not valid: " + api.message() + "). " +
                std::string(kSwitchItOn));
  }
  if (api->port == 0 || text::is_blank(api->token)) {
    return fail(shown + " could not be used (it has no port or access token yet). " +
                std::string(kSwitchItOn));
  }
  // The token goes into a request header as it stands; a line break in it would end the header
  // and let the file write headers, or a whole second request, of its own.
  if (has_control_character(api->token)) {
    return fail(shown + " could not be used (its access token contains a control character). " +
                std::string(kSwitchItOn));
  }
  return api;
}

}  // namespace kavo
