// Clipboard text: the real X11 commands on the test display, command
// selection with real stand-in commands on a private PATH, and the Windows
// and macOS choices with scripted system functions.

#include "bridge/api.h"
#include "base/clipboard.h"
#include "support/sandbox.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <stdexcept>

namespace tavrin::test {
namespace {

// Mixes quotes, command substitution, backticks, a backslash before a real newline, multibyte
// characters and two trailing newlines. Text that passed through a shell, or lost its last
// newlines on the way, no longer compares equal.
const std::string HOSTILE = "it's \"quoted\" $(touch /tmp/pwned) `id` ; rm -rf ~ \\n \\\n"
                            "第二行：中文，标点。\n\ttab 和 emoji \xF0\x9F\x98\x80\n\n";

// PATH replaced for the test's lifetime.
class ScopedPath {
 public:
  explicit ScopedPath(const std::string& value) {
    const char* old = std::getenv("PATH");
    had_ = old != nullptr;
    // The value is copied before setenv runs, because the pointer from getenv need not stay valid
    // once the environment changes.
    if (old) old_ = old;
    ::setenv("PATH", value.c_str(), 1);
  }
  // An unset PATH is unset again rather than set to empty, which is why had_ is kept apart from
  // old_.
  ~ScopedPath() {
    if (had_)
      ::setenv("PATH", old_.c_str(), 1);
    else
      ::unsetenv("PATH");
  }

