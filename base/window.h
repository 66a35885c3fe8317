#pragma once
// What the program needs of the main window. One implementation owns
// GTK/WebKit (app/); tests use a recording fake.

#include <optional>
#include <stdexcept>
#include <string>

namespace tavrin {

class Window {
 public:
  virtual ~Window() = default;

  // Runs a script in the page. May be called from any thread except the GUI
  // thread; returns once the page has run it, so the scripts of one thread run
  // in the order they were sent. Throws std::runtime_error on a script error.
  virtual void eval(const std::string& script) = 0;

  // Opens the window's native folder chooser and waits for the user. Any
  // thread but the GUI thread. nullopt when the user cancels; throws when the
  // chooser itself cannot be shown.
  virtual std::optional<std::string> choose_folder() = 0;
};

}  // namespace tavrin
