/*
 * Tests the client's HTTP handling in three layers. read_reply turns raw bytes from a ByteSource
 * into a status and body. interpret_reply maps a status and JSON envelope to an ApiOutcome
 * carrying data or a user-facing message. exchange and call_api run whole requests over loopback
 * TCP. Table-driven cases feed StringSource and EndlessSource, and the latter shows that reading
 * always stops at kMaxReplyBytes. The whole-request tests run against a ScriptedApp that answers
 * pushed replies in order and records each request, with settings files written into a TempDir;
 * LoopbackSocket supplies ports where nobody listens, or listeners that never accept.
 */
#include "http.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include "fake_app.h"
#include "json_writer.h"
#include "platform.h"
#include "run_kavo.h"
#include "string_source.h"

namespace kavo {
namespace {

using http::ByteSource;
using http::kMaxReplyBytes;
using http::read_reply;
using http::Reply;
using testing::http_reply;
using testing::ScriptedApp;
using testing::ScriptedReply;
using testing::StringSource;
using testing::TempDir;

// Bytes expected in place of invalid UTF-8 in a reply body. As the body case below shows, the
// truncated two-byte run at the end yields a single copy, not one per byte.
const std::string kReplacement = "\xEF\xBF\xBD";

// ---- Reading a reply from raw bytes ----

struct ReplyCase {
  // Label shown in the failure trace.
  const char* name;
  // Bytes the source hands out, exactly as a peer would send them.
  std::string raw;
  std::optional<std::uint16_t> status;  // expected status, or nullopt for a failure
  // The expected body when status is set, otherwise the exact failure message.
  std::string body_or_error;
};

// The table pins down these rules. The code is the second white-space-separated word, unsigned
// with an optional plus, and must fit in 16 bits; a rejected status line is quoted trimmed. Status
// and header lines must be UTF-8, while the body is repaired. Header names match
// case-insensitively, the last Content-Length wins and an invalid one clears it. Without a length
// the body runs to end of stream. Chunked coding anywhere in the list beats Content-Length and is
// not undone by a later header. Declared sizes are never allocated up front, so huge ones fail as
// short reads.
std::vector<ReplyCase> reply_cases() {
  // Twenty-six bytes, so its chunk size line reads 1a in hexadecimal.
  const std::string a26 = "abcdefghijklmnopqrstuvwxyz";
  // In chunked bodies, a size line may carry surrounding white space and a leading plus, and
  // everything after a semicolon is dropped. The rest of the line after each chunk's data is
  // discarded unread, and trailers after the zero chunk are ignored. A missing size line fails
  // with an empty size in the message.
  return {
      {"content length, extra bytes unread",
       "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhelloEXTRA", 200, "hello"},
      {"code alone", "200\r\n\r\n", std::nullopt, "unexpected reply 200"},
      {"peer sends nothing", "", std::nullopt, "unexpected reply "},
      {"status line trimmed in message", "  HTTP/1.1 OK \r\n\r\n", std::nullopt,
       "unexpected reply HTTP/1.1 OK"},
      {"code above u16", "HTTP/1.1 65536 X\r\n\r\n", std::nullopt,
       "unexpected reply HTTP/1.1 65536 X"},
      {"negative code", "HTTP/1.1 -1 X\r\n\r\n", std::nullopt, "unexpected reply HTTP/1.1 -1 X"},
      {"lone sign", "HTTP/1.1 + X\r\n\r\n", std::nullopt, "unexpected reply HTTP/1.1 + X"},
      {"plus sign, no reason, read to end", "HTTP/1.1 +404\r\n\r\nbody", 404, "body"},
      {"highest code", "x 65535\r\n\r\n", 65535, ""},
      {"code 0", "HTTP/1.1 0 Zero\r\n\r\n", 0, ""},
      {"unicode white space splits words",
       "HTTP/1.1\xC2\xA0"
       "201\xE2\x80\x83"
       "Created\r\n\r\n",
       201, ""},
      {"status line not UTF-8", "HTTP/1.1 200 \xFF\r\n\r\n", std::nullopt,
       "stream did not contain valid UTF-8"},
      {"header line not UTF-8", "HTTP/1.1 200 OK\r\nX-A: \xC0\xAF\r\n\r\n", std::nullopt,
       "stream did not contain valid UTF-8"},
      {"body not UTF-8 is replaced",
       "HTTP/1.1 200 OK\r\n\r\na\xFF"
       "b\xE2\x82",
       200, "a" + kReplacement + "b" + kReplacement},
      {"headers end at end of stream", "HTTP/1.1 204 No Content\r\nX: y", 204, ""},
      {"blank line with spaces ends headers", "HTTP/1.1 200 OK\r\n \t\r\nbody", 200, "body"},
      {"header without colon skipped",
       "HTTP/1.1 200 OK\r\njunk\r\ncontent-LENGTH:  +2  \r\n\r\nhi!", 200, "hi"},
      {"space before colon is another name", "HTTP/1.1 200 OK\r\nContent-Length : 2\r\n\r\nhi!",
       200, "hi!"},
      {"last content length decides, invalid clears",
       "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: two\r\n\r\nhi!", 200, "hi!"},
      {"content length above machine word is invalid",
       "HTTP/1.1 200 OK\r\nContent-Length: 18446744073709551616\r\n\r\nall", 200, "all"},
      {"content length longer than the body", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc",
       std::nullopt, "failed to fill whole buffer"},
      {"largest content length, nothing allocated up front",
       "HTTP/1.1 200 OK\r\nContent-Length: 18446744073709551615\r\n\r\nabc", std::nullopt,
       "failed to fill whole buffer"},
      {"chunked after another coding, extension dropped",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, Chunked\r\n\r\n1a;name=value\r\n" + a26 +
           "\r\n0\r\nTrailer: ignored\r\n\r\n",
       200, a26},
      {"chunked wins over content length and is never cleared",
       "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nTransfer-Encoding: chunked\r\n"
       "Transfer-Encoding: identity\r\n\r\n+3\r\nabc\r\n  2  \r\nde\r\n0\r\n",
       200, "abcde"},
      {"chunk end line content not examined",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nabXYZ\r\n0\r\n", 200, "ab"},
      {"chunked without the last chunk",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n", std::nullopt,
       "bad chunk size "},
      {"chunk size not hexadecimal",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n 1g;x \r\n", std::nullopt,
       "bad chunk size 1g;x"},
      {"space before the extension",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1a ;x\r\n", std::nullopt,
       "bad chunk size 1a ;x"},
      {"chunk size overflows",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10000000000000000\r\n", std::nullopt,
       "bad chunk size 10000000000000000"},
      {"chunk size lone sign", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n+\r\n",
       std::nullopt, "bad chunk size +"},
      {"chunk shorter than its size",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nabc", std::nullopt,
       "failed to fill whole buffer"},
      {"largest chunk size, nothing allocated up front",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nffffffffffffffff\r\nabc", std::nullopt,
       "failed to fill whole buffer"},
      {"chunk size line not UTF-8",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1\xFF\r\n", std::nullopt,
       "stream did not contain valid UTF-8"},
  };
}

// Every case runs twice: once with reads as large as asked, once with a single byte per read.
TEST(ReadReply, Cases) {
  for (const ReplyCase& c : reply_cases()) {
    // Whole, and one byte per read so that every buffer boundary is crossed.
    for (std::size_t max_read : {SIZE_MAX, std::size_t{1}}) {
      // max_read caps how many bytes each read of the source returns.
      StringSource source(c.raw, max_read);
      Result<Reply> reply = read_reply(source);
      SCOPED_TRACE(std::string(c.name) + (max_read == 1 ? " (byte by byte)" : ""));
      if (c.status) {
        ASSERT_TRUE(reply.ok()) << reply.message();
        EXPECT_EQ(reply->status, *c.status);
        EXPECT_EQ(reply->body, c.body_or_error);
      } else {
        // The streamed status is evaluated only when the assertion fails, that is, only when reply
        // unexpectedly holds a value.
        ASSERT_FALSE(reply.ok()) << "status " << reply->status;
        EXPECT_EQ(reply.message(), c.body_or_error);
      }
    }
  }
}

// A read error from the source ends read_reply wherever it happens: in the status line, inside a
// Content-Length body, or in a body read to the end. Its text becomes the failure message
// unchanged.
TEST(ReadReply, ReadErrorEndsTheReply) {
  // The text a receive that timed out reports.
  const std::string timed_out = platform::system_error_text(EAGAIN);
  for (const char* raw : {"HTTP/1.1 200", "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nabc",
                          "HTTP/1.1 200 OK\r\n\r\nto the end"}) {
    // The third argument is the error text the source reports as its read failure.
    StringSource source(raw, SIZE_MAX, timed_out);
    Result<Reply> reply = read_reply(source);
    ASSERT_FALSE(reply.ok()) << raw;
    EXPECT_EQ(reply.message(), timed_out) << raw;
  }
}

// Endless bytes after a given head, counting what it hands out.
class EndlessSource : public ByteSource {
 public:
  explicit EndlessSource(std::string head) : head_(std::move(head)) {}
  // Hands out the rest of head first, never mixing head and filler in one read. Once head is used
  // up, every read fills the whole buffer with 'a', so the source never reports end of stream.
  Result<std::size_t> read(char* buffer, std::size_t size) override {
    // Bytes of head still unsent; the inner min keeps the subtraction from wrapping once used_ has
    // passed head's size.
    std::size_t n = std::min(size, head_.size() - std::min(head_.size(), used_));
    if (n > 0) {
      std::memcpy(buffer, head_.data() + used_, n);
    } else {
      // Past the head, fill all of size, so read never returns zero.
      n = size;
      std::memset(buffer, 'a', n);
    }
    used_ += n;
    return n;
  }
  // Total bytes handed out, head and filler together.
  std::size_t used() const { return used_; }

 private:
  std::string head_;
  std::size_t used_ = 0;
};

// Whatever the framing, read_reply takes exactly kMaxReplyBytes from a source that never ends. A
// body read to the end is cut off there and succeeds, while a declared length or chunk size
// reaching past the cap fails as a short read.
TEST(ReadReply, CapEndsEveryReplyAtFourMebibytes) {
  struct Case {
    const char* head;
    std::optional<std::string> error;
  };
  const std::string to_end_head = "HTTP/1.1 200 OK\r\n\r\n";
  const Case cases[] = {
      {"HTTP/1.1 200 OK\r\n\r\n", std::nullopt},
      {"HTTP/1.1 200 OK\r\nContent-Length: 5000000\r\n\r\n", "failed to fill whole buffer"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 18446744073709551615\r\n\r\n",
       "failed to fill whole buffer"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n7fffffffffffffff\r\n",
       "failed to fill whole buffer"},
      // An endless header line meets the cap, which reads as the end of the headers.
      {"HTTP/1.1 200 OK\r\nX-Endless: ", std::nullopt},
      // So does an endless status line; its code is still read.
      {"HTTP/1.1 201 ", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.head);
    EndlessSource source(c.head);
    Result<Reply> reply = read_reply(source);
    // Exactly the cap is consumed, not one byte more, on the failing paths as well as the
    // succeeding ones.
    EXPECT_EQ(source.used(), kMaxReplyBytes);
    if (c.error) {
      ASSERT_FALSE(reply.ok());
      EXPECT_EQ(reply.message(), *c.error);
    } else {
      ASSERT_TRUE(reply.ok()) << reply.message();
    }
  }
  // Read to the end, the body is the filler after the head, so head and body together make up the
  // cap.
  EndlessSource source(to_end_head);
  Result<Reply> reply = read_reply(source);
  ASSERT_TRUE(reply.ok());
  // With this 19-byte head, the body holds kMaxReplyBytes minus 19 bytes of 'a'.
  EXPECT_EQ(reply->body, std::string(kMaxReplyBytes - to_end_head.size(), 'a'));
}

// ---- From a reply to the outcome ----

struct OutcomeCase {
  // Status of the reply handed to interpret_reply.
  std::uint16_t status;
  std::string body;
  // Permission the request needed; on a 403 it picks which setting the message tells the user to
  // turn on.
  Permission permission;
  std::optional<std::string> data;  // compact JSON of the data on success
  std::string message;              // on failure
};

// Success needs a status such as 200 or 299 and a body that is wholly one JSON object with ok
// exactly true. The data member is the outcome, null when absent, and other keys are ignored. A
// failure message is a status-specific lead plus a detail: the envelope's error when it is a
// string, otherwise "HTTP <status>". A 401 ignores the detail entirely, a 403 appends a hint
// chosen by permission (none for None), a 409 never does, and 429 and 503 add fixed advice.
TEST(InterpretReply, EnvelopeAndStatusMessages) {
  const std::string token_message =
      "Kavo rejected the access token in local-api.json. If the token was just regenerated, try "
      "again; otherwise switch the local API off and on in Kavo > Settings > Local API.";
  // An envelope with ok false and a string error, so the detail text in messages is busy.
  const std::string busy = R"({"ok":false,"error":"busy"})";
  const OutcomeCase cases[] = {
      {200, R"({"ok":true,"data":{"a":1}})", Permission::None, R"({"a":1})", ""},
      {200, R"({"ok":true})", Permission::None, "null", ""},
      {299, R"( {"data":[1,"x"],"ok":true,"extra":5} )", Permission::None, R"([1,"x"])", ""},
      {200, busy, Permission::None, std::nullopt, "Kavo answered HTTP 200: busy"},
      {200, "not json", Permission::None, std::nullopt, "Kavo answered HTTP 200: HTTP 200"},
      {200, R"({"ok":true} x)", Permission::None, std::nullopt, "Kavo answered HTTP 200: HTTP 200"},
      {200, R"({"ok":1,"data":2})", Permission::None, std::nullopt,
       "Kavo answered HTTP 200: HTTP 200"},
      {200, R"({"ok":"true","data":2})", Permission::None, std::nullopt,
       "Kavo answered HTTP 200: HTTP 200"},
      {302, R"({"ok":true,"data":2})", Permission::None, std::nullopt,
       "Kavo answered HTTP 302: HTTP 302"},
      {400, busy, Permission::Changes, std::nullopt, "Kavo did not accept the request: busy"},
      {401, busy, Permission::Messages, std::nullopt, token_message},
      {401, "", Permission::None, std::nullopt, token_message},
      {403, busy, Permission::None, std::nullopt, "Kavo refused: busy"},
      {403, busy, Permission::Changes, std::nullopt,
       "Kavo refused: busy Turn on \"Allow changes to todos, notes and agent status\" in Kavo > "
       "Settings > Local API."},
      {403, busy, Permission::Messages, std::nullopt,
       "Kavo refused: busy Turn on \"Allow messages\" in Kavo > Settings > Local API."},
      {403, busy, Permission::ClipboardHistory, std::nullopt,
       "Kavo refused: busy Turn on \"Allow the local API to read history\" in Kavo > Settings > "
       "Clipboard."},
      {403, "", Permission::LiveActivities, std::nullopt,
       "Kavo refused: HTTP 403 Turn on \"Allow live activities\" in Kavo > Settings > Local API."},
      {404, busy, Permission::None, std::nullopt, "Kavo could not find it: busy"},
      {409, busy, Permission::Messages, std::nullopt, "Kavo refused: busy"},
      {429, busy, Permission::None, std::nullopt,
       "Kavo is limiting requests: busy Wait a minute and try again."},
      {503, busy, Permission::None, std::nullopt,
       "Kavo can't do this right now: busy Switch the feature on in Kavo > Settings > Plugins."},
      {504, busy, Permission::None, std::nullopt, "Kavo did not answer in time: busy"},
      {500, R"({"ok":false,"error":7})", Permission::None, std::nullopt,
       "Kavo answered HTTP 500: HTTP 500"},
      {0, R"(["error"])", Permission::None, std::nullopt, "Kavo answered HTTP 0: HTTP 0"},
  };
  for (const OutcomeCase& c : cases) {
    // The reply is built from the status and body alone.
    ApiOutcome outcome = http::interpret_reply(Reply{c.status, c.body}, c.permission);
    SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
    if (c.data) {
      ASSERT_TRUE(outcome.ok()) << outcome.message();
      // Data is compared through compact JSON, so spacing in the body does not matter.
      EXPECT_EQ(json::write_compact(*outcome), *c.data);
    } else {
      ASSERT_FALSE(outcome.ok());
      EXPECT_EQ(outcome.message(), c.message);
    }
  }
}

// The body may be padded on either side with Unicode white space, mixed freely with ASCII spaces
// and line breaks, and still parse; the padding never reaches the data.
TEST(InterpretReply, UnicodeWhiteSpaceAroundTheBodyIsAllowed) {
  const std::string nbsp = "\u00a0";         // NO-BREAK SPACE
  const std::string ideographic = "\u3000";  // IDEOGRAPHIC SPACE
  // White space inside a string is the string's own.
  const std::string envelope = R"({"ok":true,"data":{"a":")" + nbsp + R"(x"}})";
  const std::string data = R"({"a":")" + nbsp + R"(x"})";
  for (const std::string& body :
       {nbsp + envelope + ideographic, ideographic + " \r\n" + nbsp + envelope + "\n" + nbsp,
        "\u2028\u0085\v" + envelope + "\f\u205f"}) {
    SCOPED_TRACE(body);
    ApiOutcome outcome = http::interpret_reply(Reply{200, body}, Permission::None);
    ASSERT_TRUE(outcome.ok()) << outcome.message();
    EXPECT_EQ(json::write_compact(*outcome), data);
  }
  // Between the tokens of the value only JSON's own four bytes separate, and a character that
  // is not White_Space (U+200B ZERO WIDTH SPACE) is not trimmed.
  for (const std::string& body :
       {R"({"ok":true,)" + nbsp + R"("data":1})", R"({"ok":true,"data":[)" + ideographic + "1]}",
        envelope + "\u200b", "\u200b" + envelope}) {
    SCOPED_TRACE(body);
    ApiOutcome outcome = http::interpret_reply(Reply{200, body}, Permission::None);
    ASSERT_FALSE(outcome.ok());
    // Rejected bodies get the same generic message as any body that does not parse.
    EXPECT_EQ(outcome.message(), "Kavo answered HTTP 200: HTTP 200");
  }
}

// Nesting beyond the depth limit is not truncated: the whole reply fails like unparsable JSON.
TEST(InterpretReply, AnswerNestedTooDeepCountsAsNull) {
  // The envelope is level 1, so data may hold 126 more levels.
  auto nested = [](int levels) {
    // For 2 levels this gives {"ok":true,"data":[[]]}.
    return R"({"ok":true,"data":)" + std::string(levels, '[') + std::string(levels, ']') + "}";
  };
  ApiOutcome deepest = http::interpret_reply(Reply{200, nested(126)}, Permission::None);
  ASSERT_TRUE(deepest.ok()) << deepest.message();
  EXPECT_TRUE(deepest->is_array());
  // One level deeper, the reply is refused with the generic message.
  ApiOutcome too_deep = http::interpret_reply(Reply{200, nested(127)}, Permission::None);
  ASSERT_FALSE(too_deep.ok());
  EXPECT_EQ(too_deep.message(), "Kavo answered HTTP 200: HTTP 200");
}

// ---- Whole requests against a scripted app ----

constexpr std::chrono::seconds kTimeout{20};

// The request head the client must send before its body headers: the request line, Host with the
// app's port, the bearer token, a JSON Accept and Connection: close, each line ending in CRLF.
std::string request_head(std::uint16_t port, const std::string& line, const std::string& token) {
  return line + "\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nAuthorization: Bearer " +
         token + "\r\nAccept: application/json\r\nConnection: close\r\n";
}

// The head and the body go out as one stream, whatever their sizes: a head too long for the
// stack buffer (a long token) and a body far larger than one write.
TEST(CallApi, RequestWithBodyIsSentExactly) {
  struct Case {
    std::string token;
    std::string body;
  };
  const Case cases[] = {
      // The token is used exactly as stored, spaces and all.
      {" t\xC3\xA9ken ", R"({"durationMs":1500,"title":"Build \"done\""})"},
      {std::string(2000, 't'), R"({"text":")" + std::string(3 << 20, 'x') + R"("})"},
  };
  // Each case gets a fresh app and settings file, so the one pushed reply answers exactly this
  // call.
  for (const Case& c : cases) {
    ScriptedApp app;
    TempDir dir;
    std::string settings = app.write_settings(dir.path(), c.token);
    app.push(http_reply(200, R"({"ok":true,"data":{"shown":true}})"));

    ApiOutcome outcome =
        call_api(settings, "POST", "/v1/notify", c.body, Permission::Messages, kTimeout);
    ASSERT_TRUE(outcome.ok()) << outcome.message();
    EXPECT_EQ(json::write_compact(*outcome), R"({"shown":true})");

    ASSERT_EQ(app.requests().size(), 1u);
    // Compared with == rather than EXPECT_EQ, so a mismatch in a 3,145,728-byte body (3 << 20) is
    // not printed whole; the message shows only the first 300 bytes.
    EXPECT_TRUE(app.requests()[0] ==
                request_head(app.port(), "POST /v1/notify HTTP/1.1", c.token) +
                    "Content-Type: application/json; charset=utf-8\r\nContent-Length: " +
                    std::to_string(c.body.size()) + "\r\n\r\n" + c.body)
        << app.requests()[0].substr(0, 300);
  }
}

// A request without a body still sends Content-Length: 0, but no Content-Type. With no reply
// pushed, the outcome is still ok, with null data.
TEST(CallApi, RequestWithoutBodyCarriesZeroLengthOnly) {
  ScriptedApp app;
  TempDir dir;
  // No token given, so the settings carry test-token, as the expected head shows.
  std::string settings = app.write_settings(dir.path());
  ApiOutcome outcome = call_api(settings, "GET", "/v1/clipboard?limit=5", std::nullopt,
                                Permission::ClipboardHistory, kTimeout);
  ASSERT_TRUE(outcome.ok()) << outcome.message();
  EXPECT_TRUE(outcome->is_null());
  ASSERT_EQ(app.requests().size(), 1u);
  EXPECT_EQ(app.requests()[0],
            request_head(app.port(), "GET /v1/clipboard?limit=5 HTTP/1.1", "test-token") +
                "Content-Length: 0\r\n\r\n");
}

// A TCP socket on 127.0.0.1 with a port of its own, closed with the object. Bound but not
// listening, it is a port on which nothing listens that nobody else can take meanwhile.
class LoopbackSocket {
 public:
  // Binds to port 0 on loopback, so the system picks a free port; getsockname then reads the
  // chosen port back into address_.
  LoopbackSocket() : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    address_.sin_family = AF_INET;
    address_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address_;
    EXPECT_EQ(::bind(fd_, addr(), sizeof address_), 0);
    EXPECT_EQ(::getsockname(fd_, addr(), &length), 0);
  }
  // Closing the descriptor frees the port.
  ~LoopbackSocket() { ::close(fd_); }
  // Not copyable, so one descriptor is never closed twice.
  LoopbackSocket(const LoopbackSocket&) = delete;
  LoopbackSocket& operator=(const LoopbackSocket&) = delete;
  int fd() const { return fd_; }
  // Port in host byte order.
  std::uint16_t port() const { return ntohs(address_.sin_port); }
  sockaddr* addr() { return reinterpret_cast<sockaddr*>(&address_); }

