// The JSON reader on arbitrary bytes: it must never crash, every fault must be one of its
// positioned phrases, checking must agree with reading, and whatever it accepts must survive
// both writers unchanged.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "json_reader.h"
#include "json_writer.h"

using kavo::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  auto parsed = kavo::json::parse(input);
  // Checking without building (as the MCP reader does for values it does not keep) accepts and
  // refuses exactly as reading does, with the same fault at the same place.
  kavo::Status checked =
      kavo::json::read_text(input, [](kavo::json::Cursor& value) { return value.check(); });
  check(checked.ok() == parsed.ok() && (parsed.ok() || checked.message() == parsed.message()),
        "checking and reading disagree",
        (parsed.ok() ? std::string("read") : parsed.message()) +
            "\n  check: " + (checked.ok() ? std::string("accepted") : checked.message()));
  if (!parsed) {
    auto phrase = kavo::fuzz::fault_phrase(parsed.message());
    check(phrase.has_value(), "fault without a position", parsed.message());
    check(kavo::fuzz::is_json_phrase(*phrase), "unknown fault phrase", parsed.message());
    return 0;
  }

  std::string compact = kavo::json::write_compact(*parsed);
  auto from_compact = kavo::json::parse(compact);
  check(from_compact.ok(), "compact form does not read back",
        from_compact.ok() ? compact : from_compact.message() + "\n  " + compact);
  check(*from_compact == *parsed, "compact form reads back as a different value", compact);
  check(kavo::json::write_compact(*from_compact) == compact, "compact form is not stable", compact);

  std::string pretty = kavo::json::write_pretty(*parsed);
  auto from_pretty = kavo::json::parse(pretty);
  check(from_pretty.ok(), "pretty form does not read back",
        from_pretty.ok() ? pretty : from_pretty.message() + "\n  " + pretty);
  check(*from_pretty == *parsed, "pretty form reads back as a different value", pretty);
  return 0;
}
