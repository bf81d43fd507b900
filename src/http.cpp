#include "http.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <limits>
#include <memory>
#include <utility>

#include "json_reader.h"
#include "platform.h"
#include "settings.h"
#include "text.h"

namespace kavo {
namespace http {
namespace {

constexpr std::chrono::milliseconds kConnectTimeout{3000};
constexpr std::chrono::seconds kSendTimeout{3};
// Replies are read in steps of this size, into a buffer on the heap that is made once the reply
// has begun to come: a call waiting for the app holds no buffer, and keeps no stack pages but
// those its thread has touched (1,000 waiting calls: 11.7 MiB; with the buffer on the stack,
// 15.6 MiB).
constexpr std::size_t kReadBufferSize = std::size_t{8} * 1024;

std::string last_error() { return platform::system_error_text(errno); }

// A failure before any connection was made; every other failure of the exchange is kOther.
Failure connect_error(std::string message) {
  return fail(FailureKind::kConnect, std::move(message));
}

bool set_non_blocking(int fd, bool on) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return false;
  flags = on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
  return ::fcntl(fd, F_SETFL, flags) == 0;
}

// Waits for a non-blocking connect to finish, at most kConnectTimeout in all.
Status await_connect(int fd) {
  auto deadline = std::chrono::steady_clock::now() + kConnectTimeout;
  for (;;) {
    auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return connect_error("connection timed out");
    pollfd p{fd, POLLOUT, 0};
    int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0) {
      if (errno == EINTR) continue;
      return connect_error(last_error());
    }
    if (ready == 0) return connect_error("connection timed out");
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) {
      return connect_error(last_error());
    }
    if (error != 0) return connect_error(platform::system_error_text(error));
    return ok_status();
  }
}

Status connect_loopback(int fd, std::uint16_t port) {
  if (!set_non_blocking(fd, true)) return connect_error(last_error());
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    // An interrupted connect goes on in the background, just like one in progress.
    if (errno != EINPROGRESS && errno != EINTR) return connect_error(last_error());
    if (Status connected = await_connect(fd); !connected) return connected;
  }
  if (!set_non_blocking(fd, false)) return connect_error(last_error());
  return ok_status();
}

timeval to_timeval(std::chrono::nanoseconds duration) {
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(duration);
  auto micros = std::chrono::duration_cast<std::chrono::microseconds>(duration - seconds);
  timeval tv{};
  tv.tv_sec = static_cast<decltype(tv.tv_sec)>(seconds.count());
  tv.tv_usec = static_cast<decltype(tv.tv_usec)>(micros.count());
  // A positive duration below a microsecond must not turn into "no time-out".
  if (tv.tv_sec == 0 && tv.tv_usec == 0) tv.tv_usec = 1;
  return tv;
}

Status set_timeout(int fd, int option, std::chrono::nanoseconds duration) {
  timeval tv = to_timeval(duration);
  if (::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv) != 0) {
    return fail(last_error());
  }
  return ok_status();
}

// Writes the head and the body as one stream of bytes, in one segment where they fit: two
// writes could leave the body waiting for the acknowledgement of the head.
Status send_request(int fd, std::string_view head, std::string_view body) {
  while (!head.empty() || !body.empty()) {
    iovec parts[2] = {{const_cast<char*>(head.data()), head.size()},
                      {const_cast<char*>(body.data()), body.size()}};
    msghdr message{};
    message.msg_iov = parts;
    message.msg_iovlen = 2;
    ssize_t n = ::sendmsg(fd, &message, platform::socket_send_flags());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(last_error());
    }
    if (n == 0) return fail("failed to write whole buffer");
    const auto sent = static_cast<std::size_t>(n);
    const std::size_t of_head = std::min(sent, head.size());
    head.remove_prefix(of_head);
    body.remove_prefix(sent - of_head);
  }
  return ok_status();
}

