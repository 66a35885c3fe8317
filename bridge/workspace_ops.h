#pragma once
// The working folder's pure parts and the system folder choosers that
// pick_workspace falls back to when the window's own chooser fails.

#include "base/child_process.h"
#include "base/host_system.h"

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tavrin {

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

}  // namespace tavrin
