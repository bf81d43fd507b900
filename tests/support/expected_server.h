// What kavo mcp tells every host about itself, as the tests expect it: the server's instructions
// and the names of the built-in tools. The one copy is in instructions.txt and builtin_tools.txt
// next to this header, which the interop test (tests/interop) reads too.
#pragma once

#include <string>
#include <vector>

namespace kavo::testing {

// The instructions initialize gives, without the file's closing newline.
const std::string& expected_instructions();

// The built-in tool names in the order tools/list gives them.
const std::vector<std::string>& builtin_tool_names();

}  // namespace kavo::testing