// The request line and the headers, up to and with the blank line.
std::string request_head(std::uint16_t port, std::string_view token, std::string_view method,
                         std::string_view path, RequestBody body) {
  char digits[24];
  const auto decimal = [&digits](auto n) {
    return std::string_view(digits, std::to_chars(digits, digits + sizeof digits, n).ptr);
  };
  std::string out;
  // The fixed text and the numbers take under 200 bytes: one allocation for the whole head.
  out.reserve(200 + method.size() + path.size() + token.size());
  out += method;
  out += ' ';
  out += path;
  out += " HTTP/1.1\r\nHost: 127.0.0.1:";
  out += decimal(port);
  out += "\r\nAuthorization: Bearer ";
  out += token;
  out += "\r\nAccept: application/json\r\nConnection: close\r\n";
  if (body) {
    out += "Content-Type: application/json; charset=utf-8\r\nContent-Length: ";
    out += decimal(body->size());
    out += "\r\n\r\n";
  } else {
    out += "Content-Length: 0\r\n\r\n";
  }
  return out;
}

// The moment timeout from now by the monotonic clock, or the clock's last moment when that lies
// past it: a time-out too long for the clock then waits as long as the clock can count, rather
// than overflowing into a moment already gone.
std::chrono::steady_clock::time_point deadline_after(std::chrono::nanoseconds timeout) {
  const auto now = std::chrono::steady_clock::now();
  if (timeout >= std::chrono::steady_clock::time_point::max() - now) {
    return std::chrono::steady_clock::time_point::max();
  }
  return now + timeout;
}

// Waits until fd has bytes to read or deadline passes, by the monotonic clock. A wait that
// timed out fails with the text the system gives a receive that timed out.
Status await_readable(int fd, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return fail(platform::system_error_text(EAGAIN));
    // poll takes an int of milliseconds; a longer wait goes round the loop.
    const auto slice =
        std::min<std::chrono::milliseconds::rep>(left.count(), std::numeric_limits<int>::max());
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(slice));
    if (ready > 0) return ok_status();
    if (ready < 0 && errno != EINTR) return fail(last_error());
  }
}

// Reads the socket, each read waiting at most the read time-out by the monotonic clock. The
// socket's own receive time-out is not used: the kernel keeps a long one on a coarse timer and
// ends it seconds late (a 615 s wait ended at 625 s), past what kavo tells the host and the
// person the wait can take.
class SocketSource : public ByteSource {
 public:
  SocketSource(int fd, std::chrono::nanoseconds read_timeout)
      : fd_(fd), read_timeout_(read_timeout) {}
  Result<std::size_t> read(char* buffer, std::size_t size) override {
    const auto deadline = deadline_after(read_timeout_);
    for (;;) {
      if (Status readable = await_readable(fd_, deadline); !readable) return readable.failure();
      ssize_t n = ::recv(fd_, buffer, size, 0);
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) return fail(last_error());
    }
  }

 private:
  int fd_;
  std::chrono::nanoseconds read_timeout_;
};

// Buffers the source in 8 KiB steps and lets through at most kMaxReplyBytes; past that it reads
// as the end of the stream. Lines and bodies grow only as bytes arrive, so no length the peer
// announces is ever allocated up front.
class ReplyReader {
 public:
  // cppcheck-suppress uninitMemberVar ; buffer_ is filled by a read before any byte is used
  explicit ReplyReader(ByteSource& source) : source_(source) {}

  // Appends one line (through the line feed, or to the end of the stream) to line, which must
  // then be valid UTF-8. Reading nothing means the end of the stream.
  Status read_line(std::string& line) {
    for (;;) {
      auto filled = fill();
      if (!filled) return filled.failure();
      if (*filled == 0) break;
      std::string_view available(buffer_.get() + pos_, end_ - pos_);
      std::size_t newline = available.find('\n');
      std::size_t take = newline == std::string_view::npos ? available.size() : newline + 1;
      line.append(available.substr(0, take));
      pos_ += take;
      if (newline != std::string_view::npos) break;
    }
    if (!text::is_valid_utf8(line)) return fail("stream did not contain valid UTF-8");
    return ok_status();
  }

