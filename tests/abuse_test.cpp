// kavo under abuse, end to end through the binary: hostile apps, hostile input to kavo mcp,
// hundreds of tool calls at once, and the access token kept out of every text kavo writes.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "fake_app.h"
#include "http.h"
#include "json_reader.h"
#include "json_value.h"
#include "json_writer.h"
#include "platform.h"
#include "run_kavo.h"
#include "standin.h"
#include "text.h"

namespace kavo::testing {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Compares output lines with the expected ones, naming only the first difference: the lines
// here can be megabytes long and number thousands.
void expect_lines(const std::string& out, const std::vector<std::string>& expected) {
  std::vector<std::string> lines = lines_of(out);
  EXPECT_EQ(lines.size(), expected.size());
  for (std::size_t i = 0; i < std::min(lines.size(), expected.size()); ++i) {
    if (lines[i] != expected[i]) {
      ADD_FAILURE() << "line " << i << " is " << lines[i].substr(0, 200) << "\nexpected "
                    << expected[i].substr(0, 200);
      return;
    }
  }
}

std::string quoted(const std::string& s) { return json::write_compact(json::Value(s)); }

std::string ping(const std::string& id) {
  return R"({"jsonrpc":"2.0","id":)" + id + R"(,"method":"ping"})";
}
std::string pong(const std::string& id) {
  return R"({"id":)" + id + R"(,"jsonrpc":"2.0","result":{}})";
}
std::string error_line(int code, const std::string& message, const std::string& id) {
  return R"({"error":{"code":)" + std::to_string(code) + R"(,"message":)" + quoted(message) +
         R"(},"id":)" + id + R"(,"jsonrpc":"2.0"})";
}
const std::string kParseError = error_line(-32700, "Parse error", "null");

std::string tool_call(const std::string& id, const std::string& name, const std::string& args) {
  return R"({"jsonrpc":"2.0","id":)" + id + R"(,"method":"tools/call","params":{"name":)" +
         quoted(name) + R"(,"arguments":)" + args + "}}";
}
std::string tool_text(const std::string& id, const std::string& text, bool is_error) {
  return R"({"id":)" + id + R"(,"jsonrpc":"2.0","result":{"content":[{"text":)" + quoted(text) +
         R"(,"type":"text"}])" + (is_error ? R"(,"isError":true)" : "") + "}}";
}

std::string improper(const std::string& detail) {
  return "Kavo did not answer properly (" + detail + ").";
}
// A peer that resets the connection while kavo writes is reported as either of these.
std::vector<std::string> reset_messages() {
  return {improper(platform::system_error_text(ECONNRESET)),
          improper(platform::system_error_text(EPIPE))};
}

bool one_of(const std::vector<std::string>& choices, const std::string& s) {
  return std::find(choices.begin(), choices.end(), s) != choices.end();
}

// The messages with the app's port in place of "{port}".
std::vector<std::string> with_port(std::vector<std::string> messages, std::uint16_t port) {
  for (std::string& m : messages) {
    if (std::size_t at = m.find("{port}"); at != std::string::npos) {
      m.replace(at, 6, std::to_string(port));
    }
  }
  return messages;
}

std::string random_bytes(std::mt19937& rng, std::size_t n) {
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng() & 0xFF);
  return s;
}

// A hostile app offers at most this much on one connection: far past the 4 MiB reply cap, yet a
// bound on the test's own traffic should kavo read on and on.
constexpr std::size_t kStreamLimit = std::size_t{1} << 30;

// An app that answers with a head and then the same piece over and over, until kavo stops reading
// or kStreamLimit bytes have gone out.
class StreamingApp {
 public:
  StreamingApp(std::string head, std::string piece)
      : head_(std::move(head)), piece_(std::move(piece)), server_([this](int fd) { serve(fd); }) {}
  std::uint16_t port() const { return server_.port(); }
  std::size_t sent() const { return sent_.load(); }

 private:
  void serve(int fd) {
    if (!read_request(fd) || !send_all(fd, head_)) return;
    sent_ += head_.size();
    for (std::size_t total = head_.size(); total < kStreamLimit; total += piece_.size()) {
      if (!send_all(fd, piece_)) return;
      sent_ += piece_.size();
    }
  }

  const std::string head_;
  const std::string piece_;
  std::atomic<std::size_t> sent_{0};
  LoopbackServer server_;  // last: its threads use the members above
};

// One way for an app to misbehave, and what kavo may say about it.
struct HostileCase {
  std::string name;
  std::optional<ScriptedReply> reply;  // a fixed reply; without one, the stream below
  std::string head;
  std::string piece;
  std::vector<std::string> messages;  // any one of them is right
};

