// The container walker: allocation, freeing, packed sizes and reading, with the public
// operations built on them. Writing and C emission live in cntr_emit.cpp.

#include <algorithm>
#include <cstring>

#include "wakeword/core/cntr_internal.h"
#include "wakeword/core/stream_internal.h"
#include "wakeword/core/wwe_cntr.h"

namespace wwe::cntr {

// One 32-bit flag word per field of a definition, all zero at the start. Definitions with at most
// kLocal fields use the buffer inside the object, so an ordinary recursive walk needs no heap
// block for its flags.
WalkFlags::WalkFlags(uint32_t count)
    : m_flags(count <= kLocal ? m_local : static_cast<uint32_t*>(memAlloc(count * sizeof(uint32_t)))) {
  std::memset(m_flags, 0, std::max<uint32_t>(count, 1) * sizeof(uint32_t));
}

WalkFlags::~WalkFlags() {
  // Comparing against m_local tells whether the constructor took a heap block; the inline buffer
  // must not reach memFree.
  if (m_flags != m_local) memFree(m_flags);
}

namespace {

constexpr char kEndOfStream[] = "Unexpected end-of-stream encountered.";
constexpr char kInvalidDims[] = "invalid dimension values in N-dimensional array";
constexpr char kInvalidLayers[] = "invalid layer sizes neural network";
constexpr uint64_t kFirstChunk = 64 * 1024;  // bytes allocated before any data has arrived
// Elements of definitions that store nothing that one read accepts in all: they take no
// bytes, so the record's length cannot bound the memory they take.
constexpr uint32_t kMaxEmptyElements = 1 << 16;

// The outermost structure has depth 0 and depth CNTR_MAX_DEPTH itself is still accepted. The
// alloc, free, size and read walks all check this on entry, which bounds the recursion even for a
// definition that reaches itself through its sub-structures.
bool tooDeep(GS_Result* holder, const Cntr_Def* def, int depth) {
  if (depth <= CNTR_MAX_DEPTH) return false;
  GS_SpfResult(holder, "container \"%s\" nested deeper than %d levels", def->name,
               CNTR_MAX_DEPTH);
  return true;
}

// A pointer field's array for n elements of `elementSize` bytes, by the keep rules: an
// existing array is kept (keep 1, n > 0) or freed (keep 1, n = 0); keep 0 drops it without
// freeing (the caller's) and makes a new zero-filled one.
int allocPointer(Walk& w, const Cntr_Field& f, uint64_t n, uint64_t elementSize, int keep) {
  void* current = loadPointer(w.data, f.offset);
  if (current != nullptr && keep) {
    // A kept array is not measured against n: with keep 1 the caller vouches that the existing
    // block already holds n elements.
    if (n != 0) return 0;
    memFree(current);
    storePointer(w.data, f.offset, nullptr);
    return 0;
  }
  if (n == 0) {
    storePointer(w.data, f.offset, nullptr);
    return 0;
  }
  uint64_t bytes = n * elementSize;
  if (elementSize != 0 && bytes / elementSize != n) bytes = UINT64_MAX;
  if (bytes > SIZE_MAX) {
    GS_SpfResult(w.holder, "array of %llu elements does not fit in memory",
                 static_cast<unsigned long long>(n));
    return 1;
  }
  void* fresh = memAlloc(static_cast<size_t>(bytes));
  // Zero fill matters beyond clean values: when the block holds structures, their pointer fields
  // start as null, so the walk that follows allocates them instead of taking them for existing
  // arrays.
  std::memset(fresh, 0, static_cast<size_t>(bytes));
  storePointer(w.data, f.offset, fresh);
  return 0;
}

int allocStructure(GS_Result* holder, const Cntr_Def* def, void* data, int keep, int depth);
int freeStructure(GS_Result* holder, const Cntr_Def* def, void* data, int depth);

// Runs the allocation walk over count structures laid out f.stride bytes apart, inline or in a
// heap array. It stops at the first failure and leaves what was already allocated in place;
// undoing that is left to the outermost caller.
int allocElements(Walk& w, const Cntr_Field& f, void* base, uint64_t count, int keep) {
  const Cntr_Def* sub = subDef(w.holder, f.sub);
  if (sub == nullptr) return 1;
  for (uint64_t k = 0; k < count; ++k) {
    if (allocStructure(w.holder, sub, static_cast<unsigned char*>(base) + k * f.stride, keep,
                       w.depth + 1) != 0) {
      return 1;
    }
  }
  return 0;
}

}  // namespace

// Computes how many pointers the table of a matrix or layer field needs and how many data elements
// its shape implies. For these types f.count is the index of the dimensions field and f.stride the
// index of the data field, not a number and a byte distance as for structures. The outputs are
// written only on success.
bool tableEntries(GS_Result* holder, const Cntr_Def* def, const void* data, uint32_t field,
                  uint64_t* entries, uint64_t* dataCount) {
  const Cntr_Field& f = def->fields[field];
  const bool layers = f.type == CNTR_LAYERS;
  const char* invalid = layers ? kInvalidLayers : kInvalidDims;
  const Cntr_Field& dims = def->fields[f.count];
  uint32_t n = dimensionCount(def, data, f.count);
  // Dimensions of a fixed type sit inside the structure and cannot be absent; otherwise they are
  // behind a pointer, which may be null while the length is not zero.
  if (!Cntr_IsFixed(dims.type) && n != 0 && loadPointer(data, dims.offset) == nullptr) {
    GS_SpfResult(holder, "%s", invalid);
    return false;
  }
  constexpr uint64_t kLimit = INT32_MAX;  // table and data counts are 32-bit in the stored form
  uint64_t total = 0;
  uint64_t count = 0;
  if (layers) {
    // (n - 1) matrix heads, then s1 + ... + s(n-1) rows; weights s0*s1 + ... + s(n-2)*s(n-1).
    if (n >= 2) total = n - 1;
    // Sizes 3, 4, 2 start with 2 heads. The first step adds 4 rows and 4*3 = 12 weights, the
    // second 2 rows and 2*4 = 8 weights, giving 8 entries and 20 data elements. With fewer than
    // two sizes both results stay 0.
    for (uint32_t k = 0; n >= 2 && k + 1 < n; ++k) {
      uint64_t rows = dimensionValue(def, data, f.count, k + 1);
      total += rows;
      count += rows * dimensionValue(def, data, f.count, k);
      if (total > kLimit || count > kLimit) {
        GS_SpfResult(holder, "%s", invalid);
        return false;
      }
    }
  } else {
    // Levels d0, d0*d1, ... up to d0*...*d(n-2) pointers; data d0*...*d(n-1) elements.
    uint64_t product = n == 0 ? 0 : 1;
    // Dimensions 2, 3, 4 add 2 and then 6 pointers and end with product 24, so 8 entries and 24
    // elements. One dimension needs no table, just its data. The limit is tested at each step, so
    // a large partial product is refused even when a later dimension is 0.
    for (uint32_t k = 0; k < n; ++k) {
      product *= dimensionValue(def, data, f.count, k);
      if (k + 1 < n && n >= 2) total += product;
      if (product > kLimit || total > kLimit) {
        GS_SpfResult(holder, "%s", invalid);
        return false;
      }
    }
    count = product;
  }
  *entries = total;
  *dataCount = count;
  return true;
}

// Writes the pointers into a table that must have the entry count tableEntries gave for the same
// dimensions; there are no bounds checks here. The table points into itself and into the data
// array, so it must be rebuilt whenever either block moves or the shape changes.
void fillTable(const Cntr_Def* def, void* data, uint32_t field, void** table) {
  const Cntr_Field& f = def->fields[field];
  auto* values = static_cast<unsigned char*>(loadPointer(data, def->fields[f.stride].offset));
  const size_t elementSize = f.elementSize;
  uint32_t n = dimensionCount(def, data, f.count);
  if (n < 2) return;
  auto dim = [&](uint32_t k) -> size_t { return dimensionValue(def, data, f.count, k); };
  if (f.type == CNTR_LAYERS) {
    // Heads of the matrices, then per matrix k its s(k+1) rows of s(k) weights.
    size_t row = n - 1;
    size_t weight = 0;
    for (uint32_t k = 0; k + 1 < n; ++k) {
      table[k] = &table[row];
      for (size_t r = 0; r < dim(k + 1); ++r) {
        table[row++] = values + (weight + r * dim(k)) * elementSize;
      }
      weight += dim(k) * dim(k + 1);
    }
    return;
  }
  // Level k holds d0*...*dk entries; inner levels point into the next level, the last level
  // (k = n - 2) into the data rows.
  size_t levelStart = 0;
  size_t levelCount = 1;
  // For dimensions 2, 3, 4, level 0 is entries 0 and 1, pointing to entries 2 and 5. Level 1 is
  // entries 2 to 7, pointing to data elements 0, 4, 8, 12, 16 and 20.
  for (uint32_t k = 0; k + 1 < n; ++k) {
    levelCount *= dim(k);
    size_t nextStart = levelStart + levelCount;
    for (size_t j = 0; j < levelCount; ++j) {
      if (k + 2 < n) {
        table[levelStart + j] = &table[nextStart + j * dim(k + 1)];
      } else {
        table[levelStart + j] = values + j * dim(n - 1) * elementSize;
      }
    }
    levelStart = nextStart;
  }
}

// Allocates what one field needs, at most once per walk unless its flag is cleared. A table field
// pulls in its dimensions and data first, wherever they stand in the definition, and the flag
// stops the main loop from treating those fields a second time.
int allocField(Walk& w, uint32_t i, int keep) {
  if (w.flags[i] & DONE_ALLOC) return 0;
  w.flags[i] |= DONE_ALLOC;
  const Cntr_Field& f = w.def->fields[i];
  switch (info(f.type).kind) {
    case Kind::SCALAR:
    case Kind::SLOT64: return 0;
    case Kind::ARRAY:
      return allocPointer(w, f, loadLength(w.def, w.data, f.count), info(f.type).width, keep);
    case Kind::STRUCT: return allocElements(w, f, at(w.data, f.offset), f.count, keep);
    case Kind::STRUCT_ARRAY: {
      uint32_t n = loadLength(w.def, w.data, f.count);
      // The sub-definition is looked up before the array is made, so an unknown one fails without
      // leaving a new block behind.
      if (subDef(w.holder, f.sub) == nullptr) return 1;
      if (allocPointer(w, f, n, f.stride, keep) != 0) return 1;
      void* elements = loadPointer(w.data, f.offset);
      // Kept elements are walked as well, so with keep 1 arrays still missing inside an existing
      // element are filled in.
      return elements != nullptr ? allocElements(w, f, elements, n, keep) : 0;
    }
    case Kind::NDVIEW:
    case Kind::LAYERS: {
      // The dimensions must exist before tableEntries reads them. Dimensions behind a pointer that
      // are allocated fresh here are all zero and give an empty shape.
      if (allocField(w, f.count, keep) != 0) return 1;
      uint64_t entries = 0;
      uint64_t count = 0;
      if (!tableEntries(w.holder, w.def, w.data, i, &entries, &count)) return 1;
      const Cntr_Field& values = w.def->fields[f.stride];
      // A length of 0 means the caller left it to the shape: dimensions 2 and 3 set it to 6. A
      // length already set is left alone and compared with the shape further down, so 5 would be
      // refused.
      if (loadLength(w.def, w.data, values.count) == 0) {
        storeLength(w.def, w.data, values.count, static_cast<uint32_t>(count));
      }
      // The data field follows the length just set, even when the walk passed it already.
      w.flags[f.stride] &= ~DONE_ALLOC;
      // Keep is 1 here whatever the caller passed: a data array this walk has already made must
      // survive the second visit, while a missing one is still allocated with the new length.
      if (allocField(w, f.stride, 1) != 0) return 1;
      if (loadLength(w.def, w.data, values.count) != count) {
        GS_SpfResult(w.holder, "%s", f.type == CNTR_LAYERS ? kInvalidLayers : kInvalidDims);
        return 1;
      }
      // The table is derived from the dimensions: always rebuilt at the size they give.
      memFree(loadPointer(w.data, f.offset));
      storePointer(w.data, f.offset, nullptr);
      // The field was just set to null, so this makes a zeroed block, or leaves null when the
      // shape needs no pointers.
      if (allocPointer(w, f, entries, sizeof(void*), 0) != 0) return 1;
      if (void* table = loadPointer(w.data, f.offset)) {
        fillTable(w.def, w.data, i, static_cast<void**>(table));
      }
      return 0;
    }
  }
  return 0;
}

namespace {

// Allocates the fields in definition order. Lengths must already be set in the structure, since
// they decide the array sizes. On failure the arrays made so far stay attached to it.
int allocStructure(GS_Result* holder, const Cntr_Def* def, void* data, int keep, int depth) {
  if (tooDeep(holder, def, depth)) return 1;
  WalkFlags flags(def->fieldCount);
  Walk w{holder, def, data, flags.get(), depth};
  for (uint32_t i = 0; i < def->fieldCount; ++i) {
    if (allocField(w, i, keep) != 0) return 1;
  }
  return 0;
}

// Frees the arrays a structure owns, depth first, but not the structure itself. Lengths are read
// and not reset, so they must still be the ones the arrays were made with. A null structure counts
// as success.
int freeStructure(GS_Result* holder, const Cntr_Def* def, void* data, int depth) {
  if (data == nullptr) return 0;
  if (tooDeep(holder, def, depth)) return 1;
  for (uint32_t i = 0; i < def->fieldCount; ++i) {
    const Cntr_Field& f = def->fields[i];
    switch (info(f.type).kind) {
      case Kind::SCALAR:
      case Kind::SLOT64: break;
      case Kind::ARRAY:
      case Kind::NDVIEW:
      case Kind::LAYERS:
        // A table is a single block however many levels it has, and the data it points to is a
        // field of its own, so one memFree here does not touch the data.
        memFree(loadPointer(data, f.offset));
        storePointer(data, f.offset, nullptr);
        break;
      case Kind::STRUCT: {
        const Cntr_Def* sub = subDef(holder, f.sub);
        if (sub == nullptr) return 1;
        for (uint32_t k = 0; k < f.count; ++k) {
          int rc = freeStructure(holder, sub, at(data, f.offset + k * f.stride), depth + 1);
          if (rc != 0) return rc;
        }
        break;
      }
      case Kind::STRUCT_ARRAY: {
        auto* elements = static_cast<unsigned char*>(loadPointer(data, f.offset));
        // A length can be set while the array is absent, for instance when reading the elements
        // failed after their count had been read.
        if (elements == nullptr) break;
        const Cntr_Def* sub = subDef(holder, f.sub);
        if (sub == nullptr) return 1;
        uint32_t n = loadLength(def, data, f.count);
        // What the elements own must go first, since those pointers live inside the block freed
        // after the loop.
        for (uint32_t k = 0; k < n; ++k) {
          int rc = freeStructure(holder, sub, elements + size_t{k} * f.stride, depth + 1);
          if (rc != 0) return rc;
        }
        memFree(elements);
        storePointer(data, f.offset, nullptr);
        break;
      }
    }
  }
  return 0;
}

int packedSize(GS_Result* holder, const Cntr_Def* def, const void* data, uint64_t* total,
               int depth);

// Adds the bytes one field takes when packed. A length is counted when the first array that needs
// it is reached, and DONE_SIZE keeps it from being counted again at its own place in the
// definition.
int sizeField(Walk& w, uint32_t i, uint64_t* total) {
  if (w.flags[i] & DONE_SIZE) return 0;
  w.flags[i] |= DONE_SIZE;
  const Cntr_Field& f = w.def->fields[i];
  const TypeInfo& t = info(f.type);
  switch (t.kind) {
    case Kind::SCALAR: *total += uint64_t{t.width} * f.count; return 0;
    case Kind::SLOT64: *total += uint64_t{8} * f.count + 7; return 0;  // alignment is worst case
    case Kind::ARRAY:
      if (sizeField(w, f.count, total) != 0) return 1;
      *total += uint64_t{t.width} * loadLength(w.def, w.data, f.count);
      return 0;
    case Kind::STRUCT:
    case Kind::STRUCT_ARRAY: {
      uint64_t n = f.count;
      const unsigned char* base = at(w.data, f.offset);
      if (t.kind == Kind::STRUCT_ARRAY) {
        if (sizeField(w, f.count, total) != 0) return 1;
        n = loadLength(w.def, w.data, f.count);
        base = static_cast<const unsigned char*>(loadPointer(w.data, f.offset));
        // With no elements the pointer is not looked at, so a null array is an error only when the
        // length claims there is something in it.
        if (n == 0) return 0;
        if (base == nullptr) {
          GS_SpfResult(w.holder, "container \"%s\" field %u has no array for %llu elements",
                       w.def->name, i, static_cast<unsigned long long>(n));
          return 1;
        }
      }
      const Cntr_Def* sub = subDef(w.holder, f.sub);
      if (sub == nullptr) return 1;
      for (uint64_t k = 0; k < n; ++k) {
        if (packedSize(w.holder, sub, base + k * f.stride, total, w.depth + 1) != 0) return 1;
        // Stopping inside the loop avoids walking the rest of a huge array. No message is set
        // here; Cntr_PackedSize recognises this case by the total.
        if (*total > INT32_MAX) return 1;
      }
      return 0;
    }
    case Kind::NDVIEW:
    case Kind::LAYERS:
      // The pointer table takes no space in the packed form: only dimensions and data are counted,
      // and the reader rebuilds the table from them.
      if (sizeField(w, f.count, total) != 0) return 1;
      return sizeField(w, f.stride, total);
  }
  return 0;
}

// Adds to the running total instead of starting from 0, so nested structures share one sum and one
// limit. A return of 1 means either that a message was set or that the total passed INT32_MAX.
int packedSize(GS_Result* holder, const Cntr_Def* def, const void* data, uint64_t* total,
               int depth) {
  if (tooDeep(holder, def, depth)) return 1;
  WalkFlags flags(def->fieldCount);
  // Walk carries a writable pointer, but the size walk only reads through it.
  Walk w{holder, def, const_cast<void*>(data), flags.get(), depth};
  for (uint32_t i = 0; i < def->fieldCount; ++i) {
    if (sizeField(w, i, total) != 0 || *total > INT32_MAX) return 1;
  }
  return 0;
}

// ------------------------------------------------------------------------------------------
// Reading

struct Reader {
  GS_Result* holder;
  ByteStream* stream;
  ByteStream** slot;
  uint64_t remaining;  // bytes the record may still use; UINT64_MAX when not known
  uint64_t position;   // the stream's bytes-read counter, for the alignment of type 17
  bool windowGiven;    // a byte-stream window was handed out: the record ends there
  uint32_t emptyElementsLeft = kMaxEmptyElements;

