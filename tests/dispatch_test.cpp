// Page calls by name: unknown or internal names and arguments of the wrong
// type are refused with a text the page can show, before any method runs.

#include "bridge/api.h"
#include "bridge/dispatch.h"

#include <gtest/gtest.h>

namespace tavrin {
namespace {

// The name is checked first, so "_stream" is unknown whatever its arguments. Then arguments are
// checked in order and the first bad one is named: {"id", "5"} passes session_id and fails on
// offset.
TEST(Dispatch, RefusesUnknownNamesAndWrongArgumentTypes) {
  struct Case {
    const char* method;
    Json args;
    const char* error;
  };
  // Real methods that the page may not call get the same text as names that do not exist. A
  // missing required argument reads like one of the wrong type, and true does not count as a
  // number.
  const std::vector<Case> cases = {
      {"no_such_method", Json::array(), "未知方法: no_such_method"},
      {"", Json::array(), "未知方法: "},
      {"_stream", Json::array({"s", Json::array()}), "未知方法: _stream"},
      {"set_window", Json::array({nullptr}), "未知方法: set_window"},
      {"window", Json::array(), "未知方法: window"},
      {"get_session_messages", Json::array(), "参数无效: session_id 应为文本"},
      {"get_session_messages", Json::array({5}), "参数无效: session_id 应为文本"},
      {"get_session_messages", Json::array({Json::array({"id"})}), "参数无效: session_id 应为文本"},
      {"get_session_messages", Json::array({"id", "5"}), "参数无效: offset 应为数字"},
      {"get_session_messages", Json::array({"id", 0, true}), "参数无效: limit 应为数字"},
      {"get_session_messages", Json::array({"id", 0, Json::object()}), "参数无效: limit 应为数字"},
      {"render_markdown", Json::array(), "参数无效: text 应为文本"},
      {"render_markdown", Json::array({Json{{"text", "x"}}}), "参数无效: text 应为文本"},
      {"send_message_with_files", Json::array({42}), "参数无效: text 应为文本"},
      {"send_message_with_files", Json::array({"hi", "a.png"}), "参数无效: images 应为列表"},
      {"send_message_with_files", Json::array({"hi", Json::array(), Json{{"name", "f"}}}),
       "参数无效: files 应为列表"},
  };
  // One object serves all the cases, since a refused call never reaches it.
  Api api;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.args.dump());
    try {
      // Must throw; getting past this line means the call was accepted.
      dispatch_page_call(api, c.method, c.args);
      ADD_FAILURE() << "accepted";
    } catch (const PageError& e) {
      EXPECT_EQ(std::string(e.what()), c.error);
    }
  }
  // The name test has to agree with the refusals above.
  EXPECT_FALSE(is_page_method("_stream"));
  EXPECT_FALSE(is_page_method("set_window"));
  EXPECT_TRUE(is_page_method("get_state"));
}

TEST(Dispatch, AnswersWellTypedCalls) {
  Api api;
  // The result comes back directly as the rendered HTML, with its final newline.
  EXPECT_EQ(dispatch_page_call(api, "render_markdown", Json::array({"**x**"})),
            "<p><strong>x</strong></p>\n");
  // Arguments that are not a list count as none.
  EXPECT_THROW(dispatch_page_call(api, "render_markdown", Json{{"0", "x"}}), PageError);
}

}  // namespace
}  // namespace tavrin
