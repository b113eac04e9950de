/*
 * Turns value addresses into checked pointers into the instance's heap and moves words through
 * them. Each access resolves the object and member first, then picks a word of the object itself
 * or a range of the array the member refers to. The masked variants add a module call: get runs
 * before the words are located, set after they are stored. Resolving also makes the instance the
 * current one, even for accesses that call no module.
 */
#include "dsp-runtime/ValueAccess.h"

#include <algorithm>

#include "dsp-runtime/Objects.h"

namespace velmora::dsp {

namespace {

// Filled by resolveMember and meaningful only when that answers DSP_OK; wordsInObject is then at
// least 1.
struct Member {
  uint32_t* word = nullptr;         // the member's word
  uint64_t wordsInObject = 0;       // words of the object from the member on
  ModuleInstance* module = nullptr; // set when the object is a module
};

// Splits the address: 0x5803 is object 5, bit 11 set, member 3, and in a 10-word object that
// leaves wordsInObject at 7. Bit 11 is not examined here; singleWord acts on it.
int32_t resolveMember(RuntimeInstance& instance, uint32_t address, Member& out) {
  ObjectRef object;
  if (int32_t lookup = FindObjectById(instance, address >> 12, object); lookup != DSP_OK) return lookup;
  const uint32_t member = address & VALUE_ADDRESS_MEMBER_MASK;
  const uint64_t objectWords = ObjectWordCount(instance, object.object);
  if (member >= objectWords) return DSP_OUT_OF_RANGE;
  out.word = instance.heap.words + object.object + member;
  out.wordsInObject = objectWords - member;
  out.module = isModuleClass(object.classId) ? ResolveModule(instance, object.object) : nullptr;
  dspState().currentInstance = &instance;  // module functions may run
  return DSP_OK;
}

// count words from element index of the array whose reference the member holds.
uint32_t* arrayRange(const RuntimeInstance& instance, const Member& member, uint32_t index, uint32_t count) {
  // The sum is made in 64 bits: index 0xFFFFFFFF with count 2 would wrap to 1 in 32 bits and pass
  // as a one-word range.
  uint32_t* array = instance.heap.resolve(*member.word, uint64_t(index) + count);
  return array ? array + index : nullptr;
}

// The word a single-word access touches: one of the object's own words from the member on,
// or an element of the member's array.
uint32_t* singleWord(const RuntimeInstance& instance, uint32_t address, const Member& member, uint32_t index) {
  // With bit 11 the limit is the heap block, since the array's own length is not known here;
  // without it the limit is the end of the object.
  if (address & VALUE_ADDRESS_POINTER) return arrayRange(instance, member, index, 1);
  return index < member.wordsInObject ? member.word + index : nullptr;
}

int32_t locateWord(RuntimeInstance& instance, uint32_t address, uint32_t index, Member& member, uint32_t*& word) {
  if (int32_t status = resolveMember(instance, address, member); status != DSP_OK) return status;
  word = singleWord(instance, address, member, index);
  return word ? DSP_OK : DSP_OUT_OF_RANGE;
}

}  // namespace

int32_t ReadWord(RuntimeInstance& instance, uint32_t address, uint32_t index, uint32_t* value) {
  Member member;
  uint32_t* word = nullptr;
  if (int32_t status = locateWord(instance, address, index, member, word); status != DSP_OK) return status;
  *value = *word;
  return DSP_OK;
}

int32_t WriteWord(RuntimeInstance& instance, uint32_t address, uint32_t value, uint32_t index) {
  Member member;
  uint32_t* word = nullptr;
  if (int32_t status = locateWord(instance, address, index, member, word); status != DSP_OK) return status;
  *word = value;
  return DSP_OK;
}

// The get function runs before the index is tested, so it may have been called even when the
// answer is DSP_OUT_OF_RANGE.
uint32_t* LocateValueAfterGet(RuntimeInstance& instance, uint32_t address, uint32_t mask, uint32_t index,
                              int32_t* status) {
  Member member;
  *status = resolveMember(instance, address, member);
  if (*status != DSP_OK) return nullptr;
  CallModuleGet(member.module, mask);
  // The get function may have moved what the member points to: locate the word afterwards.
  uint32_t* word = singleWord(instance, address, member, index);
  if (!word) *status = DSP_OUT_OF_RANGE;
  return word;
}

int32_t GetValueMasked(RuntimeInstance& instance, uint32_t address, uint32_t mask, uint32_t index, uint32_t* value) {
  int32_t status = DSP_OK;
  if (const uint32_t* word = LocateValueAfterGet(instance, address, mask, index, &status)) *value = *word;
  return status;
}

// Stores first so that the set function finds the new value. A word that can't be located stops
// the call before either step; an error from the set function leaves the new value in place.
int32_t SetValueMasked(RuntimeInstance& instance, uint32_t address, uint32_t value, uint32_t mask, uint32_t index) {
  Member member;
  uint32_t* word = nullptr;
  if (int32_t status = locateWord(instance, address, index, member, word); status != DSP_OK) return status;
  *word = value;
  return CallModuleSet(member.module, mask);
}

int32_t ReadValues(RuntimeInstance& instance, uint32_t address, uint32_t index, uint32_t count, uint32_t* out) {
  Member member;
  if (int32_t status = resolveMember(instance, address, member); status != DSP_OK) return status;
  // A count of 0 succeeds once the address resolves, without looking at the reference, so a member
  // holding no array is accepted.
  if (count == 0) return DSP_OK;
  const uint32_t* source = arrayRange(instance, member, index, count);
  if (!source) return DSP_OUT_OF_RANGE;
  std::copy_n(source, count, out);
  return DSP_OK;
}

int32_t WriteValues(RuntimeInstance& instance, uint32_t address, uint32_t index, uint32_t count,
                    const uint32_t* words) {
  Member member;
  if (int32_t status = resolveMember(instance, address, member); status != DSP_OK) return status;
  if (count == 0) return DSP_OK;
  uint32_t* target = arrayRange(instance, member, index, count);
  if (!target) return DSP_OUT_OF_RANGE;
  std::copy_n(words, count, target);
  return DSP_OK;
}

int32_t FetchValuesMasked(RuntimeInstance& instance, uint32_t address, uint32_t index, uint32_t mask, uint32_t count,
                          uint32_t* out) {
  Member member;
  if (int32_t status = resolveMember(instance, address, member); status != DSP_OK) return status;
  // Runs before the count test, so a fetch of 0 words still triggers the get function, and before
  // arrayRange, so a reference it changes is the one followed.
  CallModuleGet(member.module, mask);
  if (count == 0) return DSP_OK;
  const uint32_t* source = arrayRange(instance, member, index, count);
  if (!source) return DSP_OUT_OF_RANGE;
  std::copy_n(source, count, out);
  return DSP_OK;
}

int32_t SetValuesMasked(RuntimeInstance& instance, uint32_t address, uint32_t index, uint32_t mask, uint32_t count,
                        const uint32_t* words) {
  Member member;
  if (int32_t status = resolveMember(instance, address, member); status != DSP_OK) return status;
  if (count != 0) {
    uint32_t* target = arrayRange(instance, member, index, count);
    if (!target) return DSP_OUT_OF_RANGE;
    std::copy_n(words, count, target);
  }
  return CallModuleSet(member.module, mask);
}

int32_t SetPointerMember(RuntimeInstance& instance, uint32_t a, uint32_t b, int32_t offset) {
  Member source;
  if (int32_t status = resolveMember(instance, b, source); status != DSP_OK) return status;
  Member target;
  if (int32_t status = resolveMember(instance, a, target); status != DSP_OK) return status;
  // A plain b gives the reference of the member's own word, a pointer-member b the reference
  // stored in it. A base of 100 with offset -4 gives 96.
  const uint64_t base =
      (b & VALUE_ADDRESS_POINTER) ? uint64_t(*source.word) : uint64_t(instance.heap.refOf(source.word));
  const int64_t stored = int64_t(base) + offset;
  // Base 0 means no array, and an offset added to it would name an unrelated word. The signed
  // 64-bit sum shows a negative result here instead of wrapping.
  if (base == 0 || stored <= 0 || stored >= int64_t(instance.heap.totalWords)) return DSP_OUT_OF_RANGE;
  uint32_t* word = singleWord(instance, a, target, 0);
  if (!word) return DSP_OUT_OF_RANGE;
  *word = uint32_t(stored);
  return DSP_OK;
}

int32_t GetPointedObjectId(RuntimeInstance& instance, uint32_t address, uint32_t* id) {
  *id = 0;
  Member member;
  uint32_t* word = nullptr;
  if (int32_t status = locateWord(instance, address, 0, member, word); status != DSP_OK) return status;
  // A null reference is a success with id 0, distinct from one that does not resolve.
  if (*word == 0) return DSP_OK;
  HeapPtr<ObjectHeader> object(instance.heap, *word);
  if (!object) return DSP_OUT_OF_RANGE;
  *id = object->id;
  return DSP_OK;
}

}  // namespace velmora::dsp