 private:
  int fd_;
  // Zeroed, so sin_port starts at 0 for the bind.
  sockaddr_in address_{};
};

#ifdef __linux__
// The connect step has its own limit, separate from the one-second read time-out passed here. It
// fails as kConnect with the text connection timed out.
TEST(Exchange, ConnectGivesUpAfterThreeSeconds) {
  // Linux drops new connection attempts while a listener's queue is full, so the exchange's
  // attempt never completes: this listener accepts nothing and its one queue place is taken.
  LoopbackSocket listener;
  // A backlog of 0 leaves room for just the one connection made next.
  ASSERT_EQ(::listen(listener.fd(), 0), 0);
  LoopbackSocket queued;
  // This connection fills the queue, so the attempt made by exchange is dropped.
  ASSERT_EQ(::connect(queued.fd(), listener.addr(), sizeof(sockaddr_in)), 0);

  auto result = http::exchange(listener.port(), "t", "GET", "/v1/health", std::nullopt,
                               std::chrono::seconds(1));
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.kind(), FailureKind::kConnect);
  EXPECT_EQ(result.message(), "connection timed out");
}
#endif

TEST(Exchange, SilentAppEndsTheReadOnItsTimeOut) {
  // The listener's queue takes the connection and nobody ever answers: every wait for the reply
  // ends when its time-out says, not later, with the text of a receive that timed out.
  LoopbackSocket listener;
  ASSERT_EQ(::listen(listener.fd(), 4), 0);
  using std::chrono::milliseconds;
  // Time-outs from 1 ms to 2.5 s; each wait must last at least the time-out and less than one
  // second more.
  for (milliseconds timeout : {milliseconds(1), milliseconds(300), milliseconds(2500)}) {
    const auto start = std::chrono::steady_clock::now();
    auto result = http::exchange(listener.port(), "t", "GET", "/v1/health", std::nullopt, timeout);
    const auto took = std::chrono::steady_clock::now() - start;
    SCOPED_TRACE(std::to_string(timeout.count()) + " ms");
    ASSERT_FALSE(result.ok());
    // A read that timed out is kOther, unlike a connect failure.
    EXPECT_EQ(result.kind(), FailureKind::kOther);
    EXPECT_EQ(result.message(), platform::system_error_text(EAGAIN));
    EXPECT_GE(took, timeout);
    EXPECT_LT(took, timeout + std::chrono::seconds(1));
    // Take the connection off the queue so the next one has room.
    platform::UniqueFd taken(::accept(listener.fd(), nullptr, nullptr));
  }
}