  bool fail(const char* text) {
    GS_SpfResult(holder, "%s", text);
    return false;
  }

  // All record bytes other than a window's pass through here. A request beyond the budget is
  // refused before the stream is touched.
  bool read(void* destination, uint64_t bytes) {
    // Tested before the window rule, so fields that take no bytes may still follow a window.
    if (bytes == 0) return true;
    if (windowGiven) return fail("container field after a byte-stream window");
    if (bytes > remaining || bytes > SIZE_MAX) return fail(kEndOfStream);
    size_t got = wwe::detail::streamReadFully(stream, destination, static_cast<size_t>(bytes));
    // A short read is booked too, so readData reports the bytes really taken even when it fails.
    position += got;
    if (remaining != UINT64_MAX) remaining -= got;
    if (got == bytes) return true;
    // An error recorded by the stream says more than a plain end of data, so its detail goes to
    // the holder first.
    if (wweStreamRC(stream) != WWE_RC_OK) {
      takeStreamDetail(holder, stream);
      return false;
    }
    return fail(kEndOfStream);
  }

  // Padding is consumed by reading, which works on streams that cannot seek and keeps position and
  // budget right. The byte values are not checked.
  bool skip(uint64_t bytes) {
    unsigned char scratch[8];
    while (bytes > 0) {
      uint64_t n = std::min<uint64_t>(bytes, sizeof scratch);
      if (!read(scratch, n)) return false;
      bytes -= n;
    }
    return true;
  }

