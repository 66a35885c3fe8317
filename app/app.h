#pragma once

namespace tavrin {

// Runs the start-up sequence, then main (the window and the GUI loop).
// Answers the process exit status; a fatal start-up error answers 1 before
// any window exists.
int run_application();

// Binds each closed standard stream (0, 1, 2) to the null device.
void bind_missing_standard_streams();

}  // namespace tavrin
