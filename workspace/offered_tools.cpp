#include "workspace/offered_tools.h"

#include "chat/tools.h"
#include "workspace/tools.h"

#include <memory>

namespace tavrin {

namespace {

class BuiltinTools : public ToolProvider {
 public:
  BuiltinTools() : tools_(builtin_tools()) {
    for (const Json& tool : tools_) names_.insert(tool["function"]["name"].get<std::string>());
  }

  // The whole table whatever the working folder: the name set that routing
  // reads comes from here, and a built-in name must reach the dispatcher
  // (which answers its no-folder reply) even while no folder is set.
  // Whether the tools are offered is decided by collect_offered_tools.
  ToolSet collect() override {
    ToolSet set;
    set.tools = tools_;
    for (const std::string& name : names_) set.tool_server_map[name] = nullptr;
    return set;
  }

  std::string call(const std::string& name, const Json& args, const ToolRoute&) override {
    return run_builtin_tool(name, args);
  }

 private:
  // Both made once and never changed, so concurrent reads need no lock.
  const Json tools_;
  std::set<std::string> names_;
};

}  // namespace

void register_builtin_tools() { register_tool_provider(ToolSource::Builtin, std::make_shared<BuiltinTools>()); }

}  // namespace tavrin
