// A byte source of bytes in memory for the HTTP reply reader. Header-only, so that tests and fuzz
// targets can use it without linking the test support library.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "http.h"
#include "result.h"

namespace kavo::testing {

// Bytes from memory, handed out at most max_read at a time; once they are used up, the end of
// the stream or, when end_error is set, that failure.
class StringSource : public http::ByteSource {
 public:
  explicit StringSource(std::string_view bytes, std::size_t max_read = SIZE_MAX,
                        std::optional<std::string> end_error = std::nullopt)
      : bytes_(bytes), max_read_(max_read), end_error_(std::move(end_error)) {}

  Result<std::size_t> read(char* buffer, std::size_t size) override {
    if (bytes_.empty()) {
      if (end_error_) return fail(*end_error_);
      return std::size_t{0};
    }
    const std::size_t n = std::min({size, max_read_, bytes_.size()});
    std::memcpy(buffer, bytes_.data(), n);
    bytes_.remove_prefix(n);
    return n;
  }

 private:
  std::string_view bytes_;
  std::size_t max_read_;
  std::optional<std::string> end_error_;
};

}  // namespace kavo::testing