  // n values of `width` bytes in a new block, allocated as the bytes arrive so that a stored
  // count never decides how much memory is taken before the data is there.
  void* readValues(uint64_t n, unsigned width) {
    uint64_t total = n * width;
    if (total > remaining || total > SIZE_MAX) {
      fail(kEndOfStream);
      return nullptr;
    }
    size_t filled = 0;
    size_t capacity = static_cast<size_t>(std::min(total, kFirstChunk));
    auto* block = static_cast<unsigned char*>(memAlloc(capacity));
    // The capacity doubles once it is full: 200000 bytes are read into blocks of 65536, 131072 and
    // finally 200000. The last size is exactly total, which ends the loop.
    while (true) {
      if (!read(block + filled, capacity - filled)) {
        memFree(block);
        return nullptr;
      }
      filled = capacity;
      if (filled == total) break;
      capacity = static_cast<size_t>(std::min<uint64_t>(total, uint64_t{capacity} * 2));
      block = static_cast<unsigned char*>(memRealloc(block, capacity));
    }
    // Conversion waits until all bytes are in, because a chunk boundary need not fall between two
    // values.
    fromBigEndian(block, static_cast<size_t>(n), width);
    return block;
  }
};

bool readStructure(Reader& r, const Cntr_Def* def, void* data, int depth);

bool readField(Walk& w, Reader& r, uint32_t i);

// Reads 64-bit slots stored low byte first, unlike the other values, which go through
// fromBigEndian.
bool readSlots(Walk& w, Reader& r, const Cntr_Field& f) {
  // z zero bytes up to the next multiple of 8 of the stream position, the slots low byte
  // first, then 7 - z bytes.
  unsigned z = static_cast<unsigned>((8 - r.position % 8) % 8);
  if (!r.skip(z)) return false;
  for (uint32_t k = 0; k < f.count; ++k) {
    unsigned char bytes[8];
    if (!r.read(bytes, sizeof bytes)) return false;
    uint64_t value = 0;
    for (int b = 7; b >= 0; --b) value = value << 8 | bytes[b];
    std::memcpy(at(w.data, f.offset + 8 * k), &value, sizeof value);
  }
  return r.skip(7 - z);
}

// Hands the n bytes of a byte-stream field to the caller as a stream over the open one instead of
// copying them. The field's pointer stays null while its length keeps n. One read can hand out one
// window, at whatever nesting level.
bool readWindow(Walk& w, Reader& r, uint32_t i, uint64_t n) {
  if (*r.slot != nullptr) {
    GS_SpfResult(r.holder, "ByteStream already created for block %i\n", static_cast<int>(i));
    return false;
  }
  if (r.windowGiven) return r.fail("container field after a byte-stream window");
  if (n > r.remaining) return r.fail(kEndOfStream);
  storePointer(w.data, w.def->fields[i].offset, nullptr);
  ByteStream* window = wweStreamFromOpenStream(r.stream, static_cast<size_t>(n));
  if (window == nullptr) return r.fail("Could not allocate ByteStream (out of memory)");
  if (wweStreamRC(window) != WWE_RC_OK) {
    takeStreamDetail(r.holder, window);
    rcRelease(window);
    return false;
  }
  *r.slot = window;
  if (r.remaining != UINT64_MAX) r.remaining -= n;
  // The window's bytes have not been consumed from the parent stream, so a further read through
  // the Reader would take them; this flag makes such a read fail.
  r.windowGiven = true;
  return true;
}

// Reads n structures into a heap array that grows as they arrive. The field gets the array only
// once all elements are complete, so on failure this method frees everything itself.
bool readElements(Walk& w, Reader& r, uint32_t i, uint32_t n) {
  const Cntr_Field& f = w.def->fields[i];
  const Cntr_Def* sub = subDef(r.holder, f.sub);
  if (sub == nullptr) return false;
  // Every element takes at least its fixed fields from the record; a count that cannot fit
  // is refused before anything is allocated. Elements that store nothing draw on the read's
  // own allowance instead: a bound from the bytes left in the record would accept a count
  // that the written record, without unused trailing bytes, then refuses.
  uint64_t least = minPackedSize(sub);
  if (least == 0) {
    if (n > r.emptyElementsLeft) {
      GS_SpfResult(r.holder, "container \"%s\" field %u: %u elements of \"%s\", which stores "
                   "nothing, pass the %u a record may hold", w.def->name, i, n, sub->name,
                   kMaxEmptyElements);
      return false;
    }
    r.emptyElementsLeft -= n;
  } else if (n > r.remaining / least) {
    return r.fail(kEndOfStream);
  }
  // A stride of 48 starts with room for at most 65536 / 48 + 1 = 1366 elements. The lower bound of
  // 1 keeps the block from being empty when n is 0; it is freed again at the end.
  size_t capacity = std::max<size_t>(1, std::min<size_t>(n, kFirstChunk / f.stride + 1));
  auto* elements = static_cast<unsigned char*>(memAlloc(capacity * f.stride));
  std::memset(elements, 0, capacity * f.stride);
  for (uint32_t k = 0; k < n; ++k) {
    if (k == capacity) {
      size_t grown = std::min<size_t>(n, capacity * 2);
      elements = static_cast<unsigned char*>(memRealloc(elements, grown * f.stride));
      // The part added by memRealloc is not zeroed by it. Elements must start with null pointers,
      // because a failed readStructure frees whatever pointers it finds.
      std::memset(elements + capacity * f.stride, 0, (grown - capacity) * f.stride);
      capacity = grown;
    }
    if (!readStructure(r, sub, elements + size_t{k} * f.stride, w.depth + 1)) {
      // Element k has already released its own arrays inside readStructure, so only those before
      // it remain. The null holder keeps the message of the original failure.
      for (uint32_t done = 0; done < k; ++done) {
        freeStructure(nullptr, sub, elements + size_t{done} * f.stride, w.depth + 1);
      }
      memFree(elements);
      return false;
    }
  }
  storePointer(w.data, f.offset, n == 0 ? nullptr : elements);
  if (n == 0) memFree(elements);
  return true;
}

// Types 10 and 13: the shape and the data come from the record, the table is built here;
// a data length that differs from what the shape needs is refused.
bool readTable(Walk& w, Reader& r, uint32_t i) {
  const Cntr_Field& f = w.def->fields[i];
  // Dimensions come before data in the stream, unless one of them was already read because another
  // field needed it.
  if (!readField(w, r, f.count) || !readField(w, r, f.stride)) return false;
  const char* invalid = f.type == CNTR_LAYERS ? kInvalidLayers : kInvalidDims;
  uint64_t entries = 0;
  uint64_t count = 0;
  if (!tableEntries(r.holder, w.def, w.data, i, &entries, &count)) return false;
  uint64_t shape = dimensionCount(w.def, w.data, f.count);
  // The table must stay linear in the bytes read: a shape of ones or zeros could otherwise
  // ask for far more pointers than the record holds values.
  if (count != loadLength(w.def, w.data, w.def->fields[f.stride].count) ||
      entries > 16 * (count + shape)) {
    return r.fail(invalid);
  }
  w.flags[i] |= DONE_ALLOC;
  // Cleared before the early return, so a shape with a single dimension leaves a null table.
  storePointer(w.data, f.offset, nullptr);
  if (entries == 0) return true;
  auto** table = static_cast<void**>(memAlloc(static_cast<size_t>(entries) * sizeof(void*)));
  fillTable(w.def, w.data, i, table);
  storePointer(w.data, f.offset, table);
  return true;
}

// Reads one field, pulling in its length or shape first. Bytes are therefore consumed in the order
// fields are first needed, which differs from definition order when a length is declared after its
// array.
bool readField(Walk& w, Reader& r, uint32_t i) {
  if (w.flags[i] & DONE_IO) return true;
  w.flags[i] |= DONE_IO;
  const Cntr_Field& f = w.def->fields[i];
  const TypeInfo& t = info(f.type);
  switch (t.kind) {
    case Kind::SCALAR: {
      uint64_t bytes = uint64_t{t.width} * f.count;
      if (!r.read(at(w.data, f.offset), bytes)) return false;
      fromBigEndian(at(w.data, f.offset), f.count, t.width);
      return true;
    }
    case Kind::SLOT64: return readSlots(w, r, f);
    case Kind::ARRAY: {
      if (!readField(w, r, f.count)) return false;
      w.flags[i] |= DONE_ALLOC;
      uint32_t n = loadLength(w.def, w.data, f.count);
      // Without a slot the byte stream is read into an ordinary array like other values.
      if (f.type == CNTR_BYTE_STREAM && r.slot != nullptr) return readWindow(w, r, i, n);
      void* values = n == 0 ? nullptr : r.readValues(n, t.width);
      // Null is a valid result for length 0, so the length has to be checked to tell it from a
      // failed read.
      if (n != 0 && values == nullptr) return false;
      storePointer(w.data, f.offset, values);
      return true;
    }
    case Kind::STRUCT: {
      const Cntr_Def* sub = subDef(r.holder, f.sub);
      if (sub == nullptr) return false;
      for (uint32_t k = 0; k < f.count; ++k) {
        if (!readStructure(r, sub, at(w.data, f.offset + k * f.stride), w.depth + 1)) return false;
      }
      return true;
    }
    case Kind::STRUCT_ARRAY:
      if (!readField(w, r, f.count)) return false;
      w.flags[i] |= DONE_ALLOC;
      return readElements(w, r, i, loadLength(w.def, w.data, f.count));
    case Kind::NDVIEW:
    case Kind::LAYERS: return readTable(w, r, i);
  }
  return false;
}

// Reads every field; on failure the arrays read so far are freed (the structure stays).
bool readStructure(Reader& r, const Cntr_Def* def, void* data, int depth) {
  if (tooDeep(r.holder, def, depth)) return false;
  WalkFlags flags(def->fieldCount);
  Walk w{r.holder, def, data, flags.get(), depth};
  for (uint32_t i = 0; i < def->fieldCount; ++i) {
    if (!readField(w, r, i)) {
      // This also frees pointers in fields the read had not reached. A structure supplied by the
      // caller must therefore hold null or heap-owned pointers there, not uninitialised ones.
      freeStructure(nullptr, def, data, depth);
      return false;
    }
  }
  return true;
}

// Zeroed so that pointer fields are null, which the cleanup after a failed read or allocation
// relies on.
void* newStructure(const Cntr_Def* def) {
  void* data = memAlloc(def->size);
  std::memset(data, 0, std::max<size_t>(def->size, 1));
  return data;
}

// The counter is asked for only on an open stream; one not yet opened starts at position 0.
uint64_t streamPosition(ByteStream* stream, int counter) {
  return wweStreamGetMeta(stream, WWE_STREAM_IS_OPEN) ? wweStreamGetMeta(stream, counter) : 0;
}

}  // namespace

// Reads one structure (Cntr_Read and the record readers share it); NULL on failure with the
// holder set and the slot emptied again.
void* readData(GS_Result* holder, const Cntr_Def* def, void* data, ByteStream* stream,
               ByteStream** slot, uint64_t* remaining) {
  Reader r{holder, stream, slot, *remaining, streamPosition(stream, WWE_STREAM_BYTES_READ),
           false};
  void* target = data != nullptr ? data : newStructure(def);
  bool ok = readStructure(r, def, target, 0);
  // All fields may have arrived and the stream still be in an error state; the result is then
  // discarded like any failed read.
  if (ok && wweStreamRC(stream) != WWE_RC_OK) {
    takeStreamDetail(holder, stream);
    freeStructure(nullptr, def, target, 0);
    ok = false;
  }
  *remaining = r.remaining;
  if (ok) return target;
  // The window may have been handed out before a later field failed. Releasing it here means the
  // caller never receives a stream together with a null result.
  if (slot != nullptr && *slot != nullptr) {
    rcRelease(*slot);
    *slot = nullptr;
  }
  // A caller's structure is emptied of its arrays but not freed.
  if (target != data) memFree(target);
  return nullptr;
}

}  // namespace wwe::cntr

