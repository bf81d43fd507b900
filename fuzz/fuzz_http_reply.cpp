// The HTTP reply reader on arbitrary bytes, fed from memory. The first byte says how they arrive:
// the largest single read (its low three bits), and what comes after them: the end of the stream
// or, with bit 3, a read error. Every outcome must be a reply with a UTF-8 body or one of the
// exchange's texts. libFuzzer's length limit keeps inputs far below the reader's 4 MiB cap, which
// the unit tests reach instead: a run spent filling it would test little else.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "http.h"
#include "string_source.h"
#include "text.h"

namespace {

using kavo::fuzz::check;
using kavo::testing::StringSource;

constexpr std::size_t kReaderBuffer = 8 * 1024;
constexpr std::string_view kResetText = "Connection reset by peer (os error 104)";

// The input through StringSource, with a check of each read the reader asks for.
class FuzzSource : public kavo::http::ByteSource {
 public:
  FuzzSource(std::string_view bytes, std::uint8_t mode)
      : bytes_(bytes, max_read(mode), end(mode)) {}

  kavo::Result<std::size_t> read(char* buffer, std::size_t size) override {
    check(size > 0, "read of 0 bytes");
    check(size <= kReaderBuffer, "read larger than the reader's buffer");
    return bytes_.read(buffer, size);
  }

 private:
  static std::size_t max_read(std::uint8_t mode) {
    constexpr std::size_t kMaxReads[] = {SIZE_MAX, 1, 2, 3, 7, 64, 4096, kReaderBuffer};
    return kMaxReads[mode & 7];
  }
  static std::optional<std::string> end(std::uint8_t mode) {
    if (mode & 8) return std::string(kResetText);
    return std::nullopt;
  }

  StringSource bytes_;
};

bool starts_with(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

bool is_known_failure(std::string_view message) {
  return message == "stream did not contain valid UTF-8" ||
         message == "failed to fill whole buffer" || message == kResetText ||
         starts_with(message, "unexpected reply ") || starts_with(message, "bad chunk size ");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  FuzzSource source(bytes, data[0]);
  auto reply = kavo::http::read_reply(source);
  if (reply) {
    check(kavo::text::is_valid_utf8(reply->body), "reply body is not UTF-8", reply->body);
    // Lossy decoding turns each bad byte into at most three.
    check(reply->body.size() <= 3 * bytes.size(), "reply body larger than the input allows");
    return 0;
  }
  check(is_known_failure(reply.message()), "unknown failure text", reply.message());
  // Failure texts end up in user messages and JSON answers.
  check(kavo::text::is_valid_utf8(reply.message()), "failure text is not UTF-8", reply.message());
  return 0;
}
