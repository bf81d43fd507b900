// Standard input of kavo mcp, one line at a time.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace kavo::mcp {

// The text of a line that spans reads, grown with realloc: a large buffer then grows by having
// its pages remapped instead of copied into a new one, so a line of any length takes about its
// own size in memory, not twice that while it is copied.
class LineBuffer {
 public:
  LineBuffer() = default;
  LineBuffer(const LineBuffer&) = delete;
  LineBuffer& operator=(const LineBuffer&) = delete;
  ~LineBuffer();

  std::string_view view() const { return {data_, size_}; }
  bool empty() const { return size_ == 0; }
  // Empties the buffer; room above keep bytes is given back.
  void clear(std::size_t keep);
  // False, with the buffer as it was, when there is no memory for more.
  bool append(const char* bytes, std::size_t n);

 private:
  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

// Room kept between lines for the line reader and the main thread's answer: far more than
// ordinary requests need, far less than one huge line may take.
inline constexpr std::size_t kKeptLineCapacity = std::size_t{64} * 1024;

// Reads fd through one fixed buffer; a line may be of any length.
class LineReader {
 public:
  // cppcheck-suppress uninitMemberVar ; buffer_ is filled by a read before any byte is used
  explicit LineReader(int fd) : fd_(fd) {}

  // The next line without its line feed (and the carriage return before it), or nullopt when
  // the input has ended or reading failed. The view lasts until the next call. A line too long
  // for the memory left is read to its end and given as nothing but lost() set.
  std::optional<std::string_view> next();

  // Whether the last line given was too long to keep.
  bool lost() const { return lost_; }

  // Whether the next line has to be read from the descriptor: nothing of it is buffered, and the
  // input has not ended.
  bool drained() const { return pos_ == end_ && !ended_; }

  // Gives back what a long last line took now, rather than at the next call; its view ends.
  void let_go() { long_line_.clear(kKeptLineCapacity); }

 private:
  void keep(const char* bytes, std::size_t n);

  static constexpr std::size_t kReadBufferSize = 8192;
  int fd_;
  bool ended_ = false;
  bool lost_ = false;
  std::size_t pos_ = 0;
  std::size_t end_ = 0;
  char buffer_[kReadBufferSize];
  // A line that spans reads. It keeps up to kKeptLineCapacity from line to line; what one huge
  // line took is given back once it is done.
  LineBuffer long_line_;
};

}  // namespace kavo::mcp
