// The "convert audio" stream: bytes written to it come out as a C array initialiser.

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "wakeword/core/stream_internal.h"
#include "wakeword/core/wwe_cntr.h"
#include "wakeword/core/wwe_stream.h"

namespace {

using wwe::detail::ConstructionError;

// Turns the bytes written to it into the text of a C array, sent to another stream. Open writes
// the declaration line, each write adds items, and close adds the last partial word, the closing
// brace and then closes the output. The caller's state variable is read on every write and decides
// whether the bytes are data or the name of a symbol. A failure of the output is copied to the
// converter, so callers need to look only at the converter's own code.
struct ConvertData {
  uint64_t word;       // bytes of the pending uint64_t word, first byte lowest
  char* name;          // copy of the array name
  ByteStream* output;  // retained until close
  size_t taken;
  // Items printed so far; endItem() and convertClose() derive the line breaks from it.
  size_t items;
  int elementType;
  // Belongs to the caller and must stay valid while the stream is written to.
  int* state;
  // Bytes gathered in word, 0 to 7 between successful writes.
  unsigned pending;
  unsigned itemSize;
  unsigned perLine;
  ConstructionError error;
};

ConvertData* dataOf(ByteStream* s) { return static_cast<ConvertData*>(wweStreamGetData(s)); }

// The output's failure becomes the converter's; false when there was one.
bool outputOk(ByteStream* s, ConvertData* d) {
  if (wweStreamRC(d->output) == WWE_RC_OK) return true;
  wwe::detail::streamTakeResult(s, d->output);
  return false;
}

bool emit(ByteStream* s, ConvertData* d, const char* format, ...) WWE_PRINTF(3, 4);
bool emit(ByteStream* s, ConvertData* d, const char* format, ...) {
  va_list args;
  va_start(args, format);
  wweStreamPrintV(d->output, format, args);
  va_end(args);
  return outputOk(s, d);
}

// Breaks the line after each full row: with 13 items per line, items 13 and 26 are followed by a
// newline.
bool endItem(ByteStream* s, ConvertData* d) {
  ++d->items;
  return d->items % d->perLine != 0 || emit(s, d, "\n");
}

int convertOpen(ByteStream* s) {
  ConvertData* d = dataOf(s);
  if (int rc = wwe::detail::constructionResult(s, d->error); rc != WWE_RC_OK) return rc;
  // Close sets output to nullptr, so a missing output here means that the array was already
  // finished.
  if (d->output == nullptr) return WWE_RC_CANNOT_REOPEN;
  if (!wwe::detail::streamIsOpen(d->output)) {
    int rc = wweStreamOpen(d->output);
    if (rc != WWE_RC_OK) {
      wwe::detail::streamTakeResult(s, d->output);
      return rc;
    }
    if (!wwe::detail::streamIsOpen(d->output)) return WWE_RC_NOT_OPEN;
  }
  // Indexed by elementType, so the order must follow the CONVERT_AUDIO constants. The
  // constructor's range check keeps other values from getting this far.
  static const char* const kHeads[] = {"static const unsigned char %s[] = {\n",
                                       "static const uint8_t %s[] = {\n",
                                       "static const uint64_t %s[] = {\n"};
  wweStreamPrint(d->output, kHeads[d->elementType], d->name);
  if (wweStreamRC(d->output) == WWE_RC_OK) return WWE_RC_OK;
  wwe::detail::streamTakeResult(s, d->output);
  return wweStreamRC(s);
}

size_t convertWrite(ByteStream* s, const void* buffer, size_t bytes) {
  ConvertData* d = dataOf(s);
  auto* in = static_cast<const unsigned char*>(buffer);
  // A symbol takes the place of a whole item, so it cannot start in the middle of a gathered word.
  if (*d->state == 1) {
    // A symbol name: one item, the address of the symbol.
    if (d->pending != 0) {
      wweStreamSetDetail(s, "Identifier not aligned on %i byte boundary, off by %i.",
                         static_cast<int>(d->itemSize), static_cast<int>(d->pending));
      wweStreamSetRC(s, WWE_RC_FAILED);
      return 0;
    }
    // The name is printed by its length, so it needs no terminating zero.
    if (!emit(s, d, " (uint64_t)&%.*s,", static_cast<int>(bytes), reinterpret_cast<const char*>(in)) ||
        !endItem(s, d)) {
      return 0;
    }
    d->taken += d->itemSize;
    // The count returned is the size of one item, whatever the length of the name.
    return d->itemSize;
  }
  if (*d->state != 0) {
    wweStreamSetDetail(s, "Invalid source type %i, must be %i or %i.", *d->state, 0, 1);
    wweStreamSetRC(s, WWE_RC_INVALID_ARGUMENT);
    return 0;
  }
  for (size_t k = 0; k < bytes; ++k) {
    if (d->elementType != CONVERT_AUDIO_UINT64) {
      if (!emit(s, d, " 0x%02x,", in[k]) || !endItem(s, d)) return k;
      continue;
    }
    // The byte is widened before the shift, since shifts reach 56 bits. Bytes 01 to 08 in this
    // order give 0x0807060504030201.
    d->word |= uint64_t{in[k]} << (8 * d->pending);
    if (++d->pending == 8) {
      if (!emit(s, d, " 0x%016llx,", static_cast<unsigned long long>(d->word)) || !endItem(s, d)) {
        return k;
      }
      d->word = 0;
      d->pending = 0;
    }
  }
  d->taken += bytes;
  return bytes;
}

int convertClose(ByteStream* s) {
  ConvertData* d = dataOf(s);
  bool ok = true;
  // Missing high bytes stay zero: a rest of 01 02 03 is printed as 0x0000000000030201.
  if (d->elementType == CONVERT_AUDIO_UINT64 && d->pending != 0) {
    ok = emit(s, d, " 0x%016llx,", static_cast<unsigned long long>(d->word)) && endItem(s, d);
    d->word = 0;
    d->pending = 0;
  }
  // The extra newline is needed only after a partial row: with 4 per line, 5 items need it and 8
  // already ended with one.
  ok = ok && (d->items % d->perLine == 0 || emit(s, d, "\n")) && emit(s, d, "};\n\n");
  if (ok && wweStreamClose(d->output) != WWE_RC_OK) ok = outputOk(s, d);
  rcRelease(d->output);
  // The output is let go even after a failure, and the null pointer makes a later open fail.
  d->output = nullptr;
  return ok ? WWE_RC_OK : wweStreamRC(s);
}

void convertRelease(ByteStream* s) {
  ConvertData* d = dataOf(s);
  rcRelease(d->output);
  memFree(d->name);
  memFree(d);
}

const ByteStreamOps kConvertOps = {"convert audio", convertOpen, convertClose,
                                   convertRelease, nullptr,     convertWrite};

}  // namespace