// With nothing listening, the message depends on the switch in the settings. Switched on, it
// reports the refused connection with host and port; switched off, it tells the user to turn the
// local API on instead.
TEST(CallApi, NothingListening) {
  LoopbackSocket closed;
  TempDir dir;
  // The last argument is the on/off flag written into the settings file.
  std::string on = testing::write_settings_file(dir.path(), closed.port(), "t", true);
  ApiOutcome outcome = call_api(on, "GET", "/v1/health", std::nullopt, Permission::None, kTimeout);
  ASSERT_FALSE(outcome.ok());
  EXPECT_EQ(outcome.message(),
            "Could not reach Kavo at 127.0.0.1:" + std::to_string(closed.port()) + " (" +
                platform::system_error_text(ECONNREFUSED) + "). Is Kavo running?");

  std::string off = testing::write_settings_file(dir.path(), closed.port(), "t", false);
  outcome = call_api(off, "GET", "/v1/health", std::nullopt, Permission::None, kTimeout);
  ASSERT_FALSE(outcome.ok());
  EXPECT_EQ(outcome.message(),
            "Kavo's local API is switched off. Turn it on in Kavo > Settings > Local API, then try "
            "again.");
}

// The off switch shapes the message only when nothing answers. Here the app answers anyway, and
// its 403 is interpreted as usual.
TEST(CallApi, SwitchedOffButAnsweringUsesTheAnswer) {
  ScriptedApp app;
  TempDir dir;
  std::string settings = app.write_settings(dir.path(), "test-token", false);
  app.push(http_reply(403, R"({"ok":false,"error":"Messages are off."})"));
  ApiOutcome outcome =
      call_api(settings, "POST", "/v1/notify", "{}", Permission::Messages, kTimeout);
  ASSERT_FALSE(outcome.ok());
  EXPECT_EQ(outcome.message(),
            "Kavo refused: Messages are off. Turn on \"Allow messages\" in Kavo > Settings > Local "
            "API.");
}

