// Result text holders (GS_Result).

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "wakeword/core/wwe_runtime.h"

namespace {

// Holds one text per result, either in a small buffer inside the holder or in storage elsewhere,
// and remembers in the release field how that text is given back. Setting a text gives the old one
// back last, because the new text may be taken from it. Appending measures its pieces first and
// then picks inline or heap storage, and formatted output is built separately and handed to
// GS_ResultSet. The length field counts only while the release field is GS_RESULT_OWNED; for other
// texts the length is measured afresh.
constexpr size_t kInline = GS_RESULT_INLINE_SIZE;

// Inline, borrowed and copy-mode texts need no release. Any mode beyond the three constants is
// itself the function to call with the text.
void releaseText(GS_Result* result, char* text, GS_ReleaseFn mode) {
  if (text == result->inlineText || mode == GS_RESULT_BORROW || mode == GS_RESULT_COPY) return;
  if (mode == GS_RESULT_OWNED) {
    memFree(text);
  } else {
    mode(text);
  }
}

void makeEmpty(GS_Result* result) {
  result->inlineText[0] = '\0';
  result->text = result->inlineText;
  result->reserved = nullptr;
  result->release = GS_RESULT_BORROW;
  result->capacity = 0;
  result->length = 0;
}

// Refuses UINT32_MAX as well, so that adding 1 for the terminator still fits in 32 bits.
uint32_t checkedLength(size_t length) {
  if (length >= UINT32_MAX) memFatal("Failed to malloc() %zu bytes.", length);
  return static_cast<uint32_t>(length);
}

size_t currentLength(const GS_Result* result) {
  return result->release == GS_RESULT_OWNED ? result->length : std::strlen(result->text);
}

bool pointsInto(const char* piece, const char* block, size_t size) {
  return piece >= block && piece < block + size;
}

// Copies the texts of `pieces` up to its NULL to `end`; returns the new end.
char* appendPieces(char* end, va_list pieces) {
  for (const char* piece = va_arg(pieces, const char*); piece != nullptr;
       piece = va_arg(pieces, const char*)) {
    size_t n = std::strlen(piece);
    std::memcpy(end, piece, n);
    end += n;
  }
  return end;
}

}  // namespace