  // The next line as read_line reads it. One that lies whole in the buffer is given in place,
  // valid until the next read; any other is gathered in spill.
  Result<std::string_view> next_line(std::string& spill) {
    auto filled = fill();
    if (!filled) return filled.failure();
    if (*filled == 0) return std::string_view();  // the end of the stream
    std::string_view available(buffer_.get() + pos_, end_ - pos_);
    std::size_t newline = available.find('\n');
    if (newline == std::string_view::npos) {
      spill.clear();
      if (Status status = read_line(spill); !status) return status.failure();
      return std::string_view(spill);
    }
    std::string_view line = available.substr(0, newline + 1);
    pos_ += newline + 1;
    if (!text::is_valid_utf8(line)) return fail("stream did not contain valid UTF-8");
    return line;
  }

  // Appends exactly count bytes to out.
  Status read_exact(std::size_t count, std::string& out) {
    while (count > 0) {
      auto filled = fill();
      if (!filled) return filled.failure();
      if (*filled == 0) return fail("failed to fill whole buffer");
      std::size_t take = std::min(count, *filled);
      out.append(buffer_.get() + pos_, take);
      pos_ += take;
      count -= take;
    }
    return ok_status();
  }

  Status read_to_end(std::string& out) {
    for (;;) {
      auto filled = fill();
      if (!filled) return filled.failure();
      if (*filled == 0) return ok_status();
      out.append(buffer_.get() + pos_, *filled);
      pos_ = end_;
    }
  }

 private:
  // The number of buffered bytes, reading more when none are left; 0 at the end of the stream.
  Result<std::size_t> fill() {
    if (pos_ == end_) {
      pos_ = end_ = 0;
      std::size_t want = std::min(kReadBufferSize, allowance_);
      if (want == 0) return std::size_t{0};
      auto got = source_.read(buffer_.get(), want);
      if (!got) return got;
      // A source that claims more than it was asked for is held to the request.
      end_ = std::min(*got, want);
      allowance_ -= end_;
    }
    return end_ - pos_;
  }

  ByteSource& source_;
  std::unique_ptr<char[]> buffer_ = std::make_unique<char[]>(kReadBufferSize);
  std::size_t pos_ = 0;
  std::size_t end_ = 0;
  std::size_t allowance_ = kMaxReplyBytes;
};

// The second white-space separated word of a valid UTF-8 line, if there is one.
std::optional<std::string_view> second_word(std::string_view line) {
  std::size_t i = 0;
  int word = 0;
  while (i < line.size()) {
    std::size_t start = i;
    char32_t c = text::next_scalar(line, i);
    if (text::is_white_space(c)) continue;
    std::size_t end = i;
    while (end < line.size()) {
      std::size_t next = end;
      if (text::is_white_space(text::next_scalar(line, next))) break;
      end = next;
    }
    if (++word == 2) return line.substr(start, end - start);
    i = end;
  }
  return std::nullopt;
}

struct Framing {
  bool chunked = false;
  std::optional<std::size_t> content_length;
};

Status read_headers(ReplyReader& reader, Framing& framing) {
  std::string spill;
  for (;;) {
    auto raw = reader.next_line(spill);
    if (!raw) return raw.failure();
    std::string_view line = text::trim_end(*raw);
    if (line.empty()) return ok_status();
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view name = line.substr(0, colon);
    std::string_view value = text::trim(line.substr(colon + 1));
    if (text::equals_ignoring_ascii_case(name, "transfer-encoding")) {
      if (text::ascii_lower(value).find("chunked") != std::string::npos) framing.chunked = true;
    } else if (text::equals_ignoring_ascii_case(name, "content-length")) {
      framing.content_length = text::parse_unsigned<std::size_t>(value, 10);
    }
  }
}

Status read_chunked_body(ReplyReader& reader, std::string& body) {
  for (;;) {
    std::string raw;
    if (auto status = reader.read_line(raw); !status) return status;
    std::string_view line = text::trim(raw);
    std::optional<std::size_t> size =
        text::parse_unsigned<std::size_t>(line.substr(0, line.find(';')), 16);
    if (!size) return fail("bad chunk size " + std::string(line));
    if (*size == 0) return ok_status();
    if (auto status = reader.read_exact(*size, body); !status) return status;
    std::string chunk_end;
    if (auto status = reader.read_line(chunk_end); !status) return status;
  }
}

