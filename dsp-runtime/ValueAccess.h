#pragma once
// Value access: reading and writing object members by value address, optionally around the
// module's get or set function.
//
// A value address is object id << 12, bit 11 for a pointer member, member index in bits
// 0-10. A plain address names the member's word; a pointer-member address the array whose
// reference the member holds. Every access is checked: the member must lie inside the
// object and every word touched inside the heap block (DSP_OUT_OF_RANGE otherwise). An
// address naming no object answers the lookup status.

#include <cstdint>

#include "dsp-runtime/DspTypes.h"
#include "dsp-runtime/RuntimeInstance.h"

namespace velmora::dsp {

inline constexpr uint32_t VALUE_ADDRESS_POINTER = 0x800;
inline constexpr uint32_t VALUE_ADDRESS_MEMBER_MASK = 0x7FF;

constexpr uint32_t valueAddress(uint32_t objectId, uint32_t member, bool pointer = false) {
  return (objectId << 12) | (pointer ? VALUE_ADDRESS_POINTER : 0) | (member & VALUE_ADDRESS_MEMBER_MASK);
}

// Single words (bit 11 honoured); index counts words from the addressed location.
int32_t ReadWord(RuntimeInstance& instance, uint32_t address, uint32_t index, uint32_t* value);
int32_t WriteWord(RuntimeInstance& instance, uint32_t address, uint32_t value, uint32_t index);
// get(module, mask) first, then the location of the word (null with *status on failure).
uint32_t* LocateValueAfterGet(RuntimeInstance& instance, uint32_t address, uint32_t mask, uint32_t index,
                              int32_t* status);
// get(module, mask) first, then the word.
int32_t GetValueMasked(RuntimeInstance& instance, uint32_t address, uint32_t mask, uint32_t index, uint32_t* value);
// Stores the word, then answers set(module, mask) (0 without a module or set function).
int32_t SetValueMasked(RuntimeInstance& instance, uint32_t address, uint32_t value, uint32_t mask, uint32_t index);

// Arrays: the member always holds the array's reference, whatever bit 11 says.
int32_t ReadValues(RuntimeInstance& instance, uint32_t address, uint32_t index, uint32_t count, uint32_t* out);
int32_t WriteValues(RuntimeInstance& instance, uint32_t address, uint32_t index, uint32_t count,
                    const uint32_t* words);
int32_t FetchValuesMasked(RuntimeInstance& instance, uint32_t address, uint32_t index, uint32_t mask, uint32_t count,
                          uint32_t* out);
int32_t SetValuesMasked(RuntimeInstance& instance, uint32_t address, uint32_t index, uint32_t mask, uint32_t count,
                        const uint32_t* words);

// Stores into the location of a the reference of the location of b plus offset words; the
// stored reference must lie inside the heap block.
int32_t SetPointerMember(RuntimeInstance& instance, uint32_t a, uint32_t b, int32_t offset);
// Reads the member as a reference to an object and answers that object's id (0 for none).
int32_t GetPointedObjectId(RuntimeInstance& instance, uint32_t address, uint32_t* id);

}  // namespace velmora::dsp