extern "C" {

GS_Result* GS_ResultNew(void) {
  auto* result = static_cast<GS_Result*>(memAlloc(sizeof(GS_Result)));
  makeEmpty(result);
  return result;
}

void GS_ResultFree(GS_Result* result) {
  if (result == nullptr) return;
  releaseText(result, result->text, result->release);
  memFree(result);
}

void GS_ResultClear(GS_Result* result) {
  if (result == nullptr) return;
  releaseText(result, result->text, result->release);
  makeEmpty(result);
}

// GS_RESULT_COPY is never stored as the holder's mode: a copy ends up either inline as
// GS_RESULT_BORROW or in a block as GS_RESULT_OWNED. A NULL text empties the holder, whatever the
// mode.
void GS_ResultSet(GS_Result* result, const char* text, GS_ReleaseFn mode) {
  if (result == nullptr) return;
  char* oldText = result->text;
  GS_ReleaseFn oldMode = result->release;
  if (text == nullptr) {
    result->inlineText[0] = '\0';
    result->text = result->inlineText;
    result->release = GS_RESULT_BORROW;
  } else if (mode == GS_RESULT_COPY) {
    size_t n = std::strlen(text);
    // The terminator needs a place too, so the longest inline text has kInline - 1 characters.
    if (n >= kInline) {
      auto* block = static_cast<char*>(memAlloc(n + 1));
      std::memcpy(block, text, n + 1);
      result->text = block;
      result->release = GS_RESULT_OWNED;
      result->length = checkedLength(n);
    } else {
      std::memmove(result->inlineText, text, n + 1);  // text may be the holder's own
      result->text = result->inlineText;
      result->release = GS_RESULT_BORROW;
    }
    result->capacity = checkedLength(n + 1);
  } else {
    // The pointer is kept, not copied: a borrowed text must outlive its stay in the holder, and an
    // owned one must come from memAlloc, since memFree releases it.
    result->text = const_cast<char*>(text);
    result->release = mode;
    if (mode == GS_RESULT_OWNED) {
      result->length = checkedLength(std::strlen(text));
      result->capacity = result->length + 1;
    }
  }
  // Setting the text the holder already holds must not free it.
  if (oldText != result->text) releaseText(result, oldText, oldMode);
}

void GS_ResultAppend(GS_Result* result, ...) {
  if (result == nullptr) return;
  size_t length = currentLength(result);
  char* oldText = result->text;
  va_list args;
  va_start(args, result);
  va_list pieces;
  // The measuring pass below uses up args, so the copying pass needs a list of its own.
  va_copy(pieces, args);
  size_t added = 0;
  bool selfReference = false;
  for (const char* piece = va_arg(args, const char*); piece != nullptr;
       piece = va_arg(args, const char*)) {
    added += std::strlen(piece);
    // The extra 1 takes in the terminator: a piece that is the empty end of the holder's text also
    // counts as its own.
    selfReference = selfReference || pointsInto(piece, oldText, length + 1);
  }
  va_end(args);
  size_t total = checkedLength(length + added + 1);

  if (selfReference) {
    // Pieces of the holder's own text would move or be overwritten while being appended:
    // join them in scratch storage first and append that.
    auto* scratch = static_cast<char*>(memAlloc(added + 1));
    *appendPieces(scratch, pieces) = '\0';
    va_end(pieces);
    // This recursion goes one level deep, since scratch lies outside the holder's text.
    GS_ResultAppend(result, scratch, static_cast<const char*>(nullptr));
    memFree(scratch);
    return;
  }

  GS_ReleaseFn oldMode = result->release;
  char* destination = oldText;
  if (oldMode == GS_RESULT_BORROW) {
    result->capacity = static_cast<uint32_t>(total);
    // A borrowed text from elsewhere is never written to; it moves into the inline buffer or a new
    // block. Text already inline stays in place if the total still fits.
    if (total < kInline) {
      destination = result->inlineText;
    } else {
      destination = static_cast<char*>(memAlloc(total));
      result->release = GS_RESULT_OWNED;
    }
    if (destination != oldText) std::memmove(destination, oldText, length);
  } else if (oldMode == GS_RESULT_OWNED) {
    if (result->capacity <= total) {
      // Starting from at least 1 keeps the doubling from sticking at 0. With capacity 10 and total
      // 25 it goes to 20, then 40.
      size_t capacity = std::max<size_t>(result->capacity, 1);
      do {
        capacity *= 2;
      } while (capacity < total);
      destination = static_cast<char*>(memRealloc(oldText, capacity));
      result->capacity = checkedLength(capacity);
    }
  } else {
    // A text with a release function of its own: move it into storage of the holder.
    if (total < kInline) {
      destination = result->inlineText;
      result->release = GS_RESULT_BORROW;
    } else {
      destination = static_cast<char*>(memAlloc(total));
      result->release = GS_RESULT_OWNED;
    }
    result->capacity = static_cast<uint32_t>(total);
    std::memcpy(destination, oldText, length);
  }

  *appendPieces(destination + length, pieces) = '\0';
  va_end(pieces);
  result->text = destination;
  if (result->release == GS_RESULT_OWNED) result->length = static_cast<uint32_t>(length + added);
  // The caller's release function runs last, when its text has been copied and the holder no
  // longer points to it.
  if (oldMode != GS_RESULT_BORROW && oldMode != GS_RESULT_OWNED) oldMode(oldText);
}

void GS_SpfResult(GS_Result* result, const char* format, ...) {
  if (result == nullptr) return;
  va_list args;
  va_start(args, format);
  va_list measure;
  va_copy(measure, args);
  int needed = std::vsnprintf(nullptr, 0, format, measure);
  va_end(measure);
  // A formatting error gives an empty text, and a text above the limit is cut to it, because the
  // second pass gets only kept + 1 bytes.
  size_t kept = needed < 0 ? 0 : std::min<size_t>(static_cast<size_t>(needed),
                                                  GS_RESULT_FORMAT_LIMIT);
  // Formatted into fresh storage first: the values may be the holder's own text.
  if (kept < kInline) {
    char local[kInline];
    local[0] = '\0';
    if (needed > 0) std::vsnprintf(local, kept + 1, format, args);
    GS_ResultSet(result, local, GS_RESULT_COPY);
  } else {
    auto* block = static_cast<char*>(memAlloc(kept + 1));
    std::vsnprintf(block, kept + 1, format, args);
    // The block now belongs to the holder, so it is not freed here.
    GS_ResultSet(result, block, GS_RESULT_OWNED);
  }
  va_end(args);
}

}  // extern "C"