 private:
  bool had_ = false;
  std::string old_;
};

// The interpreter is named by absolute path, and the scripts call /bin/cat the same way, because
// the tests run them with a PATH that holds only their own directory. Without the owner's execute
// bit the file could not be started as a command.
void write_script(const fs::path& path, const std::string& body) {
  create_file_with_contents(path, "#!/bin/sh\n" + body);
  fs::permissions(path, fs::perms::owner_all);
}

// --- Linux: command selection with real child processes ---------------------

TEST(ClipboardLinux, NothingInstalledCopyAnswersFalseWithItsLinePasteSaysNothing) {
  TempDir empty;
  // An empty directory as the whole PATH hides any clipboard tool the machine really has.
  ScopedPath path(empty.path().string());
  Api api;
  testing::internal::CaptureStdout();
  EXPECT_FALSE(api.copy_to_clipboard(HOSTILE));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "[Clipboard] Linux: 未找到 xclip/xsel/wl-copy\n");
  testing::internal::CaptureStdout();
  EXPECT_EQ(api.paste_from_clipboard(), "");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST(ClipboardLinux, OnlyWlCopyInstalledGetsTheTextOnStdinByteExact) {
  TempDir bin;
  const fs::path received = bin.path() / "received";
  write_script(bin.path() / "wl-copy", "/bin/cat > '" + received.string() + "'\n");
  // A paste that leaves out --no-newline gets exit code 9 instead of the text, so the option
  // itself is under test.
  write_script(bin.path() / "wl-paste", "[ \"$1\" = --no-newline ] || exit 9\n/bin/cat '" + received.string() + "'\n");
  ScopedPath path(bin.path().string());
  Api api;
  std::string big = HOSTILE;
  while (big.size() < 256 * 1024) big += big;  // beyond what one argument may carry
  // The empty string comes last on purpose: the file still holds the big text then, so it reads
  // back empty only if wl-copy was really run with empty input.
  for (const std::string& text : {HOSTILE, big, std::string()}) {
    testing::internal::CaptureStdout();
    EXPECT_TRUE(api.copy_to_clipboard(text));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(read_file(received), text);
    EXPECT_EQ(api.paste_from_clipboard(), text);
  }
}

TEST(ClipboardLinux, CommandThatFailsPassesToTheNextAndAllFailingIsNoCopy) {
  TempDir bin;
  const fs::path received = bin.path() / "received";
  // Reads all of its input before failing, so the exit code is the only thing that goes wrong, not
  // a broken pipe.
  write_script(bin.path() / "xclip", "/bin/cat > /dev/null\necho 'Error: cannot open display' >&2\nexit 1\n");
  // Acts only on its second argument. With --input or --output in another position no branch runs,
  // nothing is stored or printed, and the comparisons below fail.
  write_script(bin.path() / "xsel", "case \"$2\" in --input) /bin/cat > '" + received.string() +
                                        "';; --output) /bin/cat '" + received.string() + "';; esac\n");
  {
    ScopedPath path(bin.path().string());
    Api api;
    EXPECT_TRUE(api.copy_to_clipboard(HOSTILE));
    EXPECT_EQ(read_file(received), HOSTILE);
    EXPECT_EQ(api.paste_from_clipboard(), HOSTILE);
  }
  // With xsel gone, xclip is the only command left, so its exit code 1 is what both final messages
  // report. One capture spans both calls, which fixes the order of the two lines.
  fs::remove(bin.path() / "xsel");
  ScopedPath path(bin.path().string());
  Api api;
  testing::internal::CaptureStdout();
  EXPECT_FALSE(api.copy_to_clipboard(HOSTILE));
  EXPECT_EQ(api.paste_from_clipboard(), "");
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "[Clipboard] 复制最终失败: xclip 退出码 1\n[Clipboard] 粘贴最终失败: xclip 退出码 1\n");
}

TEST(ClipboardLinux, PastedBytesThatAreNotUtf8AreTheFinalFailure) {
  TempDir bin;
  // The doubled backslashes leave \377\376 for printf, which turns them into the bytes FF FE;
  // neither can occur in UTF-8. The script exits with 0, so only the check of the bytes can reject
  // this paste.
  write_script(bin.path() / "xclip", "/usr/bin/printf 'ab\\377\\376'\n");
  ScopedPath path(bin.path().string());
  testing::internal::CaptureStdout();
  EXPECT_EQ(Api().paste_from_clipboard(), "");
  // rfind with position 0 tests for a prefix; the wording after it is left open.
  EXPECT_EQ(testing::internal::GetCapturedStdout().rfind("[Clipboard] 粘贴最终失败: ", 0), 0u);
}

// The real commands against the test display. One test, so that no other
// clipboard test of this program runs on the display at the same time.
TEST(ClipboardLinux, RealXclipAndXselRoundTripOnTheDisplay) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no X display";
  const std::string full_path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
  if (::system("command -v xclip >/dev/null && command -v xsel >/dev/null") != 0)
    GTEST_SKIP() << "xclip or xsel is not installed";
  TempDir xsel_only;
  fs::create_symlink("/usr/bin/xsel", xsel_only.path() / "xsel");
  std::string big;
  while (big.size() < 200 * 1024) big += HOSTILE;

  Api api;
  for (const std::string& text : {HOSTILE, big}) {
    ASSERT_TRUE(api.copy_to_clipboard(text));  // xclip
    EXPECT_EQ(api.paste_from_clipboard(), text);
    {
      // The same Api object is used before, inside and after this block, so the choice of command
      // has to follow the PATH in force at each call.
      ScopedPath path(xsel_only.path().string());
      EXPECT_EQ(api.paste_from_clipboard(), text) << "xsel reads what xclip wrote";
      // The prefix makes this differ from what xclip stored, so the next paste cannot pass on old
      // contents.
      const std::string other = "xsel: " + HOSTILE;
      ASSERT_TRUE(api.copy_to_clipboard(other));
      EXPECT_EQ(api.paste_from_clipboard(), other);
    }
    EXPECT_EQ(api.paste_from_clipboard(), "xsel: " + HOSTILE) << "xclip reads what xsel wrote";
  }
}

// --- Windows and macOS: the choices, with scripted system functions ---------