TEST(CallApi, MissingSettingsFileIsReported) {
  TempDir dir;
  // The path is quoted in full in the message.
  const std::string path = dir.path() + "/local-api.json";
  ApiOutcome outcome =
      call_api(path, "GET", "/v1/health", std::nullopt, Permission::None, kTimeout);
  ASSERT_FALSE(outcome.ok());
  EXPECT_EQ(outcome.message(), "Kavo's local API settings were not found at " + path +
                                   ". Open Kavo, go to Settings > Local API and switch it on.");
}

// Three replies serve three calls in order. The third is chunked: "{\"ok\"" is 5 bytes and the
// rest is 16 bytes, hence sizes 5 and 10 in hexadecimal.
TEST(CallApi, BrokenRepliesOverTheConnection) {
  ScriptedApp app;
  TempDir dir;
  std::string settings = app.write_settings(dir.path());
  app.push(ScriptedReply{"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc"});
  // Larger than the cap: the app is still writing when kavo stops reading and closes.
  app.push(ScriptedReply{"HTTP/1.1 200 OK\r\n\r\n" + std::string(6 * 1024 * 1024, ' ')});
  app.push(
      ScriptedReply{"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                    "5\r\n{\"ok\"\r\n10\r\n:true,\"data\":42}\r\n0\r\n\r\n"});

  ApiOutcome outcome =
      call_api(settings, "GET", "/v1/health", std::nullopt, Permission::None, kTimeout);
  ASSERT_FALSE(outcome.ok());
  // A short Content-Length body is a protocol failure, with the read error in parentheses.
  EXPECT_EQ(outcome.message(), "Kavo did not answer properly (failed to fill whole buffer).");

  outcome = call_api(settings, "GET", "/v1/health", std::nullopt, Permission::None, kTimeout);
  ASSERT_FALSE(outcome.ok());
  // The body cut at the cap is only spaces, which is not JSON, so reading succeeds and
  // interpretation fails.
  EXPECT_EQ(outcome.message(), "Kavo answered HTTP 200: HTTP 200");

  outcome = call_api(settings, "GET", "/v1/health", std::nullopt, Permission::None, kTimeout);
  ASSERT_TRUE(outcome.ok()) << outcome.message();
  EXPECT_EQ(json::write_compact(*outcome), "42");
}

// A read that times out is reported as an improper answer with the EAGAIN text, not as a failure
// to reach the app.
TEST(CallApi, ReadTimeOutIsAProtocolFailure) {
  ScriptedApp app;
  TempDir dir;
  std::string settings = app.write_settings(dir.path());
  // The app's destructor cuts the delay short once the test is done.
  app.push(http_reply(200, R"({"ok":true})", std::chrono::seconds(30)));
  ApiOutcome outcome = call_api(settings, "GET", "/v1/health", std::nullopt, Permission::None,
                                std::chrono::seconds(1));
  ASSERT_FALSE(outcome.ok());
  EXPECT_EQ(outcome.message(),
            "Kavo did not answer properly (" + platform::system_error_text(EAGAIN) + ").");
}

TEST(CallApi, ATimeOutTooLongForTheClockWaitsForTheReply) {
  // Past the clock's range the deadline saturates: the read waits for the app, as a long
  // time-out should, rather than overflowing into an instant time-out.
  ScriptedApp app;
  TempDir dir;
  std::string settings = app.write_settings(dir.path());
  using std::chrono::seconds;
  // The largest whole number of seconds that nanoseconds can hold, about 9.2e9 s.
  constexpr seconds kLastInNanoseconds =
      std::chrono::duration_cast<seconds>(std::chrono::nanoseconds::max());
  // Values at, around and far past that limit; 2^40 s is about 1.1e12 s, over a hundred times what
  // nanoseconds can hold.
  for (seconds timeout : {seconds::max(), kLastInNanoseconds, kLastInNanoseconds - seconds(1),
                          seconds(std::int64_t{1} << 40)}) {
    SCOPED_TRACE(timeout.count());
    app.push(http_reply(200, R"({"ok":true,"data":7})", std::chrono::milliseconds(200)));
    ApiOutcome outcome =
        call_api(settings, "GET", "/v1/health", std::nullopt, Permission::None, timeout);
    ASSERT_TRUE(outcome.ok()) << outcome.message();
    EXPECT_EQ(json::write_compact(*outcome), "7");
  }
  // exchange itself takes the largest nanosecond duration the same way and waits for the delayed
  // reply.
  app.push(http_reply(200, R"({"ok":true,"data":8})", std::chrono::milliseconds(200)));
  auto reply = http::exchange(app.port(), "test-token", "GET", "/v1/health", std::nullopt,
                              std::chrono::nanoseconds::max());
  ASSERT_TRUE(reply.ok()) << reply.message();
  EXPECT_EQ(reply->status, 200);
}

// A zero time-out cannot be set, and is reported with its own text inside the usual
// improper-answer wrapper.
TEST(CallApi, ZeroReadTimeOutIsRefused) {
  ScriptedApp app;
  TempDir dir;
  std::string settings = app.write_settings(dir.path());
  ApiOutcome outcome = call_api(settings, "GET", "/v1/health", std::nullopt, Permission::None,
                                std::chrono::seconds(0));
  ASSERT_FALSE(outcome.ok());
  EXPECT_EQ(outcome.message(), "Kavo did not answer properly (cannot set a 0 duration timeout).");
}

TEST(CallApi, PeerResetDuringALargeRequestIsAnErrorValue) {
  // SIGPIPE keeps its default action here, so a write that raised it would end the test binary.
  ScriptedApp app;
  TempDir dir;
  std::string settings = app.write_settings(dir.path());
  // The app resets once it has the request head, while kavo is still writing the body: more
  // than the loopback socket buffers can hold, so the write cannot have finished.
  ScriptedReply reset;
  // head_only has the app act once it has read the request head; reset makes that action a
  // connection reset.
  reset.head_only = true;
  reset.reset = true;
  app.push(reset);

  // 16,777,216 bytes of x as a JSON string, far more than the loopback buffers hold.
  ApiOutcome outcome =
      call_api(settings, "PUT", "/v1/note", json::write_compact(std::string(16 * 1024 * 1024, 'x')),
               Permission::Changes, kTimeout);
  ASSERT_FALSE(outcome.ok());
  // The system reports a reset during a blocked write as either of these.
  const std::string reset_text = platform::system_error_text(ECONNRESET);
  const std::string pipe_text = platform::system_error_text(EPIPE);
  EXPECT_TRUE(outcome.message() == "Kavo did not answer properly (" + reset_text + ")." ||
              outcome.message() == "Kavo did not answer properly (" + pipe_text + ").")
      << outcome.message();
}

// Eight threads each make five calls with distinct bodies numbered 0 to 39. Every call must
// succeed, and the app must receive each body exactly once, in any order.
TEST(CallApi, ConcurrentCallsAreIndependent) {
  ScriptedApp app;
  TempDir dir;
  std::string settings = app.write_settings(dir.path());
  constexpr int kThreads = 8;
  constexpr int kCallsEach = 5;
  std::vector<std::thread> threads;
  std::vector<int> successes(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kCallsEach; ++i) {
        const std::string body = "{\"n\":" + std::to_string(t * kCallsEach + i) + "}";
        ApiOutcome outcome =
            call_api(settings, "POST", "/v1/todos", body, Permission::Changes, kTimeout);
        // Each thread writes only its own slot, so the counters need no lock.
        if (outcome.ok()) ++successes[t];
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(successes[t], kCallsEach) << "thread " << t;

  std::vector<std::string> bodies;
  // app.body(i) is the body part of the i-th recorded request.
  for (std::size_t i = 0; i < app.requests().size(); ++i) bodies.push_back(app.body(i));
  std::sort(bodies.begin(), bodies.end());
  std::vector<std::string> expected;
  for (int n = 0; n < kThreads * kCallsEach; ++n) {
    expected.push_back(R"({"n":)" + std::to_string(n) + "}");
  }
  // Both lists are sorted the same way as strings, so the order in which the threads reached the
  // app does not matter.
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(bodies, expected);
}

}  // namespace
}  // namespace kavo
