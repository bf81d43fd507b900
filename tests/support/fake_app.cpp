#include "fake_app.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <list>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "json_value.h"
#include "json_writer.h"
#include "platform.h"
#include "text.h"

namespace kavo::testing {
namespace {

// Owns one descriptor; closes it when dropped.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// Request heads and bodies beyond these sizes are refused rather than buffered.
constexpr std::size_t kMaxHead = 64 * 1024;
constexpr std::size_t kMaxBody = 64 * 1024 * 1024;

[[noreturn]] void fail_setup(const char* what) {
  throw std::runtime_error(std::string(what) + ": " + std::strerror(errno));
}

void set_close_on_exec(int fd) { ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC); }

void set_blocking(int fd, bool blocking) {
  int flags = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK));
}

// Reads some bytes into out; false at the end of the stream or on an error.
bool receive_some(int fd, std::string& out) {
  char chunk[8192];
  for (;;) {
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    out.append(chunk, static_cast<std::size_t>(n));
    return true;
  }
}

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// A plain decimal Content-Length; anything else counts as no body.
std::size_t parse_length(std::string_view s) {
  if (s.empty() || s.size() > 18) return 0;
  std::size_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return 0;
    n = n * 10 + static_cast<std::size_t>(c - '0');
  }
  return n;
}

void reset_on_close(int fd) {
  linger l{};
  l.l_onoff = 1;
  l.l_linger = 0;
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
}

}  // namespace

bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), platform::socket_send_flags());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::optional<HttpRequest> read_request(int fd, bool head_only) {
  std::string buffer;
  std::size_t head_end;
  while ((head_end = buffer.find("\r\n\r\n")) == std::string::npos) {
    if (buffer.size() > kMaxHead || !receive_some(fd, buffer)) return std::nullopt;
  }

  HttpRequest request;
  std::string_view head(buffer.data(), head_end);
  std::size_t line_end = head.find("\r\n");
  std::string_view request_line = head.substr(0, line_end);
  std::size_t first_space = request_line.find(' ');
  if (first_space == std::string_view::npos) return std::nullopt;
  request.method = std::string(request_line.substr(0, first_space));
  std::string_view rest = request_line.substr(first_space + 1);
  request.target = std::string(rest.substr(0, rest.find(' ')));

  while (line_end != std::string_view::npos) {
    std::size_t start = line_end + 2;
    line_end = head.find("\r\n", start);
    std::string_view line = head.substr(
        start, line_end == std::string_view::npos ? std::string_view::npos : line_end - start);
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    request.headers[text::ascii_lower(line.substr(0, colon))] =
        std::string(trim_blanks(line.substr(colon + 1)));
  }

  if (head_only) {
    request.raw = buffer.substr(0, head_end + 4);
    return request;
  }
  std::size_t length = 0;
  if (auto it = request.headers.find("content-length"); it != request.headers.end()) {
    length = parse_length(it->second);
  }
  if (length > kMaxBody) return std::nullopt;
  std::string body = buffer.substr(head_end + 4);
  while (body.size() < length) {
    if (!receive_some(fd, body)) return std::nullopt;
  }
  body.resize(length);
  request.raw = buffer.substr(0, head_end + 4) + body;
  request.body = std::move(body);
  return request;
}

struct LoopbackServer::State {
  struct Worker {
    pthread_t thread{};
    State* state = nullptr;
    int fd = -1;  // -1 once the handler has returned and the descriptor is closed
    bool done = false;
  };

  Handler handler;
  Fd listener;
  Fd wake_read;  // readable once the destructor asks the accept loop to stop
  Fd wake_write;
  std::uint16_t port = 0;
  std::thread acceptor;
  std::mutex mu;  // guards workers (their fd and done members) and the list itself
  std::list<Worker> workers;

  void accept_loop();
  void serve(Worker* worker);
};

