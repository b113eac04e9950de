#pragma once

namespace velmora::quillwren {
// Gives the calling thread its own alternate signal stack, so that the crash handler also
// runs when the thread overflows its stack. Idempotent; the stack is freed when the thread ends.
void prepareThreadForCrashHandling();
}  // namespace velmora::quillwren
