#pragma once
// The working folder that the built-in tools are confined to: setting it,
// choosing it, and the system folder choosers used when the window's own
// chooser fails.

#include "base/child_process.h"
#include "base/host_system.h"

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tavrin {

class Window;

inline constexpr std::chrono::milliseconds FOLDER_CHOOSER_TIMEOUT{60000};

struct FolderChooserCommand {
  std::vector<std::string> argv;
  bool strip_trailing_slashes = false;  // osascript answers "/path/"
};

// The system's folder choosers, tried in order. `home` is used on Linux only.
std::vector<FolderChooserCommand> system_folder_choosers(HostSystem system, const std::string& home);

// Runs the choosers in order: the first non-empty answer (trimmed) is the
// choice; "" when every one was cancelled or, on Linux, is not installed.
// Throws with the failure's text for a time-out, a missing osascript or
// powershell, or any other failure.
std::string choose_folder_with_system(HostSystem system, const std::string& home,
                                      const std::function<CommandResult(const CommandRequest&)>& run);

// A trimmed, existing directory as the working folder stores it: absolute,
// lexically normal, without trailing separator, native separators; nullopt
// when it is not an existing directory.
std::optional<std::string> normalized_workspace(const std::string& trimmed);
// The last component of a stored working folder; "" for a root.
std::string workspace_name(const std::string& stored);

// The working folder now; "" for none. Any thread.
std::string working_folder();

struct WorkingFolderChange {
  bool ok = true;
  std::string path;   // as stored; "" when cleared
  std::string error;  // "目录不存在: " and the trimmed path, when not ok
};
// Sets the working folder from the user's text: blank clears it, anything
// else must be an existing directory. Any thread; never throws.
WorkingFolderChange set_working_folder(const std::string& path);

struct FolderChoice {
  std::optional<std::string> folder;  // none: cancelled or failed
  std::string error;                  // "用户取消" or the failure's text
};
// Asks the user for a folder: the window's chooser, else the system's. Waits
// for the choice; any thread but the GUI thread; never throws.
FolderChoice choose_working_folder(Window* window);

}  // namespace tavrin
