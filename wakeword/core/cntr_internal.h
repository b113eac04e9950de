#pragma once
// Shared pieces of the container walker, emitter and table (not public API).

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "wakeword/core/wwe_cntr.h"

namespace wwe::cntr {

// What a block type is made of.
enum class Kind : uint8_t {
  SCALAR,        // 0, 2, 4, 6, 8, 14: count values in the structure
  ARRAY,         // 1, 3, 5, 7, 9, 15, 16: a pointer to length-field values
  STRUCT,        // 11
  STRUCT_ARRAY,  // 12
  NDVIEW,        // 10
  LAYERS,        // 13
  SLOT64,        // 17
};

struct TypeInfo {
  Kind kind;
  uint8_t width;  // bytes per packed value (scalars, arrays, slots)
};

extern const TypeInfo kTypes[CNTR_BLOCK_TYPES];

inline const TypeInfo& info(uint32_t type) { return kTypes[type]; }
inline bool isPointerType(uint32_t type) {
  Kind k = kTypes[type].kind;
  return k != Kind::SCALAR && k != Kind::STRUCT && k != Kind::SLOT64;
}
inline bool isLengthType(uint32_t type) {
  return type == CNTR_U8 || type == CNTR_U16 || type == CNTR_U32;
}
inline bool isFloatType(uint32_t type) {
  return type == CNTR_F32 || type == CNTR_F32_ARRAY || type == CNTR_F64 ||
         type == CNTR_F64_ARRAY;
}

inline unsigned char* at(void* data, uint32_t offset) {
  return static_cast<unsigned char*>(data) + offset;
}
inline const unsigned char* at(const void* data, uint32_t offset) {
  return static_cast<const unsigned char*>(data) + offset;
}
inline void* loadPointer(const void* data, uint32_t offset) {
  void* p;
  std::memcpy(&p, at(data, offset), sizeof p);
  return p;
}
inline void storePointer(void* data, uint32_t offset, const void* p) {
  std::memcpy(at(data, offset), &p, sizeof p);
}

// The value of a length field (types 0, 2, 4; a wider field counts by its first value).
// Definitions are checked on registration, so another type is a table error.
uint32_t loadLength(const Cntr_Def* def, const void* data, uint32_t field);
void storeLength(const Cntr_Def* def, void* data, uint32_t field, uint32_t value);

// The number of values of a dimensions field (its count when fixed, else its length) and
// value k of it (types 0-5).
uint32_t dimensionCount(const Cntr_Def* def, const void* data, uint32_t field);
uint32_t dimensionValue(const Cntr_Def* def, const void* data, uint32_t field, uint32_t k);

// Looks up a sub-definition, with the "container not found" text on failure.
const Cntr_Def* subDef(GS_Result* holder, const char* name);

// Smallest packed size of a structure of `def` (arrays empty); bounds element counts a
// reader accepts. Saturates; a nesting deeper than CNTR_MAX_DEPTH counts as 0.
uint64_t minPackedSize(const Cntr_Def* def, int depth = 0);

// Table errors: definitions are constant data checked at registration.
[[noreturn]] void tableError(const char* what, const Cntr_Def* def, uint32_t field, uint32_t type);

// Stream rc and detail into the holder.
void takeStreamDetail(GS_Result* holder, ByteStream* stream);

// Entries of an N-dimensional view or a layer table, checked for overflow; false with the
// view's text when they do not fit. `limit`, when not 0, caps the entries (readers pass a
// bound linear in the bytes they have read).
bool tableEntries(GS_Result* holder, const Cntr_Def* def, const void* data, uint32_t field,
                  uint64_t* entries, uint64_t* dataCount);

// Fills a table of `entries` pointers for field `field` over its data field's array.
void fillTable(const Cntr_Def* def, void* data, uint32_t field, void** table);

// Allocation step of one field (and the fields it depends on); the walker's entry for
// Cntr_Alloc and for readers that build tables after reading.
struct Walk;
int allocField(Walk& walk, uint32_t field, int keep);

// Per-walk state: the definition, the structure and one progress word per field.
enum : uint32_t { DONE_ALLOC = 1, DONE_IO = 2, DONE_SIZE = 4 };

struct Walk {
  GS_Result* holder;
  const Cntr_Def* def;
  void* data;
  uint32_t* flags;
  int depth;
};

// Flags storage for one walk: on the stack for ordinary definitions.
class WalkFlags {
 public:
  explicit WalkFlags(uint32_t count);
  ~WalkFlags();
  WalkFlags(const WalkFlags&) = delete;
  WalkFlags& operator=(const WalkFlags&) = delete;
  uint32_t* get() { return m_flags; }

 private:
  static constexpr uint32_t kLocal = 64;
  uint32_t m_local[kLocal];
  uint32_t* m_flags;
};

// Writes the packed or C form; the engine of Cntr_Write and Cntr_Emit.
int emitStructure(GS_Result* holder, const Cntr_Def* def, const void* data, Cntr_EmitContext* ctx,
                  ByteStream* output, int depth);

// Runs write(stream) on a memory stream over buffer + *index of `size` bytes and advances
// *index by the bytes written (Cntr_Pack, Cntr_ObjPack).
template <typename Write>
int packInto(GS_Result* holder, void* buffer, size_t* index, uint32_t size, Write write) {
  auto* s = static_cast<ByteStream*>(
      rcRetain(wweStreamFromMemory(static_cast<unsigned char*>(buffer) + *index, size, 1)));
  int rc = write(s);
  size_t written = wweStreamGetMeta(s, WWE_STREAM_BYTES_WRITTEN);
  if (rc == 0 && wweStreamClose(s) != WWE_RC_OK) {
    takeStreamDetail(holder, s);
    rc = 1;
  }
  if (rc == 0) *index += written;
  rcRelease(s);
  return rc;
}

// Whether a reference-counted object is a container Object.
bool isContainerObject(void* object);

// The definitions of the engine core (cntr_defs.cpp).
const Cntr_Def* coreDefs(size_t* count);

// Byte-order helpers of the packed form.
void toBigEndian(unsigned char* out, const unsigned char* value, unsigned width);
void fromBigEndian(unsigned char* values, size_t count, unsigned width);

}  // namespace wwe::cntr