std::string_view permission_hint(Permission permission) {
  switch (permission) {
    case Permission::None:
      return "";
    case Permission::Changes:
      return " Turn on \"Allow changes to todos, notes and agent status\" in Kavo > Settings > "
             "Local API.";
    case Permission::Messages:
      return " Turn on \"Allow messages\" in Kavo > Settings > Local API.";
    case Permission::ClipboardHistory:
      return " Turn on \"Allow the local API to read history\" in Kavo > Settings > Clipboard.";
    case Permission::LiveActivities:
      return " Turn on \"Allow live activities\" in Kavo > Settings > Local API.";
  }
  return "";
}

std::string status_message(std::uint16_t status, const std::string& detail, Permission permission) {
  switch (status) {
    case 400:
      return "Kavo did not accept the request: " + detail;
    case 401:
      return "Kavo rejected the access token in local-api.json. If the token was just "
             "regenerated, try again; otherwise switch the local API off and on in Kavo > "
             "Settings > Local API.";
    case 403:
      return "Kavo refused: " + detail + std::string(permission_hint(permission));
    case 404:
      return "Kavo could not find it: " + detail;
    case 409:
      return "Kavo refused: " + detail;
    case 429:
      return "Kavo is limiting requests: " + detail + " Wait a minute and try again.";
    case 503:
      return "Kavo can't do this right now: " + detail +
             " Switch the feature on in Kavo > Settings > Plugins.";
    case 504:
      return "Kavo did not answer in time: " + detail;
    default:
      return "Kavo answered HTTP " + std::to_string(status) + ": " + detail;
  }
}

// The members of the app's answer that kavo looks at; absent ones are null.
struct Envelope {
  json::Value ok;
  json::Value data;
  json::Value error;
};

// Reads a body as JSON, refusing exactly what json::parse refuses, but builds only the members
// kept in an Envelope; the others are only checked. A body that is not one JSON value counts as
// a null answer, and so does any value but an object.
Envelope read_envelope(std::string_view body) {
  Envelope answer;
  Status read = json::read_text(body, [&](json::Cursor& value) -> Status {
    Result<json::Cursor::Kind> kind = value.kind();
    if (!kind) return kind.failure();
    if (*kind != json::Cursor::Kind::kObject) return value.skip();  // no members: all null
    return value.members([&](std::string_view key, json::Cursor& member) -> Status {
      json::Value* kept = key == "ok"      ? &answer.ok
                          : key == "data"  ? &answer.data
                          : key == "error" ? &answer.error
                                           : nullptr;
      if (kept == nullptr) return member.check();
      Result<json::Value> read_member = member.read();
      if (!read_member) return read_member.failure();
      // A later duplicate replaces the earlier member, as in any parsed object.
      *kept = std::move(read_member).value();
      return ok_status();
    });
  });
  if (!read) return Envelope{};
  return answer;
}

}  // namespace

Result<Reply> read_reply(ByteSource& source) {
  ReplyReader reader(source);

  std::string spill;
  auto status_line = reader.next_line(spill);
  if (!status_line) return status_line.failure();
  std::optional<std::uint16_t> code;
  if (auto word = second_word(*status_line)) {
    code = text::parse_unsigned<std::uint16_t>(*word, 10);
  }
  if (!code) return fail("unexpected reply " + std::string(text::trim(*status_line)));

  Framing framing;
  if (auto status = read_headers(reader, framing); !status) return status.failure();

  std::string body;
  // Room for the announced length, up to one read buffer: it grows only as bytes arrive.
  if (framing.content_length) body.reserve(std::min(*framing.content_length, kReadBufferSize));
  Status read_body = framing.chunked          ? read_chunked_body(reader, body)
                     : framing.content_length ? reader.read_exact(*framing.content_length, body)
                                              : reader.read_to_end(body);
  if (!read_body) return read_body.failure();
  // Valid UTF-8 comes out of decode_lossy unchanged, so only a body with faults is copied.
  if (!text::is_valid_utf8(body)) body = text::decode_lossy(body);
  return Reply{*code, std::move(body)};
}

