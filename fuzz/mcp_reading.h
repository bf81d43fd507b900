// How the MCP target reads the lines that go in and come out, in a translation unit of its own:
// it is built with a copy of the JSON reader that carries no coverage (fuzz/CMakeLists.txt), so
// the target's own reading neither guides libFuzzer nor pays for its tracing. Values come back
// in compact form, for the target to read into the server's own values where it compares them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace mcp_fuzz {

// What the server will make of a request line's value.
struct RequestLine {
  bool json = false;       // the JSON reader takes it
  bool cancel = false;     // a cancel notification (no id or a null one) with a requestId
  std::string request_id;  // for a cancel, the id it names
};

// The members of a written line that the checks look at. As in any parsed object, a later
// duplicate member replaces the earlier one.
struct WrittenLine {
  bool json = false;       // the JSON reader takes it
  bool object = false;     // and it is an object
  bool jsonrpc_2 = false;  // "jsonrpc" is the string "2.0"
  bool has_id = false;
  std::string id;
  bool has_result = false;
  bool has_error = false;
  bool error_code_negative = false;  // error.code is a negative integer
  std::int64_t error_code = 0;
  bool error_message = false;    // error.message is a string
  bool progress_method = false;  // "method" is the string "notifications/progress"
  bool has_params = false;
  bool params_message = false;  // params.message is a string
  bool has_token = false;
  std::string token;  // params.progressToken
  bool progress_uint = false;
  std::uint64_t progress = 0;
  bool has_total = false;
  bool total_uint = false;
  std::uint64_t total = 0;
};

// Each reads in one pass through the reader's cursor, building only the values it gives back;
// text is room for the strings they compare. The results keep their room from call to call.
void read_request_line(std::string_view value, RequestLine& out, std::string& text);
void read_written_line(std::string_view line, WrittenLine& w, std::string& text);

}  // namespace mcp_fuzz