std::vector<HostileCase> hostile_cases() {
  std::mt19937 rng(20240611);
  const std::string filler(64 * 1024, 'a');
  const std::string no_answer = "Kavo answered HTTP 200: HTTP 200";
  const std::string cut_short = improper("failed to fill whole buffer");
  ScriptedReply close_at_once;
  close_at_once.close_without_reading = true;
  ScriptedReply reset_at_once = close_at_once;
  reset_at_once.reset = true;
  std::vector<std::string> gone = reset_messages();
  gone.push_back(improper("unexpected reply "));
  std::vector<std::string> with_connect_reset = gone;
  with_connect_reset.push_back("Could not reach Kavo at 127.0.0.1:{port} (" +
                               platform::system_error_text(ECONNRESET) + "). Is Kavo running?");

  return {
      {"a length past the cap",
       std::nullopt,
       "HTTP/1.1 200 OK\r\nContent-Length: 1073741824\r\n\r\n",
       filler,
       {cut_short}},
      // The envelope's start, then a string that never ends: cut at the cap, it is no JSON.
      {"no length, past the cap",
       std::nullopt,
       "HTTP/1.1 200 OK\r\n\r\n{\"ok\":true,\"data\":\"",
       filler,
       {no_answer}},
      {"an endless chunked body",
       std::nullopt,
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n",
       "2000\r\n" + std::string(0x2000, 'a') + "\r\n",
       {cut_short}},
      {"megabytes of headers",
       std::nullopt,
       "HTTP/1.1 200 OK\r\nContent-Length: 11\r\n",
       "X-Filler: " + std::string(1014, 'a') + "\r\n",
       {cut_short}},
      {"a status line without an end", std::nullopt, "HTTP/1.1 200 ", filler, {no_answer}},
      {"a status line cut short",
       ScriptedReply{"HTTP/1.1 503 Service Unavailable"},
       "",
       "",
       {"Kavo can't do this right now: HTTP 503 Switch the feature on in Kavo > Settings > "
        "Plugins."}},
      // The leading byte makes the status line invalid UTF-8 whatever follows.
      {"random bytes",
       ScriptedReply{"\xFF" + random_bytes(rng, 1024 * 1024)},
       "",
       "",
       {improper("stream did not contain valid UTF-8")}},
      {"random bytes as the body",
       ScriptedReply{"HTTP/1.1 200 OK\r\nContent-Length: 65537\r\n\r\n\xFF" +
                     random_bytes(rng, 65536)},
       "",
       "",
       {no_answer}},
      {"accepts and closes at once", close_at_once, "", "", gone},
      // The reset can come before kavo has seen its connection made.
      {"accepts and resets at once", reset_at_once, "", "", with_connect_reset},
  };
}

// The app of one hostile case, answering one connection as the case says.
class HostileApp {
 public:
  explicit HostileApp(const HostileCase& c) {
    if (c.reply) {
      scripted_ = std::make_unique<ScriptedApp>();
      scripted_->push(*c.reply);
      port_ = scripted_->port();
    } else {
      streaming_ = std::make_unique<StreamingApp>(c.head, c.piece);
      port_ = streaming_->port();
    }
  }
  std::uint16_t port() const { return port_; }
  // The bytes a streaming app has sent so far, or nullopt for a fixed reply.
  std::optional<std::size_t> streamed() const {
    if (!streaming_) return std::nullopt;
    return streaming_->sent();
  }

 private:
  std::unique_ptr<ScriptedApp> scripted_;
  std::unique_ptr<StreamingApp> streaming_;
  std::uint16_t port_ = 0;
};

// An app that answers every request alike: with the bytes set last (at first, a notify that was
// shown), or, while they are empty, by closing at once. It records each request and whatever kavo
// sent on the connection after it, until kavo closed its end.
class SameAnswerApp {
 public:
  struct Seen {
    HttpRequest request;
    std::string after;  // bytes past the request's body
  };

  SameAnswerApp() : server_([this](int fd) { serve(fd); }) {}
  std::uint16_t port() const { return server_.port(); }
  void answer(std::string bytes) {
    std::lock_guard lock(mu_);
    bytes_ = std::move(bytes);
  }
  std::vector<Seen> seen() const {
    std::lock_guard lock(mu_);
    return seen_;
  }
  // What the app has recorded once it holds at least count requests, or after a minute. A
  // request is recorded only when kavo has closed its connection, which may be after kavo has
  // exited.
  std::vector<Seen> seen_at_least(std::size_t count) const {
    std::unique_lock lock(mu_);
    recorded_.wait_for(lock, std::chrono::minutes(1), [&] { return seen_.size() >= count; });
    return seen_;
  }

 private:
  void serve(int fd) {
    std::string bytes;
    {
      std::lock_guard lock(mu_);
      bytes = bytes_;
    }
    if (bytes.empty()) return;
    std::optional<HttpRequest> request = read_request(fd);
    if (!request) return;
    send_all(fd, bytes);
    // The reply ends here, also for one without a length; kavo closes its end once it has read
    // it, and nothing may come before that.
    ::shutdown(fd, SHUT_WR);
    Seen seen{std::move(*request), {}};
    char buffer[4096];
    ssize_t n;
    while (seen.after.size() < 1024 * 1024 && (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0) {
      seen.after.append(buffer, static_cast<std::size_t>(n));
    }
    {
      std::lock_guard lock(mu_);
      seen_.push_back(std::move(seen));
    }
    recorded_.notify_all();
  }

  mutable std::mutex mu_;  // guards bytes_ and seen_
  mutable std::condition_variable recorded_;
  std::string bytes_ = http_reply(200, R"({"ok":true,"data":{"shown":true}})").bytes;
  std::vector<Seen> seen_;
  LoopbackServer server_;  // last: its threads use the members above
};

class AbuseTest : public ::testing::Test {
 protected:
  RunOptions options(seconds timeout = seconds(60)) const {
    RunOptions o;
    o.env = {{"HOME", home_.path()}, {"PATH", "/usr/bin:/bin"}};
    o.cwd = home_.path();
    o.timeout = timeout;
    return o;
  }
  RunResult mcp(const std::string& input, const std::string& settings) const {
    RunOptions o = options();
    o.input = input;
    return run_kavo({"mcp", "--config", settings}, o);
  }