Result<Reply> exchange(std::uint16_t port, std::string_view token, std::string_view method,
                       std::string_view path, RequestBody body,
                       std::chrono::nanoseconds read_timeout) {
  // Every path out of the exchange closes the connection.
  platform::UniqueFd socket(::socket(AF_INET, SOCK_STREAM, 0));
  if (!socket.valid()) return connect_error(last_error());
  if (::fcntl(socket.get(), F_SETFD, FD_CLOEXEC) != 0) return connect_error(last_error());
  if (Status s = connect_loopback(socket.get(), port); !s) return s.failure();

  if (read_timeout <= std::chrono::nanoseconds::zero()) {
    return fail("cannot set a 0 duration timeout");
  }
  if (Status s = set_timeout(socket.get(), SO_SNDTIMEO, kSendTimeout); !s) return s.failure();
  // A peer that goes away while the request is written must give an error value, not SIGPIPE.
  if (!platform::suppress_sigpipe(socket.get())) return fail(last_error());

  // The head goes once it is sent: the reply may take minutes to come (an ask_user call).
  if (Status s = send_request(socket.get(), request_head(port, token, method, path, body),
                              body.value_or(std::string_view()));
      !s) {
    return s.failure();
  }
  // The app may hold the request open for minutes (a question waits for the person): the wait
  // for its first byte is spent here, in a shallow frame, not in the reader's deeper ones, which
  // would touch a page more of each waiting thread's stack (1,000 waiting calls: 11.7 MiB here,
  // 13.7 MiB there).
  if (Status s = await_readable(socket.get(), deadline_after(read_timeout)); !s) {
    return s.failure();
  }
  SocketSource source(socket.get(), read_timeout);
  return read_reply(source);
}

ApiOutcome interpret_reply(const Reply& reply, Permission permission) {
  // White space around the body's value is any Unicode white space, as everywhere else in kavo;
  // the JSON grammar itself knows only four ASCII bytes. The body was decoded as UTF-8, so it can
  // be trimmed.
  Envelope answer = read_envelope(text::trim(reply.body));
  const json::Value& ok = answer.ok;
  if (reply.status >= 200 && reply.status <= 299 && ok.is_bool() && ok.as_bool()) {
    // Moved, not copied: a large reply's data is held once.
    return std::move(answer.data);
  }
  std::string detail =
      answer.error.is_string() ? answer.error.as_string() : "HTTP " + std::to_string(reply.status);
  return fail(status_message(reply.status, detail, permission));
}

std::string exchange_failure_message(const Failure& error, std::uint16_t port, bool enabled) {
  if (error.kind != FailureKind::kConnect) {
    return "Kavo did not answer properly (" + error.message + ").";
  }
  if (!enabled) {
    return "Kavo's local API is switched off. Turn it on in Kavo > Settings > Local API, then "
           "try again.";
  }
  return "Could not reach Kavo at 127.0.0.1:" + std::to_string(port) + " (" + error.message +
         "). Is Kavo running?";
}

}  // namespace http

ApiOutcome call_api(const std::string& settings_path, std::string_view method,
                    std::string_view path, RequestBody body, Permission permission,
                    std::chrono::seconds read_timeout) {
  Result<LocalApi> settings = load_settings(settings_path);
  if (!settings) return settings.failure();
  // Seconds past what nanoseconds hold (292 years) would overflow on the way: they are as good as
  // for ever, and so is the longest wait the exchange can count.
  constexpr auto kLongest =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::nanoseconds::max());
  const std::chrono::nanoseconds each_read =
      read_timeout >= kLongest ? std::chrono::nanoseconds::max() : read_timeout;
  Result<http::Reply> reply =
      http::exchange(settings->port, settings->token, method, path, body, each_read);
  if (!reply) {
    return fail(http::exchange_failure_message(reply.failure(), settings->port, settings->enabled));
  }
  return http::interpret_reply(*reply, permission);
}

}  // namespace kavo
