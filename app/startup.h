#pragma once
// The application's initialisation: configuration defaults, environment,
// data directory, shared state and the start-up loads, in their fixed order.
// Runs once on the main thread before any window exists.

#include <filesystem>
#include <optional>
#include <string>

namespace tavrin {

// Throws when start-up must end the program (data directory, init_database, the
// chat client, load_history, the preload thread).
void initialize();

}  // namespace tavrin