  TempDir home_;
  TempDir dir_;
};

// A hostile app ends kavo health in its message within the 20-second read time-out, with memory
// bounded by the 4 MiB cap rather than by what the app offers.
TEST_F(AbuseTest, HealthEndsInAMessageAgainstEveryHostileApp) {
  ScriptedApp honest;
  honest.push(http_reply(200, R"({"ok":true,"data":{"status":"ok"}})"));
  RunResult baseline =
      run_kavo({"health", "--config", honest.write_settings(dir_.path())}, options());
  ASSERT_EQ(baseline.status, 0) << baseline.err;

  for (const HostileCase& c : hostile_cases()) {
    SCOPED_TRACE(c.name);
    HostileApp app(c);
    std::string settings = write_settings_file(dir_.path(), app.port(), "t");
    // Killed, with status 137, if it is still running when the read time-out has passed.
    RunResult r = run_kavo({"health", "--config", settings}, options(seconds(20)));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    ASSERT_FALSE(r.err.empty());
    EXPECT_TRUE(one_of(with_port(c.messages, app.port()), r.err.substr(0, r.err.size() - 1)))
        << r.err;
    EXPECT_EQ(r.err.back(), '\n');
    if (std::optional<std::size_t> streamed = app.streamed()) {
      // The app did offer more than the cap, and kavo stopped reading long before the end.
      EXPECT_GT(*streamed, http::kMaxReplyBytes);
      EXPECT_LT(*streamed, kStreamLimit);
    }
    if (baseline.peak_rss_kib > 0) {
      EXPECT_LT(r.peak_rss_kib, baseline.peak_rss_kib + 128 * 1024)
          << "baseline " << baseline.peak_rss_kib << " KiB";
    }
  }
}

// One kavo mcp meets every hostile app in turn: each call ends in its message as a failed tool
// result, and a ping right after it is still answered.
TEST_F(AbuseTest, McpLivesOnThroughEveryHostileApp) {
  ScriptedApp honest;
  RunResult baseline =
      mcp(tool_call("0", "notify", R"({"title":"t"})") + "\n", honest.write_settings(dir_.path()));
  ASSERT_EQ(baseline.status, 0) << baseline.err;

  KavoSession session({"mcp", "--config", dir_.path() + "/local-api.json"}, options(seconds(120)));
  int id = 0;
  for (const HostileCase& c : hostile_cases()) {
    SCOPED_TRACE(c.name);
    HostileApp app(c);
    // The settings file is read afresh for every request, so each call finds this case's app.
    write_settings_file(dir_.path(), app.port(), "t");
    const std::string call_id = std::to_string(++id);
    ASSERT_TRUE(session.send(tool_call(call_id, "notify", R"({"title":"t"})") + "\n"));
    std::optional<std::string> answer = session.next_line();
    ASSERT_TRUE(answer.has_value());
    std::vector<std::string> expected;
    for (const std::string& message : with_port(c.messages, app.port())) {
      expected.push_back(tool_text(call_id, message, true));
    }
    EXPECT_TRUE(one_of(expected, *answer)) << *answer;

    const std::string ping_id = "\"after " + call_id + "\"";
    ASSERT_TRUE(session.send(ping(ping_id) + "\n"));
    EXPECT_EQ(session.next_line(), pong(ping_id));
  }
  RunResult end = session.finish();
  EXPECT_EQ(end.status, 0);
  EXPECT_EQ(end.out, "");
  EXPECT_EQ(end.err, "");
  // Far less than a single one of the streams that the apps offered.
  if (baseline.peak_rss_kib > 0) {
    EXPECT_LT(end.peak_rss_kib, baseline.peak_rss_kib + 256 * 1024)
        << "baseline " << baseline.peak_rss_kib << " KiB";
  }
}

// The app resets the connection while kavo is still writing a note line of 16 MiB: the call
// fails with the reset, and kavo mcp goes on to answer a ping and a call that works.
TEST_F(AbuseTest, McpLivesOnAfterAResetDuringALargeNote) {
  ScriptedApp app;
  ScriptedReply reset;
  reset.head_only = true;
  reset.reset = true;
  app.push(reset);
  KavoSession session({"mcp", "--config", app.write_settings(dir_.path())}, options(seconds(120)));
  const std::string note(16 * 1024 * 1024, 'n');
  ASSERT_TRUE(session.send(tool_call("1", "append_note", R"({"text":")" + note + "\"}") + "\n"));
  std::optional<std::string> answer = session.next_line();
  ASSERT_TRUE(answer.has_value());
  std::vector<std::string> expected;
  for (const std::string& message : reset_messages()) {
    expected.push_back(tool_text("1", message, true));
  }
  EXPECT_TRUE(one_of(expected, *answer)) << answer->substr(0, 300);

  ASSERT_TRUE(session.send(ping("2") + "\n"));
  EXPECT_EQ(session.next_line(), pong("2"));
  ASSERT_TRUE(session.send(tool_call("3", "append_note", R"({"text":"short"})") + "\n"));
  EXPECT_EQ(session.next_line(), tool_text("3", "Appended to today's note in Kavo.", false));
  RunResult end = session.finish();
  EXPECT_EQ(end.status, 0);
  EXPECT_EQ(end.err, "");
  ASSERT_EQ(app.requests().size(), 2u);
  EXPECT_EQ(app.body(1), R"({"append":"short"})");
}

// ---- Hostile input to kavo mcp ----

