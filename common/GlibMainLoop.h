#pragma once
// The GLib main-loop thread that serves the exported BlueZ objects.

namespace velmora::quillwren {
// Creates the process-wide holder with a new GLib main loop on the default context and
// starts the thread running it. The loop is never quit and the thread never joined.
void startGlibMainLoop();
}  // namespace velmora::quillwren
