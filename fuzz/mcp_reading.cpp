/*
 * Reads one JSON line per call through the reader's streaming cursor, walking the members of a
 * top-level object once and noting only the facts the fuzz checks need in a RequestLine or
 * WrittenLine. Each file-local helper takes exactly one member and must use it up: when its kind
 * does not match, check() passes over the value and the helper's flag stays false.
 * read_written_line hands the error and params objects to read_error and read_params, which clear
 * their own flags first. The json flag comes from whether the whole read succeeded, so other flags
 * can already be set when json ends up false.
 */
#include "mcp_reading.h"

#include "json_reader.h"
#include "json_value.h"
#include "json_writer.h"

namespace mcp_fuzz {

namespace {

using kavo::Status;
using kavo::json::Cursor;
using kavo::json::Value;

// Takes a member, noting whether it is the string expected.
Status string_is(Cursor& member, std::string_view expected, std::string& text, bool& is) {
  is = false;
  // The kind is looked at before anything is read, so a non-string is passed over with check() and
  // is never read as text.
  auto kind = member.kind();
  if (!kind) return kind.failure();
  if (*kind != Cursor::Kind::kString) return member.check();
  Status read = member.read_string(text);
  is = read.ok() && text == expected;
  return read;
}

// Takes a member, noting whether it is of the kind expected.
Status kind_is(Cursor& member, Cursor::Kind expected, bool& is) {
  auto kind = member.kind();
  if (!kind) return kind.failure();
  is = *kind == expected;
  return member.check();
}

// Takes a member, noting whether it is a non-negative integer and which.
Status unsigned_number(Cursor& member, bool& is, std::uint64_t& number) {
  is = false;
  auto kind = member.kind();
  if (!kind) return kind.failure();
  // Only numbers are read into a Value; any other kind is passed over, leaving is false and number
  // untouched.
  if (*kind != Cursor::Kind::kNumber) return member.check();
  kavo::Result<Value> read = member.read();
  if (!read) return read.failure();
  is = read->is_uint();
  // number changes only for a non-negative integer, so a value like -1 leaves the last number in
  // place, to be read only where is is true.
  if (is) number = read->as_uint();
  return kavo::ok_status();
}

// Takes a member into out in compact form.
Status compact(Cursor& member, std::string& out) {
  kavo::Result<Value> read = member.read();
  if (!read) return read.failure();
  // write_compact is given out with its earlier contents removed, so the room kept from an earlier
  // call holds only this value.
  out.clear();
  kavo::json::write_compact(*read, out);
  return kavo::ok_status();
}

Status read_error(Cursor& error, WrittenLine& w) {
  // Clearing here lets a later duplicate "error" member replace everything an earlier one set.
  w.error_code_negative = false;
  w.error_message = false;
  auto kind = error.kind();
  if (!kind) return kind.failure();
  if (*kind != Cursor::Kind::kObject) return error.check();
  return error.members([&](std::string_view key, Cursor& member) -> Status {
    if (key == "code") {
      // Cleared again for each "code", so a later duplicate code that is not negative undoes an
      // earlier one.
      w.error_code_negative = false;
      auto code_kind = member.kind();
      if (!code_kind) return code_kind.failure();
      if (*code_kind != Cursor::Kind::kNumber) return member.check();
      kavo::Result<Value> code = member.read();
      if (!code) return code.failure();
      // A code of -32600 sets the flag and stores the code; a code of 0 leaves the flag false and
      // error_code as it was.
      w.error_code_negative = code->is_int() && code->as_int() < 0;
      if (w.error_code_negative) w.error_code = code->as_int();
      return kavo::ok_status();
    }
    if (key == "message") return kind_is(member, Cursor::Kind::kString, w.error_message);
    return member.check();
  });
}

Status read_params(Cursor& params, WrittenLine& w) {
  // As in read_error, a later duplicate "params" starts from cleared flags.
  w.params_message = w.has_token = w.progress_uint = w.has_total = w.total_uint = false;
  auto kind = params.kind();
  if (!kind) return kind.failure();
  if (*kind != Cursor::Kind::kObject) return params.check();
  return params.members([&](std::string_view key, Cursor& member) -> Status {
    if (key == "message") return kind_is(member, Cursor::Kind::kString, w.params_message);
    if (key == "progress") return unsigned_number(member, w.progress_uint, w.progress);
    if (key == "progressToken") {
      // The flag is set before the value is read; if that read fails, the whole line fails and
      // json ends false.
      w.has_token = true;
      return compact(member, w.token);
    }
    if (key == "total") {
      w.has_total = true;
      return unsigned_number(member, w.total_uint, w.total);
    }
    return member.check();
  });
}

}  // namespace

void read_request_line(std::string_view value, RequestLine& out, std::string& text) {
  out.json = out.cancel = false;
  bool is_object = false;
  // Starts true, so a request without "id" counts as a notification; an "id" of any kind other
  // than null makes it false.
  bool id_null = true;
  bool cancel = false;
  bool has_request_id = false;
  Status read = kavo::json::read_text(value, [&](Cursor& whole) -> Status {
    auto kind = whole.kind();
    if (!kind) return kind.failure();
    if (*kind != Cursor::Kind::kObject) return whole.check();
    is_object = true;
    return whole.members([&](std::string_view key, Cursor& member) -> Status {
      if (key == "id") {
        auto id_kind = member.kind();
        if (!id_kind) return id_kind.failure();
        id_null = *id_kind == Cursor::Kind::kNull;
        return member.check();
      }
      if (key == "method") return string_is(member, "notifications/cancelled", text, cancel);
      if (key != "params") return member.check();
      // A later duplicate "params" without a requestId clears what an earlier one found.
      has_request_id = false;
      auto params_kind = member.kind();
      if (!params_kind) return params_kind.failure();
      if (*params_kind != Cursor::Kind::kObject) return member.check();
      return member.members([&](std::string_view name, Cursor& param) -> Status {
        if (name != "requestId") return param.check();
        has_request_id = true;
        return compact(param, out.request_id);
      });
    });
  });
  out.json = read.ok();
  // For example, {"method":"notifications/cancelled","params":{"requestId":7}} gives cancel true
  // and request_id "7"; adding "id":1 makes cancel false.
  out.cancel = out.json && is_object && id_null && cancel && has_request_id;
}

void read_written_line(std::string_view line, WrittenLine& w, std::string& text) {
  // All flags are cleared first; the strings and numbers keep their earlier contents and mean
  // something only where their flag is set.
  w.json = w.object = w.jsonrpc_2 = w.has_id = w.has_result = w.has_error = false;
  w.error_code_negative = w.error_message = w.progress_method = w.has_params = false;
  w.params_message = w.has_token = w.progress_uint = w.has_total = w.total_uint = false;
  Status read = kavo::json::read_text(line, [&](Cursor& value) -> Status {
    auto kind = value.kind();
    if (!kind) return kind.failure();
    if (*kind != Cursor::Kind::kObject) return value.check();
    w.object = true;
    return value.members([&](std::string_view key, Cursor& member) -> Status {
      if (key == "jsonrpc") return string_is(member, "2.0", text, w.jsonrpc_2);
      if (key == "id") {
        w.has_id = true;
        return compact(member, w.id);
      }
      if (key == "result") {
        w.has_result = true;
        return member.check();
      }
      if (key == "error") {
        w.has_error = true;
        return read_error(member, w);
      }
      if (key == "method") {
        return string_is(member, "notifications/progress", text, w.progress_method);
      }
      if (key == "params") {
        w.has_params = true;
        return read_params(member, w);
      }
      return member.check();
    });
  });
  w.json = read.ok();
}

}  // namespace mcp_fuzz