// A line of random characters that is valid UTF-8 but never JSON: it holds a control character,
// which JSON allows neither outside a string nor inside one. It has no line feed.
std::string random_text_line(std::mt19937& rng) {
  static constexpr std::string_view kJsonish = "{}[]\":,.-+0123456789eEtruefalsn\\ ";
  std::vector<std::string> chars;
  const std::size_t length = rng() % 200;
  for (std::size_t i = 0; i < length; ++i) {
    char32_t c;
    switch (rng() % 4) {
      case 0:
        c = static_cast<char32_t>(rng() % 0x80);
        break;
      case 1:
        c = static_cast<unsigned char>(kJsonish[rng() % kJsonish.size()]);
        break;
      case 2:
        c = static_cast<char32_t>(0x80 + rng() % (0x800 - 0x80));
        break;
      default:
        do {
          c = static_cast<char32_t>(0x800 + rng() % (0x110000 - 0x800));
        } while (c >= 0xD800 && c <= 0xDFFF);
    }
    if (c == '\n') c = ' ';
    std::string encoded;
    text::append_utf8(c, encoded);
    chars.push_back(encoded);
  }
  // U+0000 to U+001F without the white-space ones, U+0009 to U+000D.
  char32_t control = static_cast<char32_t>(rng() % 27);
  if (control >= 9) control += 5;
  std::string encoded;
  text::append_utf8(control, encoded);
  chars.insert(chars.begin() + static_cast<std::ptrdiff_t>(rng() % (chars.size() + 1)), encoded);
  std::string line;
  for (const std::string& c : chars) line += c;
  return line;
}

TEST_F(AbuseTest, RandomLinesGetParseErrorsUntilOneIsNotUtf8) {
  ScriptedApp app;
  const std::string settings = app.write_settings(dir_.path());
  std::mt19937 rng(7);
  for (int run = 0; run < 5; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    std::string input;
    std::vector<std::string> expected;
    for (int i = 0; i < 400; ++i) {
      input += random_text_line(rng) + (i % 3 == 0 ? "\r\n" : "\n");
      expected.push_back(kParseError);
    }
    // Then raw random bytes, not UTF-8 at a random place: the input ends there, so the ping
    // after it gets no answer.
    std::string raw = random_bytes(rng, 1 + rng() % 300);
    std::replace(raw.begin(), raw.end(), '\n', ' ');
    raw[rng() % raw.size()] = '\xFF';
    input += raw + "\n" + ping("1") + "\n";
    RunResult r = mcp(input, settings);
    expect_lines(r.out, expected);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
  }
  EXPECT_TRUE(app.requests().empty());
}

TEST_F(AbuseTest, LinesOfTensOfMegabytes) {
  ScriptedApp app;
  const std::string huge_id = "\"" + std::string(24 * 1024 * 1024, 'i') + "\"";
  const std::string input = std::string(32 * 1024 * 1024, 'x') + "\n" + ping(huge_id) + "\n" + "[" +
                            quoted(std::string(24 * 1024 * 1024, 'a')) + "]\n" + ping("2");
  RunResult r = mcp(input, app.write_settings(dir_.path()));
  // The garbage gets a parse error, the huge ping its huge answer, the huge array nothing.
  expect_lines(r.out, {kParseError, pong(huge_id), pong("2")});
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
}

// What one huge line took is given back once it has been answered.
TEST_F(AbuseTest, AHugeLineLeavesNoHugeBuffersBehind) {
  ScriptedApp app;
  KavoSession session({"mcp", "--config", app.write_settings(dir_.path())}, options());
  ASSERT_TRUE(session.send(ping("1") + "\n"));
  ASSERT_EQ(session.next_line(), pong("1"));
  const long before = session.resident_kib();
  if (kSanitized) {
    GTEST_SKIP() << "kavo is built with a sanitizer here, which holds freed memory in quarantine, "
                    "so the huge line stays resident however kavo gives it back; the release, "
                    "clang and libcxx builds run this test";
  }
  if (before == 0) {
    GTEST_SKIP() << "this system does not tell a process's resident set size (only Linux's "
                    "/proc does)";
  }

  const std::string huge_id = "\"" + std::string(32 * 1024 * 1024, 'i') + "\"";
  ASSERT_TRUE(session.send(ping(huge_id) + "\n"));
  ASSERT_EQ(session.next_line(), pong(huge_id));
  ASSERT_TRUE(session.send(ping("2") + "\n"));
  ASSERT_EQ(session.next_line(), pong("2"));
  EXPECT_LT(session.resident_kib(), before + 16 * 1024) << "before the huge line: " << before;
  EXPECT_EQ(session.finish().status, 0);
}

