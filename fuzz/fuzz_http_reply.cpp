// The HTTP reply reader on arbitrary bytes. The first byte says how they arrive: the largest
// single read (its low three bits), and what comes after them: the end of the stream, a read
// error (bit 3), or, for 0xff, filler bytes without end that only the reader's cap stops. Every
// outcome must be a reply with a UTF-8 body or one of the exchange's texts, and the reader must
// never take more than its cap.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "http.h"
#include "text.h"

namespace {

using kavo::fuzz::check;
using kavo::http::kMaxReplyBytes;

constexpr std::size_t kReaderBuffer = 8 * 1024;
constexpr std::string_view kResetText = "Connection reset by peer (os error 104)";

enum class After { kEnd, kError, kFiller };

class FuzzSource : public kavo::http::ByteSource {
 public:
  FuzzSource(std::string_view bytes, std::uint8_t mode) : bytes_(bytes) {
    constexpr std::size_t kMaxReads[] = {SIZE_MAX, 1, 2, 3, 7, 64, 4096, kReaderBuffer};
    max_read_ = kMaxReads[mode & 7];
    // Reaching the cap takes 4 MiB of reading, so one mode alone does it, with a filler that
    // keeps the reader on its fast ASCII paths.
    if (mode == 0xff) {
      after_ = After::kFiller;
    } else if (mode & 8) {
      after_ = After::kError;
    }
  }

  kavo::Result<std::size_t> read(char* buffer, std::size_t size) override {
    check(size > 0, "read of 0 bytes");
    check(size <= kReaderBuffer, "read larger than the reader's buffer");
    std::size_t n;
    if (!bytes_.empty()) {
      n = std::min({size, max_read_, bytes_.size()});
      std::memcpy(buffer, bytes_.data(), n);
      bytes_.remove_prefix(n);
    } else if (after_ == After::kFiller) {
      // Whole reads, so that reaching the cap stays cheap.
      n = size;
      std::memset(buffer, 'a', n);
    } else if (after_ == After::kError) {
      return kavo::fail(std::string(kResetText));
    } else {
      return std::size_t{0};
    }
    taken_ += n;
    check(taken_ <= kMaxReplyBytes, "reader took more than its cap");
    return n;
  }

 private:
  std::string_view bytes_;
  std::size_t max_read_ = SIZE_MAX;
  After after_ = After::kEnd;
  std::size_t taken_ = 0;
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
  FuzzSource source(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1), data[0]);
  auto reply = kavo::http::read_reply(source);
  if (reply) {
    check(kavo::text::is_valid_utf8(reply->body), "reply body is not UTF-8", reply->body);
    // Lossy decoding turns each bad byte into at most three.
    check(reply->body.size() <= 3 * kMaxReplyBytes, "reply body larger than the cap allows");
    return 0;
  }
  check(is_known_failure(reply.message()), "unknown failure text", reply.message());
  // Failure texts end up in user messages and JSON answers.
  check(kavo::text::is_valid_utf8(reply.message()), "failure text is not UTF-8", reply.message());
  return 0;
}
