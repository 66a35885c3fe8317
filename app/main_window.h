#pragma once

namespace tavrin {

// `main`: platform preparation, the Api object, the centred main window with
// the page, the GUI loop on the main thread. Returns when the window closes.
void app_main();

}  // namespace tavrin