// What a large call took is handed back to the system once the call is answered, the first
// time and the next, whether the size was in its arguments or in its answer: the session does
// not keep the memory of its largest request.
TEST_F(AbuseTest, ALargeCallLeavesNoMemoryBehind) {
  ScriptedApp app;
  // The session's limit only ends a kavo that hangs; its work is large: three lines of 10 MB
  // through a pipe, each read into over 100 MiB of values and faulted in afresh after each
  // hand-back, and 10 MB more sent on to the app. On a busy two-core machine that took 44 s of
  // the minute the small sessions get, and more than the minute under heavier load. A call
  // that never ends still waits longer for the app than these two minutes.
  KavoSession session({"mcp", "--config", app.write_settings(dir_.path())}, options(seconds(120)));
  ASSERT_TRUE(session.send(ping("1") + "\n"));
  ASSERT_EQ(session.next_line(), pong("1"));
  const long before = session.resident_kib();
  if (before == 0 || kSanitized) {
    GTEST_SKIP() << "no resident size of kavo's own to read (a sanitizer's, or none at all)";
  }

  // A line of 10 MB whose 100,000 small objects take several times that as values.
  std::string args = R"({"items":[)";
  for (int i = 0; i < 100000; ++i) {
    if (i > 0) args += ',';
    args += R"({"id":)" + std::to_string(i) +
            R"(,"name":"item","done":false,"tags":["a","b"],"note":"a note of some length"})";
  }
  args += "]}";
  // The app takes a while for the plugin calls, so each still runs when kavo has read its last
  // line: the memory has to go back without another line coming in.
  const std::string found(1600 * 1000, 'n');
  app.push(http_reply(200, R"({"ok":true,"data":{"text":")" + found + "\"}}", milliseconds(600)));
  app.push(http_reply(200, R"({"ok":true,"data":{"text":"fine"}})", milliseconds(600)));
  struct Row {
    std::string id, tool, args, answer;
    long most_kept_kib;  // above the size before the calls
  };
  const std::string unknown = "Unknown tool: no_such_tool";
  for (const Row& row : {
           // A small call with a large answer, as a search of long notes gives, first: the
           // few MB it took stay unless handed back.
           Row{"2", "plugin__search", R"({"query":"n"})", tool_text("2", found, false), 1024},
           // Twice for a tool that does not exist, answered at once.
           Row{"4", "no_such_tool", args, error_line(-32602, unknown, "4"), 16 * 1024},
           Row{"6", "no_such_tool", args, error_line(-32602, unknown, "6"), 16 * 1024},
           // Large arguments for a call still running.
           Row{"8", "plugin__tool", args, tool_text("8", "fine", false), 16 * 1024},
       }) {
    const std::string after = std::to_string(std::stoi(row.id) + 1);
    ASSERT_TRUE(session.send(tool_call(row.id, row.tool, row.args) + "\n" + ping(after) + "\n"));
    std::set<std::string> answers;
    for (int i = 0; i < 2; ++i) answers.insert(session.next_line().value_or("<none>"));
    EXPECT_EQ(answers, (std::set<std::string>{row.answer, pong(after)})) << "call " << row.id;
    // kavo hands the memory back once it is quiet: nothing to read and no call running.
    long resident = session.resident_kib();
    for (int wait = 0; wait < 500 && resident >= before + row.most_kept_kib; ++wait) {
      std::this_thread::sleep_for(milliseconds(10));
      resident = session.resident_kib();
    }
    EXPECT_LT(resident, before + row.most_kept_kib)
        << "call " << row.id << "; before the calls: " << before;
  }
  EXPECT_EQ(session.finish().status, 0);
}

TEST_F(AbuseTest, DeepNestingIsAParseErrorNotACrash) {
  ScriptedApp app;
  const std::string opens(100000, '[');
  const std::string closes(100000, ']');
  std::string objects;
  for (int i = 0; i < 100000; ++i) objects += "{\"a\":";
  const std::string input = opens + "\n" + opens + closes + "\n" + objects + "\n" +
                            R"({"id":1,"method":"ping","params":)" + opens + closes + "}\n" +
                            ping("2") + "\n";
  RunResult r = mcp(input, app.write_settings(dir_.path()));
  expect_lines(r.out, {kParseError, kParseError, kParseError, kParseError, pong("2")});
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
}

// Everything the main thread answers itself comes back in the order it was asked.
TEST_F(AbuseTest, TenThousandPipelinedRequestsAreAnsweredInOrder) {
  ScriptedApp app;
  std::string input;
  std::vector<std::string> expected;
  for (int i = 0; i < 10000; ++i) {
    const std::string id = i % 2 == 0 ? std::to_string(i) : "\"r" + std::to_string(i) + "\"";
    switch (i % 7) {
      case 0:
        input += ping(id);
        expected.push_back(pong(id));
        break;
      case 1:
        input += R"({"jsonrpc":"2.0","id":)" + id + R"(,"method":"nope/x"})";
        expected.push_back(error_line(-32601, "Method not found: nope/x", id));
        break;
      case 2:
        input += R"({"jsonrpc":"2.0","id":)" + id + "}";
        expected.push_back(error_line(-32600, "Invalid request", id));
        break;
      case 3:
        input += R"({"jsonrpc":"2.0","id":)" + id + R"(,"method")";
        expected.push_back(kParseError);
        break;
      case 4:
        input += R"({"id":)" + id + R"(,"method":"tools/call","params":{"arguments":{}}})";
        expected.push_back(error_line(-32602, "tools/call needs a tool name", id));
        break;
      case 5:
        input += R"({"id":)" + id +
                 R"(,"method":"tools/call","params":{"name":"notify","arguments":[1]}})";
        expected.push_back(error_line(-32602, "arguments must be an object", id));
        break;
      default:
        input += R"({"jsonrpc":"2.0","method":"ping"})";  // a notification: no answer
    }
    input += "\n";
  }
  RunResult r = mcp(input, app.write_settings(dir_.path()));
  expect_lines(r.out, expected);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(app.requests().empty());
}

// The host stops reading at once, or starts kavo with no standard output at all. kavo mcp must
// still read its whole input, megabytes of it, carry out every call in it, and end with status 0
// when the input ends; and no answer may go anywhere else, such as a connection to the app that
// has taken the number of the missing output.
TEST_F(AbuseTest, McpReadsToTheEndWhateverBecameOfItsOutput) {
  std::string input;
  std::set<std::string> titles;
  for (int i = 0; i < 50000; ++i) {
    input += ping(std::to_string(i)) + "\n";
    if (i % 1000 == 0) {
      titles.insert("t" + std::to_string(i));
      input +=
          tool_call(std::to_string(i), "notify", R"({"title":"t)" + std::to_string(i) + "\"}") +
          "\n";
    }
  }
  input += std::string(4 * 1024 * 1024, 'x') + "\n";
  titles.insert("last");
  input += tool_call("\"last\"", "notify", R"({"title":"last"})") + "\n";

  const char* const hosts[] = {
      R"({ "$0" mcp --config "$1"; echo "status $?" >&2; } | true)",
      R"("$0" mcp --config "$1" >&-; echo "status $?" >&2)",
  };
  for (const char* host : hosts) {
    SCOPED_TRACE(host);
    SameAnswerApp app;
    RunOptions o = options();
    o.input = input;
    o.binary = "/bin/sh";
    RunResult r =
        run_kavo({"-c", host, kavo_binary(), write_settings_file(dir_.path(), app.port(), "t")}, o);
    EXPECT_EQ(r.err, "status 0\n");
    EXPECT_EQ(r.status, 0);
    // Every call reached the app, the last line's one included, and nothing else did.
    std::set<std::string> seen_titles;
    for (const SameAnswerApp::Seen& seen : app.seen_at_least(titles.size())) {
      Result<json::Value> body = json::parse(seen.request.body);
      ASSERT_TRUE(body.ok()) << seen.request.body;
      seen_titles.insert(*body->find_string("title"));
      EXPECT_TRUE(seen.after.empty())
          << "after " << seen.request.body << " came " << seen.after.substr(0, 200);
    }
    EXPECT_EQ(seen_titles, titles);
  }
}

