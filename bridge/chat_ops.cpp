#include "bridge/api.h"
#include "chat/markdown.h"

namespace tavrin {

std::string Api::render_markdown(const std::string& text) { return tavrin::render_markdown(text); }

}  // namespace tavrin
