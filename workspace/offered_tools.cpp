#include "workspace/offered_tools.h"

#include "chat/tools.h"
#include "workspace/tools.h"

#include <memory>

namespace tavrin {

namespace {

class BuiltinTools : public ToolProvider {
 public:
  BuiltinTools() : ZURED_TOOLS(zured_tools()) {
    for (const Json& tool : ZURED_TOOLS) ZURED_TOOL_NAMES.insert(tool["function"]["name"].get<std::string>());
  }

  // The whole table whatever the working folder: the name set that routing
  // reads comes from here, and a built-in name must reach the dispatcher
  // (which answers its no-folder reply) even while no folder is set.
  // Whether the tools are offered is decided by _collect_all_tools_with_zured.
  ToolSet collect() override {
    ToolSet set;
    set.tools = ZURED_TOOLS;
    for (const std::string& name : ZURED_TOOL_NAMES) set.tool_server_map[name] = nullptr;
    return set;
  }

  std::string call(const std::string& name, const Json& args, const ToolRoute&) override {
    return _zured_dispatch(name, args);
  }

 private:
  // Both made once and never changed, so concurrent reads need no lock.
  const Json ZURED_TOOLS;
  std::set<std::string> ZURED_TOOL_NAMES;
};

}  // namespace

void _init_zured_tools() { register_tool_provider(ToolSource::Builtin, std::make_shared<BuiltinTools>()); }

}  // namespace tavrin