// ---- Many calls at once ----

// An app that answers each request after a random delay of up to half a second, with the
// request's body as the data.
class SlowEchoApp {
 public:
  SlowEchoApp() : server_([this](int fd) { serve(fd); }) {}
  ~SlowEchoApp() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    stop_cv_.notify_all();
  }
  std::uint16_t port() const { return server_.port(); }

 private:
  void serve(int fd) {
    std::optional<HttpRequest> request = read_request(fd);
    if (!request) return;
    std::unique_lock lock(mu_);
    const milliseconds delay(rng_() % 501);
    if (stop_cv_.wait_for(lock, delay, [this] { return stopping_; })) return;
    lock.unlock();
    send_all(fd, http_reply(200, R"({"ok":true,"data":)" + request->body + "}").bytes);
  }

  std::mutex mu_;  // guards rng_ and stopping_
  std::condition_variable stop_cv_;
  std::mt19937 rng_{300};
  bool stopping_ = false;
  LoopbackServer server_;  // last: its threads use the members above
};

// With room to spare, and again in an address space too small for 300 threads and their buffers:
// every call still gets exactly one whole answer, its result or the out-of-memory error, and
// every ping its answer in order.
TEST_F(AbuseTest, ThreeHundredCallsAtOnceEachGetOneWholeLine) {
  const std::string out_of_memory = "kavo ran out of memory";
  for (std::optional<std::size_t> limit :
       {std::optional<std::size_t>(), std::optional<std::size_t>(150'000 * 1024)}) {
    if (limit && kAddressSpaceLimitIgnored) continue;
    SCOPED_TRACE(limit ? "address space limited" : "no limit");
    SlowEchoApp app;
    constexpr int kCalls = 300;
    std::string input;
    std::map<std::string, std::string> expected;  // by id, in the compact form
    std::vector<std::string> pings;
    for (int i = 0; i < kCalls; ++i) {
      const std::string id = i % 2 == 0 ? std::to_string(i) : "\"c" + std::to_string(i) + "\"";
      const std::string title = "todo " + std::to_string(i);
      input += tool_call(id, "add_todo", R"({"title":")" + title + "\"}") + "\n";
      expected[id] = tool_text(id, "Added to Kavo's todos: {\"title\":\"" + title + "\"}", false);
      pings.push_back("\"p" + std::to_string(i) + "\"");
      input += ping(pings.back()) + "\n";
    }
    RunOptions o = options();
    o.input = input;
    o.address_space_limit = limit;
    RunResult r =
        run_kavo({"mcp", "--config", write_settings_file(dir_.path(), app.port(), "t")}, o);
    EXPECT_EQ(r.err, "");  // a sanitizer's report would land here
    EXPECT_EQ(r.status, 0);
    ASSERT_FALSE(r.out.empty());
    EXPECT_EQ(r.out.back(), '\n');

    std::map<std::string, std::string> answers;
    std::vector<std::string> pongs;
    int refused = 0;
    for (const std::string& line : lines_of(r.out)) {
      Result<json::Value> parsed = json::parse(line);
      ASSERT_TRUE(parsed.ok()) << line.substr(0, 200);
      const json::Value* id = parsed->find("id");
      ASSERT_NE(id, nullptr) << line;
      const std::string compact_id = json::write_compact(*id);
      if (compact_id.rfind("\"p", 0) == 0) {
        EXPECT_EQ(line, pong(compact_id));
        pongs.push_back(compact_id);
        continue;
      }
      std::string answer = line;
      auto known = expected.find(compact_id);
      if (limit && known != expected.end() &&
          line == error_line(-32603, out_of_memory, compact_id)) {
        answer = known->second;  // an honest answer in an address space this small
        ++refused;
      }
      EXPECT_TRUE(answers.emplace(compact_id, answer).second) << "two answers for " << compact_id;
    }
    EXPECT_EQ(pongs, pings);
    EXPECT_EQ(answers, expected);
    if (!limit) {
      EXPECT_EQ(refused, 0);
    }
  }
}

// ---- Odd settings files and standard streams ----

// Settings that cannot be used end every command in their message before any request: a device
// that never ends, a FIFO that no one writes, a file far larger than any settings file, and a
// token that would write headers of its own.
TEST_F(AbuseTest, SettingsThatCannotBeUsedAreRefusedBeforeAnyRequest) {
  ScriptedApp app;
  const std::string fifo = dir_.path() + "/fifo.json";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string huge = dir_.path() + "/huge.json";
  { std::ofstream(huge) << "{\"port\":" << app.port() << ",\"token\":\"t\"}"; }
  ASSERT_EQ(::truncate(huge.c_str(), std::int64_t{2} << 30), 0);  // sparse: takes no disk
  const std::string smuggling = dir_.path() + "/smuggling.json";
  std::ofstream(smuggling)
      << "{\"port\":" << app.port()
      << R"(,"token":"abc\r\nX-Injected: 1\r\n\r\nDELETE /v1/activities/build HTTP/1.1"})";

  // kavo health with settings it can use, for its memory.
  RunResult baseline =
      run_kavo({"health", "--config", app.write_settings(dir_.path())}, options(seconds(20)));
  ASSERT_EQ(baseline.status, 0) << baseline.err;

  const std::string switch_on = ". Open Kavo, go to Settings > Local API and switch it on.";
  const struct {
    std::string path, message;
  } cases[] = {
      {"/dev/zero", "Could not read /dev/zero: it is not a regular file"},
      {fifo, "Could not read " + fifo + ": it is not a regular file"},
      {huge, "Could not read " + huge +
                 ": it is larger than 1 MiB, too large to be Kavo's local API settings"},
      {smuggling, smuggling + " could not be used (its access token contains a control character)" +
                      switch_on},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    RunResult health = run_kavo({"health", "--config", c.path}, options(seconds(20)));
    EXPECT_EQ(health.status, 1);
    EXPECT_EQ(health.err, c.message + "\n");
    EXPECT_EQ(health.out, "");
    if (baseline.peak_rss_kib > 0) {
      EXPECT_LT(health.peak_rss_kib, baseline.peak_rss_kib + 16 * 1024)
          << "baseline " << baseline.peak_rss_kib << " KiB";
    }

    // kavo mcp answers the call with the message and ends with its input.
    RunOptions o = options(seconds(20));
    o.input = tool_call("1", "notify", R"({"title":"t"})") + "\n";
    RunResult mcp = run_kavo({"mcp", "--config", c.path}, o);
    EXPECT_EQ(mcp.status, 0);
    EXPECT_EQ(mcp.out, tool_text("1", c.message, true) + "\n");
  }
  EXPECT_EQ(app.requests().size(), 1u);  // the baseline's
}

// Printing commands whose result cannot be written fail, so a script never acts on a result it
// did not get; kavo mcp reads on to the end of its input all the same.
TEST_F(AbuseTest, AResultThatCannotBeWrittenIsAFailure) {
  StandinOptions standin_options;
  standin_options.press_after = milliseconds(0);
  StandinApp app(dir_.path(), standin_options);
  const std::string& settings = app.settings_path();
  ASSERT_EQ(run_kavo({"activity", "start", "job", "--title", "Job", "--button", "go=Go", "--config",
                      settings},
                     options())
                .status,
            0);
  const std::string failure =
      "kavo: could not write to standard output: " + platform::system_error_text(ENOSPC) + "\n";
  const std::vector<std::vector<std::string>> commands = {
      {"health", "--config", settings},
      {"activity", "list", "--config", settings},
      {"activity", "wait", "job", "--config", settings},
      {"activity", "start", "job2", "--title", "J", "--button", "ok=OK", "--wait-button",
       "--config", settings},
      {"--version"},
      {"--help"},
      {"activity", "--help"},
  };
  RunOptions full = options();
  full.stdout_file = "/dev/full";
  for (const std::vector<std::string>& args : commands) {
    SCOPED_TRACE(args.size() > 1 ? args[0] + " " + args[1] : args[0]);
    RunResult r = run_kavo(args, full);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, failure);
  }

  full.input = ping("1") + "\n" + tool_call("2", "notify", R"({"title":"still read"})") + "\n";
  const std::size_t before = app.requests().size();
  RunResult mcp = run_kavo({"mcp", "--config", settings}, full);
  EXPECT_EQ(mcp.status, 0);
  EXPECT_EQ(mcp.err, "");
  EXPECT_EQ(app.requests().size(), before + 1);
}