using namespace wwe::cntr;

extern "C" {

// Fills in the arrays of a structure, creating a zeroed structure when data is null. If the
// caller's own structure fails half way, the arrays made so far stay in it for the caller to free;
// one created here is released completely.
void* Cntr_Alloc(GS_Result* holder, const Cntr_Def* def, void* data, int keep) {
  if (def == nullptr) return nullptr;
  void* target = data != nullptr ? data : newStructure(def);
  if (allocStructure(holder, def, target, keep, 0) == 0) return target;
  if (target != data) {
    freeStructure(nullptr, def, target, 0);
    memFree(target);
  }
  return nullptr;
}

// Releases the arrays inside the structure; the memory of the structure itself remains the
// caller's.
int Cntr_Free(GS_Result* holder, const Cntr_Def* def, void* data) {
  if (def == nullptr) return 1;
  return freeStructure(holder, def, data, 0);
}

void* Cntr_Read(GS_Result* holder, const Cntr_Def* def, void* data, ByteStream* stream,
                ByteStream** slot) {
  if (def == nullptr || stream == nullptr) {
    GS_SpfResult(holder, "%s", "Invalid argument.");
    return nullptr;
  }
  // The slot must start empty because a filled one is how the reader knows a window has been
  // handed out, and the cleanup in readData releases whatever it finds there.
  if (slot != nullptr && *slot != nullptr) {
    GS_SpfResult(holder, "%s", "ByteStream *s must be NULL");
    return nullptr;
  }
  uint64_t unlimited = UINT64_MAX;
  return readData(holder, def, data, stream, slot, &unlimited);
}

int Cntr_PackedSize(GS_Result* holder, const Cntr_Def* def, const void* data, uint32_t* size) {
  if (def == nullptr || data == nullptr || size == nullptr) {
    GS_SpfResult(holder, "%s", "Invalid argument.");
    return 1;
  }
  uint64_t total = 0;
  if (packedSize(holder, def, data, &total, 0) != 0) {
    // Other failures leave the total within the limit and have set their own message, which must
    // not be overwritten.
    if (total > INT32_MAX) {
      GS_SpfResult(holder, "container \"%s\" packs to more than 2147483647 bytes", def->name);
    }
    return 1;
  }
  *size = static_cast<uint32_t>(total);
  return 0;
}

int Cntr_Pack(GS_Result* holder, const Cntr_Def* def, const void* data, void* buffer,
              size_t* index) {
  uint32_t size = 0;
  if (buffer == nullptr || index == nullptr) {
    GS_SpfResult(holder, "%s", "Invalid argument.");
    return 1;
  }
  // This call also rejects a null definition or structure, which is why they are not tested above.
  if (Cntr_PackedSize(holder, def, data, &size) != 0) return 1;
  return packInto(holder, buffer, index, size, [&](ByteStream* s) { return Cntr_Write(holder, def, data, s); });
}

// Reads a structure from buffer, starting at *index. The index moves only on success, by the bytes
// used: with length 100 and index 20, 80 bytes are available; if 50 are left over, the index
// becomes 50.
void* Cntr_Unpack(GS_Result* holder, const Cntr_Def* def, void* data, const void* buffer,
                  size_t length, ptrdiff_t* index) {
  if (def == nullptr || buffer == nullptr || index == nullptr) {
    GS_SpfResult(holder, "%s", "Invalid argument.");
    return nullptr;
  }
  if (*index < 0) {
    GS_SpfResult(holder, "%s", "Cntr_Unpack index < 0.");
    return nullptr;
  }
  if (static_cast<size_t>(*index) > length) {
    GS_SpfResult(holder, "%s", "Cntr_Unpack index > segment length.");
    return nullptr;
  }
  size_t available = length - static_cast<size_t>(*index);
  auto* bytes = const_cast<unsigned char*>(static_cast<const unsigned char*>(buffer)) + *index;
  ByteStream* s = static_cast<ByteStream*>(rcRetain(wweStreamFromMemory(bytes, available, 0)));
  uint64_t remaining = available;
  // No slot is passed, so byte-stream fields are copied into arrays and the result does not refer
  // to the buffer or to the temporary stream.
  void* result = readData(holder, def, data, s, nullptr, &remaining);
  if (result != nullptr) *index += static_cast<ptrdiff_t>(available - remaining);
  rcRelease(s);
  return result;
}

// Deep copy by packing into a scratch buffer and reading that back. The copy owns its arrays, and
// its pointer tables are rebuilt to point into its own data. What the packed form does not carry
// is not copied.
void* Cntr_Clone(GS_Result* holder, const Cntr_Def* def, const void* data) {
  uint32_t size = 0;
  if (Cntr_PackedSize(holder, def, data, &size) != 0) return nullptr;
  if (size == 0) {
    GS_SpfResult(holder, "%s", "cannot clone an object with no visible fields");
    return nullptr;
  }
  auto* scratch = static_cast<unsigned char*>(memAlloc(size));
  std::memset(scratch, 0, size);
  size_t packed = 0;
  void* copy = nullptr;
  if (Cntr_Pack(holder, def, data, scratch, &packed) == 0) {
    ptrdiff_t index = 0;
    copy = Cntr_Unpack(holder, def, nullptr, scratch, packed, &index);
  }
  memFree(scratch);
  return copy;
}

// Writes the value as a one-field container through the registered definition "oneint", so it has
// the same form as any other record Cntr_Write produces. Cntr_ReadLength is the counterpart.
int Cntr_WriteLength(GS_Result* holder, const uint32_t* value, ByteStream* stream) {
  const Cntr_Def* def = nullptr;
  if (value == nullptr || Cntr_DefFind(holder, "oneint", &def) != 0) return 1;
  CntrOneInt record{*value};
  return Cntr_Write(holder, def, &record, stream);
}

int Cntr_ReadLength(GS_Result* holder, uint32_t* value, ByteStream* stream) {
  const Cntr_Def* def = nullptr;
  if (value == nullptr || Cntr_DefFind(holder, "oneint", &def) != 0) return 1;
  CntrOneInt record{0};
  // Reading goes into a local record, so *value is unchanged when the read fails.
  if (Cntr_Read(holder, def, &record, stream, nullptr) == nullptr) return 1;
  *value = record.value;
  return 0;
}

}  // extern "C"
