#pragma once
// Helpers shared by the byte-stream core and the built-in providers (not public API).

#include <cstddef>
#include <new>
#include <string>

#include "wakeword/core/wwe_stream.h"

namespace wwe::detail {

// Whether the stream is open, without clearing its rc (wweStreamGetMeta would).
bool streamIsOpen(const ByteStream* stream);

// The stream's directions, without clearing its rc.
bool streamIsReadable(const ByteStream* stream);
bool streamIsWritable(const ByteStream* stream);

// Whether a reference-counted object is a byte stream.
bool isStream(void* object);

// The objects of this process whose addresses the stream carries: set by the engine's own
// in-process writer (dfSave format 6) and nowhere else, so that a loader honours address
// records only on such a stream and only for these objects. nullptr for every other stream.
rcStack* streamInProcessObjects(const ByteStream* stream);
void streamSetInProcessObjects(ByteStream* stream, rcStack* objects);

// Reads up to `bytes`, reading again after each short count (an ordinary partial transfer
// of the provider contract) until the count is complete, the stream sets a code or a read
// delivers nothing. Returns the bytes read.
size_t streamReadFully(ByteStream* stream, void* buffer, size_t bytes);

// Writes `bytes`, writing the rest again after each short count until all went out, the
// stream sets a code or a write takes nothing. Returns the bytes written.
size_t streamWriteFully(ByteStream* stream, const void* buffer, size_t bytes);

// Appends the stream's bytes from its position to its end to `out`: 0 at the end, else the
// stream's rc with its detail. A read that delivers nothing without a code leaves the end
// unknown; asking again could go on for ever, so the stream fails then with rc 2 and the
// detail "The stream delivered nothing before its end.".
int streamReadToEnd(ByteStream* stream, std::string* out);

// Gives `to` the rc and the detail text of `from`.
void streamTakeResult(ByteStream* to, const ByteStream* from);

// A bad constructor argument: kept by the provider so that every open (the first read or
// write included) fails again with the same rc and detail, after the clearing calls.
struct ConstructionError {
  int rc;
  char detail[WWE_STREAM_DETAIL_SIZE];
};

// Records the error in `error` and on the new stream.
void failConstruction(ByteStream* stream, ConstructionError& error, int rc, const char* detail);

// In an open entry: 0 when construction went well, else sets the detail again and gives
// the rc.
int constructionResult(ByteStream* stream, const ConstructionError& error);

// The system's text for an errno value (thread-safe).
const char* systemErrorText(int error, char* scratch, size_t size);

// Allocates provider data of type T, value-initialised.
template <typename T>
T* newProviderData() {
  return new (memAlloc(sizeof(T))) T{};
}

}  // namespace wwe::detail