// Hosts and terminals that share kavo's standard streams may leave them in non-blocking mode:
// every answer is still whole, and input that has not come yet is waited for.
TEST_F(AbuseTest, NonBlockingStandardStreams) {
  ScriptedApp app;
  const std::string settings = app.write_settings(dir_.path());

  // Answers far larger than a pipe holds, so that writes run into a full pipe.
  RunOptions o = options();
  o.nonblocking_stdout = true;
  std::vector<std::string> expected;
  for (int i = 0; i < 20; ++i) {
    const std::string id = "\"" + std::to_string(i) + std::string(512 * 1024, 'i') + "\"";
    o.input += ping(id) + "\n";
    expected.push_back(pong(id));
  }
  RunResult r = run_kavo({"mcp", "--config", settings}, o);
  expect_lines(r.out, expected);
  EXPECT_EQ(r.status, 0);

  RunOptions in = options();
  in.nonblocking_stdin = true;
  KavoSession session({"mcp", "--config", settings}, in);
  for (const char* id : {"1", "2", "3"}) {
    // kavo has answered the last ping and found no more input before this one is sent.
    ASSERT_TRUE(session.send(ping(id) + "\n"));
    EXPECT_EQ(session.next_line(), pong(id));
  }
  RunResult end = session.finish();
  EXPECT_EQ(end.status, 0);
  EXPECT_EQ(end.out, "");
}

// ---- The access token ----

const std::string kToken = "SECRET-TOKEN-1f9c";