struct Script {
  std::vector<CommandRequest> requests;
  CommandResult answer;
  ClipboardOps ops(std::function<void(const std::string&)> copy,
                   std::function<std::optional<std::string>()> paste) {
    ClipboardOps o;
    o.native_copy = std::move(copy);
    o.native_paste = std::move(paste);
    // The lambda holds a pointer to this Script, which must outlive the returned ops. The answer
    // is read at each call, so a test can change it between calls.
    o.run = [this](const CommandRequest& r) {
      requests.push_back(r);
      return answer;
    };
    return o;
  }
};

CommandResult exited(int code, std::string output = {}) {
  CommandResult r;
  r.status = CommandResult::Status::Exited;
  r.exit_code = code;
  r.output = std::move(output);
  return r;
}

CommandResult not_found(const std::string& name) {
  CommandResult r;
  r.status = CommandResult::Status::NotFound;
  r.error = name + ": No such file or directory";
  return r;
}

void refuse_copy(const std::string&) { throw std::runtime_error("OpenClipboard 失败"); }
// Throwing stands for a failed read; returning nullopt stands for a clipboard without text. The
// tests below expect different results for the two.
std::optional<std::string> refuse_paste() { throw std::runtime_error("GlobalLock 返回 NULL"); }

TEST(ClipboardText, Utf16ForWindowsKeepsEveryCharacter) {
  struct Case {
    std::string utf8;
    std::string utf16le;
  };
  // Lengths are given where the bytes contain zeros, which would otherwise end the string early.
  // For U+1F600, subtracting 0x10000 leaves 0xF600; its upper ten bits give D83D and its lower ten
  // DE00, stored low byte first as 3D D8 00 DE.
  const Case cases[] = {
      {"", ""},
      {"A\n", std::string("A\0\n\0", 4)},
      {"中", "\x2D\x4E"},
      {"\xF0\x9F\x98\x80", std::string("\x3D\xD8\x00\xDE", 4)},  // beyond the BMP: a surrogate pair
      {"a\xFF", std::string("a\0\xFD\xFF", 4)},  // invalid byte: U+FFFD
  };
  for (const Case& c : cases) {
    EXPECT_EQ(utf16le_bytes(c.utf8), c.utf16le) << c.utf8;
    // The FF FE mark is expected even for empty text.
    EXPECT_EQ(clip_command_input(c.utf8), "\xFF\xFE" + c.utf16le);
  }
  EXPECT_EQ(utf8_from_utf16(u"中文 \U0001F600"), "中文 \xF0\x9F\x98\x80");
  // A high surrogate with no partner becomes U+FFFD, and the x after it must survive.
  EXPECT_EQ(utf8_from_utf16(std::u16string(1, u'\xD800') + u"x"), "\xEF\xBF\xBDx");
}

TEST(ClipboardWindows, NativeCopyFailureFallsBackToClipWithBomAndNoWindow) {
  Script script;
  script.answer = exited(0);
  testing::internal::CaptureStdout();
  EXPECT_TRUE(copy_text(HostSystem::Windows, "中😀", script.ops(refuse_copy, refuse_paste)));
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("OpenClipboard 失败"), std::string::npos);
  ASSERT_EQ(script.requests.size(), 1u);
  EXPECT_EQ(script.requests[0].argv, std::vector<std::string>{"clip"});
  EXPECT_TRUE(script.requests[0].hide_window);
  // Eight bytes: two for the mark, two for the first character, four for the surrogate pair.
  EXPECT_EQ(script.requests[0].input, std::optional<std::string>(std::string("\xFF\xFE\x2D\x4E\x3D\xD8\x00\xDE", 8)));

  // A missing program and a non-zero exit code must both end in false with the same message
  // prefix.
  for (const CommandResult& clip : {not_found("clip"), exited(1)}) {
    script.answer = clip;
    testing::internal::CaptureStdout();
    EXPECT_FALSE(copy_text(HostSystem::Windows, "x", script.ops(refuse_copy, refuse_paste)));
    EXPECT_NE(testing::internal::GetCapturedStdout().find("[Clipboard] clip 命令失败: "), std::string::npos);
  }
}

