#pragma once
// SIGUSR1 makes the daemon publish CRASH_NOW (no payload, source TEST) on its broker.

#include <memory>

#include "common/IEventBroker.h"

namespace velmora::quillwren {

// Keeps the broker as the process-wide broker reference. The signal is caught through the
// event loop (a self-pipe), so the publish runs in normal context on the loop thread.
// Calling it again only replaces the broker.
void installCrashSignalHook(std::shared_ptr<IEventBroker> broker);

}  // namespace velmora::quillwren