// Every command, and every tool through kavo mcp, on their success and failure paths: kavo's own
// texts (settings, connection, protocol, status and usage messages) never show the token.
TEST_F(AbuseTest, TheTokenAppearsInNoOutput) {
  SameAnswerApp app;
  TempDir files;
  const auto settings_file = [&](const std::string& name, const std::string& content) {
    std::string path = files.path() + "/" + name;
    std::ofstream(path, std::ios::binary) << content;
    return path;
  };
  const std::string record = R"("token":")" + kToken + "\"";
  const std::string port = std::to_string(app.port());

  // Settings that reach the app, each tried with every way the app answers.
  const std::string reaching = write_settings_file(dir_.path(), app.port(), kToken);
  std::vector<std::pair<std::string, std::string>> answers;  // name, reply bytes
  answers.emplace_back("success", http_reply(200, R"({"ok":true,"data":{"shown":true}})").bytes);
  for (int status : {400, 401, 403, 404, 409, 429, 500, 503, 504}) {
    answers.emplace_back("status " + std::to_string(status),
                         http_reply(status, R"({"ok":false,"error":"Refused."})").bytes);
  }
  answers.emplace_back("not json", "HTTP/1.1 200 OK\r\n\r\nnot json");
  answers.emplace_back("no status", "garbage\r\n\r\n");
  answers.emplace_back("bad chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n");
  answers.emplace_back("closed at once", "");

  // Settings that fail before or at the connection, the token in them all the same.
  const std::uint16_t unused = [] {
    LoopbackServer probe([](int) {});
    return probe.port();
  }();  // free once the probe is gone
  const std::vector<std::pair<std::string, std::string>> failing_settings = {
      {"nothing listening", write_settings_file(files.path(), unused, kToken, true)},
      {"switched off", settings_file("off.json", R"({"enabled":false,"port":)" +
                                                     std::to_string(unused) + "," + record + "}")},
      {"port 0", settings_file("zero.json", R"({"port":0,)" + record + "}")},
      {"port out of range", settings_file("range.json", R"({"port":70000,)" + record + "}")},
      {"token twice",
       settings_file("twice.json", "{" + record + ",\"port\":" + port + "," + record + "}")},
      {"trailing comma", settings_file("comma.json", R"({"port":1,)" + record + ",}")},
      {"unterminated token", settings_file("open.json", R"({"port":1,"token":")" + kToken)},
      {"control in token",
       settings_file("control.json", R"({"port":1,"token":")" + kToken + "\x01\"}")},
      {"long array", settings_file("array.json", "[true,true,true," + port + ",\"" + kToken +
                                                     "\",\"" + kToken + "\"]")},
      {"not UTF-8", settings_file("bytes.json", R"({"port":1,"token":")" + kToken + "\xFF\"}")},
  };

  const auto commands = [](const std::string& s) {
    return std::vector<std::vector<std::string>>{
        {"health", "--config", s},
        {"activity", "start", "job", "--title", "Job", "--button", "go=Go", "--config", s},
        {"activity", "update", "job", "--progress", "50%", "--config", s},
        {"activity", "end", "job", "--failed", "--config", s},
        {"activity", "wait", "job", "--timeout", "1", "--config", s},
        {"activity", "list", "--config", s},
        {"activity", "start", "job", "--title", "Job", "--button", "go=Go", "--wait-button",
         "--timeout", "1", "--config", s},
    };
  };
  std::string mcp_input =
      R"({"jsonrpc":"2.0","id":"i","method":"initialize","params":{"clientInfo":{"name":"x"}}})"
      "\n"
      R"({"jsonrpc":"2.0","id":"l","method":"tools/list"})"
      "\n";
  const std::vector<std::pair<std::string, std::string>> calls = {
      {"notify", R"({"title":"t","body":"b"})"},
      {"add_todo", R"({"title":"t"})"},
      {"append_note", R"({"text":"t"})"},
      {"read_clipboard", R"({"limit":5})"},
      {"change_clipboard", R"({"id":"e1","action":"pin"})"},
      {"ask_user", R"({"question":"Q?","timeoutSeconds":1})"},
      {"activity", R"({"action":"start","id":"a","title":"T"})"},
      {"activity", R"({"action":"wait","id":"a","timeoutSeconds":1})"},
      {"notes__search", R"({"query":"q"})"},
      {"nope", "{}"},
      {"notify", "{}"},
  };
  for (std::size_t i = 0; i < calls.size(); ++i) {
    mcp_input += tool_call(std::to_string(i), calls[i].first, calls[i].second) + "\n";
  }

  int runs = 0;
  const auto run_everything = [&](const std::string& what, const std::string& settings) {
    std::vector<std::vector<std::string>> all = commands(settings);
    all.push_back({"mcp", "--config", settings});
    for (const std::vector<std::string>& args : all) {
      RunOptions o = options();
      if (args[0] == "mcp") o.input = mcp_input;
      RunResult r = run_kavo(args, o);
      ++runs;
      // A successful activity command is silent; everything else has something to say.
      if (what != "success") {
        EXPECT_NE(r.out + r.err, "") << what << ": " << args[0] << " " << args[1];
      }
      for (const std::string* text : {&r.out, &r.err}) {
        std::size_t at = text->find(kToken);
        EXPECT_EQ(at, std::string::npos)
            << what << ": kavo " << args[0] << " " << args[1] << " wrote "
            << text->substr(at == std::string::npos ? 0 : at - std::min<std::size_t>(at, 200), 400);
      }
    }
  };
  for (const auto& [name, bytes] : answers) {
    app.answer(bytes);
    run_everything(name, reaching);
  }
  for (const auto& [name, path] : failing_settings) run_everything(name, path);
  // Refused on the command line, before any request.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"activity", "start", "job", "--config", reaching},
           {"activity", "update", "bad id!", "--config", reaching},
           {"health", "--config", reaching, "extra"},
           {"mcp", "--config", reaching, "extra"},
       }) {
    RunResult r = run_kavo(args, options());
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err.find(kToken), std::string::npos) << r.err;
  }

  // The token did go where it belongs.
  std::set<std::string> authorizations;
  for (const SameAnswerApp::Seen& seen : app.seen()) {
    authorizations.insert(seen.request.headers.at("authorization"));
  }
  EXPECT_EQ(authorizations, std::set<std::string>{"Bearer " + kToken});
  EXPECT_GT(runs, 0);
}

}  // namespace
}  // namespace kavo::testing
