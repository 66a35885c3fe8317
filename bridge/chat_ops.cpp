/*
 * Joins the page's rendering, sending and stopping calls to the chat functions; the tavrin::
 * prefix keeps each member from calling itself.
 */
#include "bridge/api.h"
#include "chat/compose.h"
#include "chat/markdown.h"
#include "chat/reply_worker.h"

namespace tavrin {

std::string Api::render_markdown(const std::string& text) { return tavrin::render_markdown(text); }

Json Api::send_message_with_files(const std::string& text, const Json& images, const Json& files) {
  return tavrin::send_message_with_files(window(), text, images, files);
}

void Api::stop_stream() { tavrin::stop_stream(); }

}  // namespace tavrin
