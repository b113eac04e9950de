#pragma once
// The voice SDK's life on the "vsdk" thread: the context made from the configuration (with its
// local-command detector), one run of the engine over the configured models and input, and the
// thread body that runs it again one second after every return until told to stop.

#include <atomic>
#include <memory>

#include "vsdk/VsdkLite.h"

namespace velmora::vsdk {

// The context with the per-kind entries of the two own wake words and, when a local-command
// model is configured, its detector (kept without a session when the model cannot be used).
std::unique_ptr<VsdkLite> createVsdkContext(const VsdkConfig& config);

// Creates the wake-word sessions and the input stream, runs the engine until it is stopped or
// its input ends, and releases both. 0 after an engine run, 1 after a set-up failure. A set
// `shutdown` (the owner's stop flag) skips the engine run: a Stop asked before the sessions
// existed would otherwise be lost.
int Run(VsdkLite& context, const std::atomic<bool>* shutdown = nullptr);

// The "vsdk" thread's body: Run, then a one-second pause, until `shutdown` is set. The owner
// sets the flag, then calls the context's Stop, then joins.
void runVsdkThread(VsdkLite& context, const std::atomic<bool>& shutdown);

}  // namespace velmora::vsdk