TEST(ClipboardWindows, NativePathsAnswerWithoutCommands) {
  Script script;
  std::string copied;
  testing::internal::CaptureStdout();
  // The "got:" prefix proves the callback ran, since copied starts out empty just like the text.
  EXPECT_TRUE(copy_text(HostSystem::Windows, "", script.ops([&](const std::string& t) { copied = "got:" + t; },
                                                            refuse_paste)));
  EXPECT_EQ(copied, "got:");
  // No text on the clipboard: empty, and no line; a failing read: empty, with one.
  EXPECT_EQ(paste_text(HostSystem::Windows, script.ops(refuse_copy, [] { return std::nullopt; })), "");
  // This capture also covers the copy above, so only paste lines are ruled out.
  std::string quiet = testing::internal::GetCapturedStdout();
  EXPECT_EQ(quiet.find("粘贴"), std::string::npos);
  testing::internal::CaptureStdout();
  EXPECT_EQ(paste_text(HostSystem::Windows, script.ops(refuse_copy, refuse_paste)), "");
  EXPECT_NE(testing::internal::GetCapturedStdout().find("粘贴失败: GlobalLock 返回 NULL"), std::string::npos);
  EXPECT_EQ(paste_text(HostSystem::Windows, script.ops(refuse_copy, [] { return std::string("文本"); })), "文本");
  EXPECT_TRUE(script.requests.empty()) << "Windows paste has no command";
}

TEST(ClipboardMacos, NativeFailuresFallBackToPbcopyAndPbpaste) {
  Script script;
  script.answer = exited(0);
  testing::internal::CaptureStdout();
  EXPECT_TRUE(copy_text(HostSystem::Darwin, HOSTILE, script.ops(refuse_copy, refuse_paste)));
  EXPECT_NE(testing::internal::GetCapturedStdout().find("[Clipboard] macOS pbcopy 复制成功\n"), std::string::npos);
  ASSERT_EQ(script.requests.size(), 1u);
  EXPECT_EQ(script.requests[0].argv, std::vector<std::string>{"pbcopy"});
  EXPECT_EQ(script.requests[0].input, std::optional<std::string>(HOSTILE));

  script.answer = exited(0, HOSTILE);
  EXPECT_EQ(paste_text(HostSystem::Darwin, script.ops(refuse_copy, refuse_paste)), HOSTILE);
  // Requests pile up over the whole test, so the latest one is at the back.
  EXPECT_EQ(script.requests.back().argv, std::vector<std::string>{"pbpaste"});

  script.answer = not_found("pbcopy");
  testing::internal::CaptureStdout();
  EXPECT_FALSE(copy_text(HostSystem::Darwin, "x", script.ops(refuse_copy, refuse_paste)));
  EXPECT_NE(testing::internal::GetCapturedStdout().find("[Clipboard] 复制最终失败: "), std::string::npos);

  // C3 opens a two-byte UTF-8 sequence that never finishes, so output from a command that exited
  // with 0 still counts as a failed paste.
  script.answer = exited(0, "\xC3");
  testing::internal::CaptureStdout();
  EXPECT_EQ(paste_text(HostSystem::Darwin, script.ops(refuse_copy, refuse_paste)), "");
  EXPECT_NE(testing::internal::GetCapturedStdout().find("[Clipboard] 粘贴最终失败: "), std::string::npos);
}

TEST(ClipboardMacos, EmptyPasteboardAnswersEmptyWithoutPbpaste) {
  Script script;
  testing::internal::CaptureStdout();
  EXPECT_EQ(paste_text(HostSystem::Darwin, script.ops(refuse_copy, [] { return std::nullopt; })), "");
  EXPECT_NE(testing::internal::GetCapturedStdout().find("粘贴成功"), std::string::npos);
  // A nullopt is a completed read, so unlike a throw it must not start the fallback command.
  EXPECT_TRUE(script.requests.empty());
}

}  // namespace
}  // namespace tavrin::test
