#pragma once
// The daemon's whole life: start-up in its fixed order, then the wait for the life of the process.
// main calls it; a test build of the daemon registers its test-only types first and calls it too.

namespace velmora::quillwren {

int daemonMain(int argc, char** argv);

}  // namespace velmora::quillwren