void LoopbackServer::State::accept_loop() {
  for (;;) {
    pollfd fds[2] = {{listener.get(), POLLIN, 0}, {wake_read.get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    if ((fds[0].revents & POLLIN) == 0) continue;
    int fd = ::accept(listener.get(), nullptr, nullptr);
    if (fd < 0) continue;  // interrupted, or the peer gave up before the accept
    set_close_on_exec(fd);
    set_blocking(fd, true);  // BSD sockets inherit the listener's non-blocking mode
    // The peer may be gone by the time a reply is written; that must never raise SIGPIPE here.
    static_cast<void>(platform::suppress_sigpipe(fd));

    std::lock_guard lock(mu);
    for (auto it = workers.begin(); it != workers.end();) {
      if (it->done) {
        pthread_join(it->thread, nullptr);
        it = workers.erase(it);
      } else {
        ++it;
      }
    }
    Worker& worker = workers.emplace_back();
    worker.fd = fd;
    worker.state = this;
    // Small stacks, as kavo's own tool calls have: a burst of a thousand connections then costs
    // the stand-in less CPU, which would otherwise be counted against the client in benchmarks.
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, std::size_t{512} * 1024);
    int created = pthread_create(
        &worker.thread, &attr,
        [](void* w) -> void* {
          auto* self = static_cast<Worker*>(w);
          self->state->serve(self);
          return nullptr;
        },
        &worker);
    pthread_attr_destroy(&attr);
    if (created != 0) {
      ::close(fd);
      workers.pop_back();
    }
  }
}

void LoopbackServer::State::serve(Worker* worker) {
  // Only this thread closes the descriptor, and only under the lock, so the destructor's
  // shutdown can never reach a number that has been reused.
  int fd;
  {
    std::lock_guard lock(mu);
    fd = worker->fd;
  }
  handler(fd);
  std::lock_guard lock(mu);
  ::close(worker->fd);
  worker->fd = -1;
  worker->done = true;
}

LoopbackServer::LoopbackServer(Handler handler, std::uint16_t port)
    : state_(std::make_unique<State>()) {
  state_->handler = std::move(handler);
  state_->listener = Fd(::socket(AF_INET, SOCK_STREAM, 0));
  if (state_->listener.get() < 0) fail_setup("socket");
  int listener = state_->listener.get();
  set_close_on_exec(listener);
  int on = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    fail_setup("bind");
  }
  if (::listen(listener, SOMAXCONN) != 0) fail_setup("listen");
  socklen_t length = sizeof address;
  if (::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    fail_setup("getsockname");
  }
  state_->port = ntohs(address.sin_port);
  set_blocking(listener, false);

  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) fail_setup("pipe");
  state_->wake_read = Fd(pipe_fds[0]);
  state_->wake_write = Fd(pipe_fds[1]);
  set_close_on_exec(pipe_fds[0]);
  set_close_on_exec(pipe_fds[1]);

  state_->acceptor = std::thread(&State::accept_loop, state_.get());
}

LoopbackServer::~LoopbackServer() {
  char byte = 'x';
  while (::write(state_->wake_write.get(), &byte, 1) < 0 && errno == EINTR) {
  }
  state_->acceptor.join();
  {
    // Handlers blocked on their connection see the end of the stream and return.
    std::lock_guard lock(state_->mu);
    for (auto& worker : state_->workers) {
      if (worker.fd >= 0) ::shutdown(worker.fd, SHUT_RDWR);
    }
  }
  // No thread adds to the list any more, so it can be walked without the lock.
  for (auto& worker : state_->workers) pthread_join(worker.thread, nullptr);
}

std::uint16_t LoopbackServer::port() const { return state_->port; }

std::string write_settings_file(const std::filesystem::path& dir, std::uint16_t port,
                                const std::string& token, bool enabled) {
  json::Object record;
  record["enabled"] = json::Value(enabled);
  record["port"] = json::Value(static_cast<std::uint64_t>(port));
  record["token"] = json::Value(token);
  std::filesystem::path path = dir / "local-api.json";
  // The folder is made when missing, as a user trying the stand-in expects of "--dir".
  std::error_code made;
  std::filesystem::create_directories(dir, made);
  if (made) throw std::runtime_error("cannot make " + dir.string() + ": " + made.message());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << json::write_compact(json::Value(std::move(record)));
  if (!out.flush()) {
    throw std::runtime_error("cannot write " + path.string() + ": " + std::strerror(errno));
  }
  return path.string();
}

ScriptedReply http_reply(int status, const std::string& body, std::chrono::milliseconds delay) {
  ScriptedReply reply;
  reply.bytes =
      "HTTP/1.1 " + std::to_string(status) +
      " X\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
      "\r\nConnection: close\r\n\r\n" + body;
  reply.delay = delay;
  return reply;
}

ScriptedApp::ScriptedApp() {
  server_ = std::make_unique<LoopbackServer>([this](int fd) { handle(fd); });
  port_ = server_->port();
}

ScriptedApp::~ScriptedApp() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  stop_cv_.notify_all();
  server_.reset();
}

void ScriptedApp::push(ScriptedReply reply) {
  std::lock_guard lock(mu_);
  replies_.push_back(std::move(reply));
}

std::vector<std::string> ScriptedApp::requests() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> raw;
  for (const auto& request : requests_) raw.push_back(request.raw);
  return raw;
}

std::string ScriptedApp::body(std::size_t i) const {
  std::lock_guard lock(mu_);
  return requests_.at(i).body;
}

std::string ScriptedApp::write_settings(const std::filesystem::path& dir, const std::string& token,
                                        bool enabled) const {
  return write_settings_file(dir, port_, token, enabled);
}

void ScriptedApp::handle(int fd) {
  ScriptedReply reply;
  {
    std::lock_guard lock(mu_);
    if (replies_.empty()) {
      reply = http_reply(200, R"({"ok":true,"data":null})");
    } else {
      reply = std::move(replies_.front());
      replies_.pop_front();
    }
  }
  if (!reply.close_without_reading) {
    // A client that went away early leaves nothing to record; the reply is still attempted.
    if (auto request = read_request(fd, reply.head_only)) {
      std::lock_guard lock(mu_);
      requests_.push_back(std::move(*request));
    }
    if (reply.delay.count() > 0) {
      std::unique_lock lock(mu_);
      if (stop_cv_.wait_for(lock, reply.delay, [this] { return stopping_; })) return;
    }
  }
  if (reply.reset) {
    reset_on_close(fd);
    return;
  }
  if (!reply.close_without_reading) send_all(fd, reply.bytes);
}

}  // namespace kavo::testing
