// The MCP server on arbitrary input lines. The server offers no per-line entry point, so each
// input runs a whole serve_mcp over pipes: the bytes and then the end of input go in, and the
// output is drained on a thread. The settings path names no file, so every tool call is answered
// at once with a failure and no connection is made. Every line must give at most one answer,
// every answer must be one whole JSON-RPC 2.0 line, and exactly the lines whose value (without
// the Unicode white space around it) the JSON reader refuses must be answered with a parse error.
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <thread>

#include "fuzz_check.h"
#include "json.h"
#include "mcp.h"
#include "platform.h"
#include "text.h"

namespace {

using kavo::fuzz::check;
using kavo::platform::UniqueFd;

constexpr const char* kNoSettings = "/nonexistent/kavo-fuzz/local-api.json";

struct Pipe {
  UniqueFd read_end;
  UniqueFd write_end;
};

Pipe make_pipe() {
  int fds[2];
  check(::pipe(fds) == 0, "pipe failed");
  return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

struct LineCounts {
  std::size_t answerable = 0;
  std::size_t not_json = 0;
};

// The lines the server reads before it stops: it ends its input at the first line that is not
// UTF-8, and blank lines are skipped without an answer.
LineCounts count_lines(std::string_view input) {
  LineCounts count;
  while (!input.empty()) {
    std::size_t lf = input.find('\n');
    std::string_view line = input.substr(0, lf);
    input.remove_prefix(lf == std::string_view::npos ? input.size() : lf + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!kavo::text::is_valid_utf8(line)) break;
    std::string_view value = kavo::text::trim(line);
    if (value.empty()) continue;
    ++count.answerable;
    if (!kavo::json::parse(value).ok()) ++count.not_json;
  }
  return count;
}

// Checks one answer line; true when it is a parse error.
bool check_answer(std::string_view line) {
  auto parsed = kavo::json::parse(line);
  check(parsed.ok(), "answer is not JSON", line);
  check(parsed->is_object(), "answer is not an object", line);
  const std::string* version = parsed->find_string("jsonrpc");
  check(version != nullptr && *version == "2.0", "answer without \"jsonrpc\":\"2.0\"", line);
  check(parsed->find("id") != nullptr, "answer without an id", line);
  bool has_result = parsed->find("result") != nullptr;
  const kavo::json::Value* error = parsed->find("error");
  check(has_result != (error != nullptr), "answer needs exactly one of result and error", line);
  if (error != nullptr) {
    const kavo::json::Value* code = error->find("code");
    check(code != nullptr && code->is_int(), "error without a negative integer code", line);
    check(error->find_string("message") != nullptr, "error without a message", line);
    return code->as_int() == -32700;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // As in kavo itself: a closed pipe must give an error value, not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  Pipe in = make_pipe();
  Pipe out = make_pipe();

  // The server may stop reading early, so the input is written on a thread of its own; closing
  // the read end after the server returns releases a writer that is still blocked.
  std::thread writer([&in, input] {
    static_cast<void>(kavo::platform::write_all(in.write_end.get(), input));
    in.write_end.reset();
  });
  std::string output;
  std::thread drainer([&out, &output] {
    char buffer[4096];
    for (;;) {
      ssize_t n = ::read(out.read_end.get(), buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      output.append(buffer, static_cast<std::size_t>(n));
    }
  });

  int status =
      kavo::serve_mcp(in.read_end.get(), out.write_end.get(), kavo::api_call_for(kNoSettings));
  in.read_end.reset();
  out.write_end.reset();
  writer.join();
  drainer.join();

  check(status == 0, "serve_mcp did not return 0");
  check(output.empty() || output.back() == '\n', "output ends in a partial line", output);
  std::size_t answers = 0;
  std::size_t parse_errors = 0;
  std::string_view rest = output;
  while (!rest.empty()) {
    std::size_t lf = rest.find('\n');
    if (check_answer(rest.substr(0, lf))) ++parse_errors;
    rest.remove_prefix(lf + 1);
    ++answers;
  }
  LineCounts lines = count_lines(input);
  check(answers <= lines.answerable, "more answers than request lines", output);
  check(parse_errors == lines.not_json, "parse errors differ from the lines that are not JSON",
        output);
  return 0;
}
