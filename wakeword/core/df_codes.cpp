// Element codes: their messages and the public codes the session reports.

#include "wakeword/core/wwe_dataflow.h"

namespace {

// Indexed directly by element code, so the order is part of the meaning and unused codes need a
// nullptr to hold their place. Without the two at 24 and 25, the push limit message would move
// from 26 to 24 and later ones would shift with it.
const char* const kMessages[] = {
    "",
    "Operation failed.",
    "Out of heap memory.",
    "Invalid argument.",
    "The DataFlow handle is invalid.",
    "Argument value is not in the valid range.",
    "A channel with this name already exists in the bin.",
    "This channel is not backed by a circular buffer.",
    "Channel not found.",
    "Source and destination channel types are not compatible.",
    "Element settings are inconsistent.",
    "Element configuration is missing.",
    "Connection not found.",
    "Destination channel not found.",
    "Destination element is not in this bin.",
    "The destination port is already connected.",
    "Element ID is not known.",
    "Element initialization failed.",
    "Element initialization is incomplete.",
    "Element is not a bin, function is not available.",
    "Element is not in this bin.",
    "Element is not the root bin, function is not available.",
    "Element registration failed.",
    "Setting is not of the correct type.",
    nullptr,  // 24 and 25 are not used
    nullptr,
    "Push iteration limit exceeded.",
    "Element API processing check failed.",
    "Name is not unique for this bin.",
    "Buffer does not have enough free space.",
    "Element has not been initialized.",
    "Push failed.",
    "Repeated by callback.",
    "Setting could not be applied.",
    "Setting is read-only.",
    "Setting is not available in this context.",
    "Setting not found for this element.",
    "Skipped by callback.",
    "Source channel not found.",
    "Source element is not in this bin.",
    "The source port is already connected.",
    "Stopped by callback.",
    "Stream operation failed.",
    "End-of-stream reached.",
    "Unknown configuration object type.",
    "Setting has no configured value.",
    "WweCodeModel task is for an older SDK release. Re-convert from the model source file.",
};

// Kept as an int so that comparing it with a signed code doesn't turn a negative code into a large
// unsigned one.
constexpr int kCount = static_cast<int>(sizeof kMessages / sizeof kMessages[0]);
// Catches a message added or dropped without its code, including a lost comma that joins two
// strings. It checks the length alone, so two swapped messages still compile.
static_assert(kCount == DF_RC_OLD_CODE_MODEL + 1, "one message per element code");

}  // namespace

extern "C" {

// The result is not null for any input. Code 0 gives an empty string, while -1, 24 and 47 all give
// the fallback text. The range tests must come first, since they guard the array read in the last
// test.
const char* dfRCMessage(int rc) {
  if (rc < 0 || rc >= kCount || kMessages[rc] == nullptr) {
    return "Operation failed (unknown error code).";
  }
  return kMessages[rc];
}

int dfPublicRC(int rc) {
  switch (rc) {
    case DF_RC_OK: return 0;
    case DF_RC_FAILED: return 2;
    case DF_RC_NO_MEMORY: return 5;
    case DF_RC_INVALID_ARGUMENT: return 8;
    case DF_RC_INVALID_HANDLE: return 11;
    // Remaining codes are shifted by a fixed 13: 5 becomes 18 and 46 becomes 59. From 5 upwards
    // the results start at 18, above the 11 that is the highest value picked by hand, so the two
    // groups don't collide.
    default: return rc + 13;
  }
}

}  // extern "C"
