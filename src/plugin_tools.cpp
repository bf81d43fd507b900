#include "plugin_tools.h"

#include <chrono>

#include "json_writer.h"

namespace kavo {

namespace {

// The list is fetched on the MCP server's main thread, which reads no further requests until it
// returns, so a slow app may hold it up only briefly.
constexpr std::chrono::seconds kListReadTimeout{8};
// A plugin tool may itself wait on the user or on slow work.
constexpr std::chrono::seconds kCallReadTimeout{135};

// The members of an entry that make up a tool description; everything else the app sends about
// a plugin tool stays out of what the agent sees.
constexpr std::string_view kDescriptionMembers[] = {"name", "title", "description", "inputSchema",
                                                    "annotations"};

}  // namespace

bool is_plugin_tool_name(std::string_view name) {
  return name.find("__") != std::string_view::npos;
}

json::Array list_plugin_tools(const ApiCall& api) {
  json::Array descriptions;
  // A failed list only means no plugin tools: the built-in tools are listed all the same and
  // the agent is not told.
  ApiOutcome outcome =
      api("GET", "/v1/mcp/tools", std::nullopt, Permission::None, kListReadTimeout);
  if (!outcome) return descriptions;
  const json::Value* tools = outcome->find("tools");
  if (tools == nullptr || !tools->is_array()) return descriptions;

  for (const json::Value& entry : tools->as_array()) {
    const std::string* name = entry.find_string("name");
    if (name == nullptr || !is_plugin_tool_name(*name)) continue;
    json::Object description;
    for (std::string_view member : kDescriptionMembers) {
      if (const json::Value* value = entry.find(member)) description.emplace(member, *value);
    }
    descriptions.emplace_back(std::move(description));
  }
  return descriptions;
}

ToolResult call_plugin_tool(const ApiCall& api, std::string_view name, const json::Object& args) {
  const std::string body = json::write_compact(json::Object{{"name", name}, {"arguments", args}});
  ApiOutcome outcome = api("POST", "/v1/mcp/tools/call", body, Permission::None, kCallReadTimeout);
  if (!outcome) return ToolResult::failure(outcome.message());
  if (const std::string* text = outcome->find_string("text")) return ToolResult::success(*text);
  return ToolResult::success("Done.");
}

}  // namespace kavo