extern "C" ByteStream* wweStreamFromConvertAudio(ByteStream* output, int elementType,
                                                 const char* name, int* state) {
  auto* d = wwe::detail::newProviderData<ConvertData>();
  d->state = state;
  d->elementType = elementType;
  d->itemSize = elementType == CONVERT_AUDIO_UINT64 ? 8 : 1;
  d->perLine = elementType == CONVERT_AUDIO_UINT64 ? 4 : 13;
  ByteStream* s = wweStreamNew(&kConvertOps, d, 0, 1);
  // The state must be 0 on entry, so the stream starts in data mode.
  if (output == nullptr || name == nullptr || state == nullptr || *state != 0 ||
      elementType < CONVERT_AUDIO_UCHAR || elementType > CONVERT_AUDIO_UINT64) {
    // The output is kept even so: the converter owns what it was given.
    if (output != nullptr) d->output = static_cast<ByteStream*>(rcRetain(output));
    wwe::detail::failConstruction(s, d->error, WWE_RC_INVALID_ARGUMENT, "");
    return s;
  }
  *state = 0;
  d->output = static_cast<ByteStream*>(rcRetain(output));
  size_t length = std::strlen(name);
  d->name = static_cast<char*>(memAlloc(length + 1));
  std::memcpy(d->name, name, length + 1);
  if (!wwe::detail::streamIsWritable(output)) {
    wwe::detail::failConstruction(s, d->error, WWE_RC_WRONG_MODE, "");
  }
  return s;
}
