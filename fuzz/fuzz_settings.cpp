// The settings record reader on arbitrary bytes: it must never crash, and every fault must be a
// reader or record fault with its position.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_check.h"
#include "settings.h"

namespace {

bool is_record_phrase(std::string_view phrase) {
  for (std::string_view start : {"missing field `", "duplicate field `",
                                 "invalid type: ", "invalid value: ", "invalid length "}) {
    if (phrase.substr(0, start.size()) == start) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  auto api = kavo::parse_local_api(input);
  if (api) return 0;
  auto phrase = kavo::fuzz::fault_phrase(api.message());
  kavo::fuzz::check(phrase.has_value(), "fault without a position", api.message());
  kavo::fuzz::check(kavo::fuzz::is_json_phrase(*phrase) || is_record_phrase(*phrase),
                    "unknown fault phrase", api.message());
  return 0;
}
