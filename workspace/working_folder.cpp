/*
 * Turns a folder given as text, or picked in a dialog, into the single stored string that stands
 * for the working folder. set_working_folder trims the text, has normalized_workspace check and
 * normalise it, and writes the result to state(), where working_folder reads it back.
 * choose_working_folder only returns the picked path and leaves the stored folder unchanged. Paths
 * travel as UTF-8 strings and become fs::path just for the file system checks and for splitting
 * off a name.
 */
#include "workspace/working_folder.h"

#include "base/window.h"
#include "base/diag.h"
#include "base/paths.h"
#include "store/state.h"
#include "base/text.h"

#include <filesystem>
#include <stdexcept>


namespace tavrin {

namespace fs = std::filesystem;

namespace {

constexpr const char* USER_CANCELLED = "用户取消";

// Going through char8_t makes the bytes count as UTF-8 on every system; a plain char string would
// be read in the native narrow encoding, which can garble non-ASCII names on Windows.
fs::path path_from_utf8(const std::string& text) {
  return fs::path(std::u8string(reinterpret_cast<const char8_t*>(text.data()), text.size()));
}

std::string utf8_from_path(const fs::path& path) {
  std::u8string s = path.u8string();
  return std::string(reinterpret_cast<const char*>(s.data()), s.size());
}

}  // namespace

std::vector<FolderChooserCommand> system_folder_choosers(HostSystem system, const std::string& home) {
  switch (system) {
    case HostSystem::Darwin:
      return {{{"osascript", "-e", "POSIX path of (choose folder with prompt \"选择工作目录\")"}, true}};
    case HostSystem::Windows:
      // The path is printed only after OK, so a cancelled dialog leaves the output empty.
      return {{{"powershell", "-Command",
                "Add-Type -AssemblyName System.Windows.Forms;$d = New-Object "
                "System.Windows.Forms.FolderBrowserDialog;$d.Description = '选择工作目录';if ($d.ShowDialog() "
                "-eq 'OK') { Write-Output $d.SelectedPath }"},
               false}};
    case HostSystem::Linux:
      return {{{"zenity", "--file-selection", "--directory", "--title=选择工作目录"}, false},
              {{"kdialog", "--getexistingdirectory", home}, false}};
  }
  return {};
}

std::string choose_folder_with_system(HostSystem system, const std::string& home,
                                      const std::function<CommandResult(const CommandRequest&)>& run) {
  for (const FolderChooserCommand& chooser : system_folder_choosers(system, home)) {
    CommandResult r = run({chooser.argv, std::nullopt, ChildStream::Capture, ChildStream::Null, FOLDER_CHOOSER_TIMEOUT});
    if (r.status == CommandResult::Status::NotFound && system == HostSystem::Linux) continue;
    // Reached on Linux for failures other than a missing program. Only the status is tested here:
    // a chooser that exits without printing a path gives an empty choice, and the loop goes on.
    if (r.status != CommandResult::Status::Exited) throw std::runtime_error(r.error);
    std::string choice = strip_unicode_space(r.output);
    if (chooser.strip_trailing_slashes)
      while (!choice.empty() && choice.back() == '/') choice.pop_back();
    if (!choice.empty()) return choice;
  }
  return {};
}

std::optional<std::string> normalized_workspace(const std::string& trimmed) {
  // System calls stop at a NUL, so the directory check would test a shorter path than the one
  // stored.
  if (trimmed.empty() || trimmed.find('\0') != std::string::npos) return std::nullopt;
  std::error_code ec;
  fs::path given = path_from_utf8(trimmed);
  if (!fs::is_directory(given, ec)) return std::nullopt;
  // Absolute, so that the folder does not depend on where the program was
  // started from; lexical ".." after a link can name another place, so the
  // result is checked again.
  fs::path normal = fs::absolute(given, ec);
  if (ec) return std::nullopt;
  normal = normal.lexically_normal();
  // Normalising "/a/b/.." gives "/a/", whose file name is empty; parent_path then yields "/a". A
  // bare root has no relative part and keeps its separator.
  if (!normal.has_filename() && normal.has_relative_path()) normal = normal.parent_path();
  normal.make_preferred();
  if (!fs::is_directory(normal, ec)) return std::nullopt;
  return utf8_from_path(normal);
}

std::string workspace_name(const std::string& stored) {
  if (stored.empty()) return {};
  return utf8_from_path(path_from_utf8(stored).filename());
}

std::string working_folder() { return state().working_folder.get(); }

WorkingFolderChange set_working_folder(const std::string& path) {
  const std::string trimmed = strip_unicode_space(path);
  if (trimmed.empty()) {
    state().working_folder.set({});
    return {};
  }
  std::optional<std::string> normal = normalized_workspace(trimmed);
  // A refused path leaves the previous working folder in place.
  if (!normal) return {false, {}, "目录不存在: " + trimmed};
  state().working_folder.set(*normal);
  print_line("[Zured] 工作目录设置为: " + *normal);
  return {true, *normal, {}};
}

FolderChoice choose_working_folder(Window* window) {
  const HostSystem system = host_system();
  // The window's chooser first: it follows the system language.
  if (window) {
    try {
      std::optional<std::string> choice = window->choose_folder();
      // Cancelling ends the request here, so the user is not asked again by a system chooser; only
      // an exception leads on to those.
      if (!choice || choice->empty()) return {std::nullopt, USER_CANCELLED};
      return {*choice, {}};
    } catch (...) {
      print_line("[pick_workspace] 窗口的目录对话框失败，改用系统选择器: " + error_text(std::current_exception()));
    }
  }
  try {
    const std::string home = system == HostSystem::Linux ? utf8_from_path(home_folder()) : std::string();
    std::string choice = choose_folder_with_system(system, home, run_command);
    if (choice.empty()) return {std::nullopt, USER_CANCELLED};
    return {choice, {}};
  } catch (...) {
    return {std::nullopt, error_text(std::current_exception())};
  }
}

}  // namespace tavrin
