#pragma once
// Opening an address with the system's opener, the address as one argument
// and no command interpreter. Answers once the opener has started; never
// waits for it. Throws std::runtime_error when it cannot be started.

#include "base/json.h"

#include <string>

namespace tavrin {

// An image data: URL too long for one argument (128 KiB) is written to a
// private temporary file first, and the opener gets that file's path.
void open_with_system_opener(const std::string& url);

// The program's end: removes the temporary files that opening made. Any
// thread.
void remove_opened_temp_files();

// Whether `latest` counts as newer than `current`: plain texts compared by
// code point (so "0.1.10" is not newer than "0.1.2").
bool version_is_newer(const std::string& latest, const std::string& current);

// Asks the cloud service for the latest version, waiting up to 10 s; a
// failure is an {ok: false, error} answer. Any thread.
Json check_update();
// Opens the address; false (printed) when the opener cannot be started.
bool open_url(const std::string& url);

}  // namespace tavrin
