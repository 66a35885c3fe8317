#pragma once

namespace tavrin {

// Runs the start-up sequence, then main (the window and the GUI loop).
// Answers the process exit status; a fatal start-up error answers 1 before
// any window exists.
int run_application();

}  // namespace tavrin
