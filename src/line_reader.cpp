/*
 * Reads a descriptor line by line through a fixed buffer. A line found whole in that buffer is
 * returned as a view into it. A line that spans reads is gathered in a LineBuffer, and once
 * growing that buffer fails the line is marked lost and its remaining bytes are dropped. Each call
 * to next() first empties the previous long line, which is why a returned view lasts only until
 * the next call.
 */
#include "line_reader.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "platform.h"

namespace kavo::mcp {

LineBuffer::~LineBuffer() { std::free(data_); }

// Memory of up to keep bytes stays for later lines; a larger block is freed whole rather than
// shrunk.
void LineBuffer::clear(std::size_t keep) {
  size_ = 0;
  if (capacity_ > keep) {
    std::free(data_);
    data_ = nullptr;
    capacity_ = 0;
  }
}

bool LineBuffer::append(const char* bytes, std::size_t n) {
  if (n == 0) return true;
  if (n > capacity_ - size_) {
    // Growth at least doubles: capacity 8192, size 8000 and n 500 give max(8500, 16384) = 16384.
    std::size_t wanted = std::max(size_ + n, capacity_ * 2);
    void* grown = std::realloc(data_, wanted);
    if (grown == nullptr) return false;
    data_ = static_cast<char*>(grown);
    capacity_ = wanted;
  }
  std::memcpy(data_ + size_, bytes, n);
  size_ += n;
  return true;
}

std::optional<std::string_view> LineReader::next() {
  long_line_.clear(kKeptLineCapacity);
  lost_ = false;
  for (;;) {
    if (pos_ < end_) {
      const char* start = buffer_ + pos_;
      std::size_t available = end_ - pos_;
      const void* lf = std::memchr(start, '\n', available);
      if (lf != nullptr) {
        std::size_t n = static_cast<std::size_t>(static_cast<const char*>(lf) - start);
        pos_ += n + 1;
        std::string_view line(start, n);
        // If earlier pieces were kept, the last piece joins them; for a lost line the view is
        // empty, and lost() tells why.
        if (!long_line_.empty() || lost_) {
          keep(start, n);
          line = long_line_.view();
        }
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        return line;
      }
      keep(start, available);
      pos_ = end_;
    }
    if (ended_) return std::nullopt;
    ssize_t n = platform::read_some(fd_, buffer_, sizeof buffer_);
    if (n < 0) {
      ended_ = true;
      return std::nullopt;
    }
    if (n == 0) {
      ended_ = true;
      // A final line with no line feed is still returned, without its carriage return being
      // stripped.
      if (long_line_.empty() && !lost_) return std::nullopt;
      return long_line_.view();
    }
    pos_ = 0;
    end_ = static_cast<std::size_t>(n);
  }
}

void LineReader::keep(const char* bytes, std::size_t n) {
  if (lost_) return;
  if (!long_line_.append(bytes, n)) {
    lost_ = true;
    long_line_.clear(0);
  }
}

}  // namespace kavo::mcp
