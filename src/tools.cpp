#include "tools.h"

#include <cstdlib>
#include <string>

#include "json_reader.h"
#include "json_writer.h"
#include "plugin_tools.h"

namespace kavo {
namespace {

std::string write_builtin_list() {
  std::string text;
  for (const BuiltinTool* tool : kBuiltinTools) {
    Result<json::Value> description = json::parse(tool->description);
    // The descriptions are fixed text that the tests read on every build; one that does not
    // parse is a fault in the program itself, not something to work around.
    if (!description) std::abort();
    if (!text.empty()) text += ',';
    json::write_compact(*description, text);
  }
  return text;
}

}  // namespace

const std::string& builtin_tool_list_text() {
  static const std::string text = write_builtin_list();
  return text;
}

ToolResult call_tool(const ApiCall& api, std::string_view name, const json::Object& args,
                     const Source& source) {
  // The built-in names are looked up first, so none of them can ever go to a plugin.
  for (const BuiltinTool* tool : kBuiltinTools) {
    if (tool->name == name) return tool->run(api, args, source);
  }
  if (is_plugin_tool_name(name)) return call_plugin_tool(api, name, args);
  return ToolResult::invalid_call("Unknown tool: " + std::string(name));
}

ToolWait describe_wait(std::string_view name, const json::Object& args) {
  for (const BuiltinTool* tool : kBuiltinTools) {
    if (tool->name == name) return tool->wait != nullptr ? tool->wait(args) : ToolWait{};
  }
  if (is_plugin_tool_name(name)) {
    return ToolWait{"the plugin " + std::string(name.substr(0, name.find("__"))), std::nullopt};
  }
  return ToolWait{};
}

}  // namespace kavo
