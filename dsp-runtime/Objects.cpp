/*
 * Keeps an instance's objects as heap blocks chained through the next word of their headers, with
 * an id table as a shortcut for lookups. A module comes from CreateModuleInstance, which runs the
 * class's own constructor or the generic one; that allocates the words, takes an id and links the
 * object, after which the id table entry is made and set is called. Tuning clients can rewrite
 * heap words, so refs are resolved before use and the host-side moduleRecords and wireCapacity are
 * consulted for what an object was made with. Class functions get no instance argument, so
 * currentInstance must name the right instance before they run. lastId is both the id counter and
 * the bound on list walks.
 */
#include "dsp-runtime/Objects.h"

#include <algorithm>

#include "dsp-runtime/Wires.h"
#include "dsp-runtime/kernels/VectorKernels.h"

namespace velmora::dsp {

namespace {

// The built-in kinds carry no functions and zero word counts: objectExtent sizes wires and layouts
// from their own members, not from these records.
const ClassRecord WIRE_CLASS_RECORD{nullptr, CLASS_WIRE, nullptr, nullptr, nullptr, nullptr, nullptr, 0, 0, 0};
const ClassRecord LAYOUT_CLASS_RECORD{nullptr, CLASS_LAYOUT, nullptr, nullptr, nullptr, nullptr, nullptr, 0, 0, 0};
const ClassRecord INPUT_PIN_CLASS_RECORD{nullptr, CLASS_INPUT_PIN, nullptr, nullptr, nullptr, nullptr, nullptr,
                                         0, 0, 0};
const ClassRecord OUTPUT_PIN_CLASS_RECORD{nullptr, CLASS_OUTPUT_PIN, nullptr, nullptr, nullptr, nullptr, nullptr,
                                          0, 0, 0};

RuntimeInstance* current() { return dspState().currentInstance; }

// Entry of the id table that serves id on lookups, or -1.
int64_t lookupEntry(const RuntimeInstance& instance, uint32_t id) {
  // Ids not served here are not errors: FindObjectById then walks the object list, which is also
  // how an id equal to maxId is found.
  if (id < instance.maxId) return id;
  if (id >= FIRST_NAMED_ID && id <= LAST_TABLE_NAMED_ID) return int64_t(instance.maxId) + (id - (FIRST_NAMED_ID - 1));
  return -1;
}

// Entry that registration stores id into, or -1.
int64_t registerEntry(const RuntimeInstance& instance, uint32_t id) {
  // Plain ids use entries 0 to maxId and named ids follow. With maxId 100, id 30000 goes to entry
  // 101 and id 30098 to entry 199, inside the 201 entries AllocateIdTable makes. The offset must
  // stay the same as in lookupEntry, or registered objects are missed.
  if (id <= instance.maxId) return id;
  if (id >= FIRST_NAMED_ID && id <= LAST_TABLE_NAMED_ID) return int64_t(instance.maxId) + (id - (FIRST_NAMED_ID - 1));
  return -1;
}

// Null also when the instance has no table yet, so callers test the result and do without the
// shortcut.
HeapRef* idTableEntries(const RuntimeInstance& instance) {
  if (!instance.idTable) return nullptr;
  return heapArray<HeapRef>(instance.heap, instance.idTable, uint64_t(instance.maxId) + 101);
}

// The inverse of ClassRecordOfHandle for module classes. The record's address is tried first; a
// record that is not in the table itself still gets a handle when an entry there has the same
// class id.
uint32_t classHandleOf(const RuntimeInstance& instance, const ClassRecord& record) {
  for (uint32_t i = 0; i < instance.classTable.count; ++i) {
    if (instance.classTable.records[i] == &record) return CLASS_HANDLE_FIRST_MODULE + i;
  }
  uint32_t index = 0;
  return FindClass(instance, record.classId, &index) ? CLASS_HANDLE_FIRST_MODULE + index : CLASS_HANDLE_NONE;
}

// Zero bits mean silence for float and fixed-point samples alike, so one word fill serves both.
void fillWords(const WireBuffer& wire) { VecFillWord(wire.data, 1, 0, int32_t(wire.words())); }

}  // namespace

const ClassRecord& WireClassRecord() { return WIRE_CLASS_RECORD; }
const ClassRecord& LayoutClassRecord() { return LAYOUT_CLASS_RECORD; }
const ClassRecord& InputPinClassRecord() { return INPUT_PIN_CLASS_RECORD; }
const ClassRecord& OutputPinClassRecord() { return OUTPUT_PIN_CLASS_RECORD; }

// Increments before answering, so the first id is 1. Callers check ObjectIdAvailable first; an id
// is not given back when a creation fails later.
uint32_t NewObjectId(RuntimeInstance& instance) { return ++instance.lastId; }

// Writes *status only on failure, so a caller can pass on the status it already holds.
bool ObjectIdAvailable(const RuntimeInstance& instance, int32_t* status) {
  if (instance.lastId < MAX_OBJECT_ID) return true;
  *status = DSP_OUT_OF_RANGE;
  return false;
}

const ClassRecord* ClassRecordOfHandle(const RuntimeInstance& instance, uint32_t handle) {
  switch (handle) {
    case CLASS_HANDLE_WIRE: return &WIRE_CLASS_RECORD;
    case CLASS_HANDLE_LAYOUT: return &LAYOUT_CLASS_RECORD;
    case CLASS_HANDLE_INPUT_PIN: return &INPUT_PIN_CLASS_RECORD;
    case CLASS_HANDLE_OUTPUT_PIN: return &OUTPUT_PIN_CLASS_RECORD;
    default: break;
  }
  // The lower bound is tested first because the subtraction is unsigned: a handle below
  // CLASS_HANDLE_FIRST_MODULE would wrap to a huge index.
  if (handle < CLASS_HANDLE_FIRST_MODULE || handle - CLASS_HANDLE_FIRST_MODULE >= instance.classTable.count) {
    return nullptr;
  }
  return instance.classTable.records[handle - CLASS_HANDLE_FIRST_MODULE];
}

const ClassRecord* ClassRecordOfObject(const RuntimeInstance& instance, HeapRef object, uint32_t headerWord) {
  // The host record wins over headerWord when there is one; objects without a record, such as
  // wires and layouts, are classed by the header word alone.
  auto created = instance.moduleRecords.find(object);
  return ClassRecordOfHandle(instance, created != instance.moduleRecords.end() ? created->second.classHandle
                                                                              : headerWord);
}

const ClassRecord* ModuleClassRecord(const RuntimeInstance& instance, const ModuleInstance& module) {
  return ClassRecordOfObject(instance, instance.heap.refOf(&module), module.header.classRecord);
}

namespace {

// Words an object of this class spans from its start, uncut: 8 + P + Q + pins for modules,
// 12 + own samples for wires, 16 + capacity for layouts, the header for the rest. Members the
// count depends on are read only when the object's fixed part lies inside the heap.
uint64_t objectExtent(const RuntimeInstance& instance, HeapRef object, const ClassRecord& record) {
  const uint32_t classId = record.classId;
  if (isModuleClass(classId)) {
    // The pin counts in member 6 can be rewritten by a value write; the ones the module was
    // created with are kept host-side.
    auto created = instance.moduleRecords.find(object);
    HeapPtr<ModuleInstance> module(instance.heap, object);
    const uint32_t packedPins = created != instance.moduleRecords.end() ? created->second.packedPins
                                : module                                 ? module->pinsAndState
                                                                         : 0;
    // Summed in 64 bits so that large counts cannot wrap to a small extent and pass the heap check
    // in ClassIdOf.
    return ModuleInstance::PUBLIC_BASE + uint64_t(record.publicWords()) + record.privateWords() +
           packedPinCount(packedPins);
  }
  if (isWireClass(classId)) {
    // The recorded capacity comes first for the same reason as the module's recorded pin counts: a
    // rewritten format word must not change the extent of a wire already made.
    if (auto made = instance.wireCapacity.find(object); made != instance.wireCapacity.end()) {
      return WireObject::HEADER_WORDS + made->second;
    }
    HeapPtr<WireObject> wire(instance.heap, object);
    return WireObject::HEADER_WORDS + (wire ? wireSampleWords(wire->format, wire->blockInfo) : 0);
  }
  if (classId == CLASS_LAYOUT) {
    HeapPtr<LayoutObject> layout(instance.heap, object);
    return LayoutObject::HEADER_WORDS + (layout ? uint64_t(layout->capacity) : 0);
  }
  return sizeof(ObjectHeader) / 4;
}

}  // namespace

uint32_t ClassIdOf(const RuntimeInstance& instance, HeapRef object) {
  // Two checks in order: the header must resolve before its class word can be read, and only the
  // class tells how many words the whole object needs.
  HeapPtr<ObjectHeader> header(instance.heap, object);
  if (!header) return 0;
  const ClassRecord* record = ClassRecordOfObject(instance, object, header->classRecord);
  // A header written by a tuning client near the end of the heap names a class whose object
  // would run past it: only an object that lies wholly inside the heap has a class.
  if (!record || !instance.heap.resolve(object, objectExtent(instance, object, *record))) return 0;
  return record->classId;
}

// The first entry with the id wins when several share it. Empty table entries are skipped, and
// *index is left as it was when nothing matches.
const ClassRecord* FindClass(const RuntimeInstance& instance, uint32_t classId, uint32_t* index) {
  for (uint32_t i = 0; i < instance.classTable.count; ++i) {
    const ClassRecord* record = instance.classTable.records[i];
    if (record && record->classId == classId) {
      if (index) *index = i;
      return record;
    }
  }
  return nullptr;
}

uint64_t ObjectWordCount(const RuntimeInstance& instance, HeapRef object) {
  HeapPtr<ObjectHeader> header(instance.heap, object);
  if (!header) return 0;
  const ClassRecord* record = ClassRecordOfObject(instance, object, header->classRecord);
  // An object of unknown class still counts its header words, so its id and link stay within the
  // reported span.
  const uint64_t words = record ? objectExtent(instance, object, *record) : sizeof(ObjectHeader) / 4;
  return std::min<uint64_t>(words, instance.heap.wordsFrom(object));
}

int32_t FindObjectById(const RuntimeInstance& instance, uint32_t id, ObjectRef& out) {
  if (HeapRef* table = idTableEntries(instance)) {
    const int64_t entry = lookupEntry(instance, id);
    // A zero entry, or one whose object now has another id, falls through to the list walk; the
    // table can speed up an answer but never decides that an object is missing.
    if (entry >= 0 && table[entry] != 0) {
      HeapPtr<ObjectHeader> object(instance.heap, table[entry]);
      // The table lives in heap memory a tuning client can write: trust only a matching entry.
      if (object && object->id == id) {
        out = {object.ref(), ClassIdOf(instance, object.ref())};
        return DSP_OK;
      }
    }
  }
  if (instance.objectHead == 0) return DSP_NO_SUCH_OBJECT;
  if (instance.lastId == 0) return DSP_LIST_INCONSISTENT;
  uint32_t steps = 0;
  for (HeapRef ref = instance.objectHead; ref != 0;) {
    // A sound list holds no more objects than ids handed out. With lastId 3, reaching a fourth
    // object means the list loops or is damaged, and the walk ends with an error instead of
    // running forever.
    if (++steps > instance.lastId) return DSP_LIST_INCONSISTENT;
    HeapPtr<ObjectHeader> object(instance.heap, ref);
    if (!object) return DSP_LIST_INCONSISTENT;
    if (object->id == id) {
      out = {ref, ClassIdOf(instance, ref)};
      return DSP_OK;
    }
    ref = object->next;
  }
  return DSP_NO_SUCH_OBJECT;
}

int32_t FindObjectById(uint32_t id, ObjectRef& out) {
  return current() ? FindObjectById(*current(), id, out) : DSP_NO_INSTANCE;
}

int32_t GetFirstObject(const RuntimeInstance& instance, ObjectRef& out) {
  if (instance.objectHead == 0) return DSP_NO_SUCH_OBJECT;
  out = {instance.objectHead, ClassIdOf(instance, instance.objectHead)};
  return DSP_OK;
}

int32_t GetFirstObject(ObjectRef& out) { return current() ? GetFirstObject(*current(), out) : DSP_NO_INSTANCE; }

int32_t GetNextObject(const RuntimeInstance& instance, HeapRef object, ObjectRef& out) {
  HeapPtr<ObjectHeader> header(instance.heap, object);
  // The starting object must have a runtime class, otherwise its next word may be arbitrary data.
  // DSP_NO_SUCH_OBJECT is the normal end of the list, distinct from the error here.
  if (!header || !isRuntimeClass(ClassIdOf(instance, object))) return DSP_NO_SUCH_PIN;
  if (header->next == 0) return DSP_NO_SUCH_OBJECT;
  out = {header->next, ClassIdOf(instance, header->next)};
  return DSP_OK;
}

int32_t GetNextObject(HeapRef object, ObjectRef& out) {
  return current() ? GetNextObject(*current(), object, out) : DSP_NO_INSTANCE;
}

void RegisterObjectId(RuntimeInstance& instance, uint32_t id, HeapRef object) {
  HeapRef* table = idTableEntries(instance);
  const int64_t entry = registerEntry(instance, id);
  if (table && entry >= 0) table[entry] = object;
}

int32_t AllocateIdTable(RuntimeInstance& instance, uint32_t maxId) {
  int32_t status = DSP_OK;
  // For maxId 50 this is 151 entries, 604 bytes. idTable and maxId change together and only on
  // success, because every table index is computed from maxId.
  const HeapRef table = InstanceHeapAlloc(instance, (uint64_t(maxId) + 101) * 4, 4, PREFER_HEAP_2, &status);
  if (!table) return status;
  instance.idTable = table;
  instance.maxId = maxId;
  return DSP_OK;
}

int32_t RenameObject(RuntimeInstance& instance, uint32_t id, uint32_t newId) {
  ObjectRef object;
  if (FindObjectById(instance, id, object) != DSP_OK) return DSP_OBJECT_NOT_FOUND;
  if (newId < FIRST_NAMED_ID || newId > MAX_OBJECT_ID) return DSP_NOT_A_NAMED_ID;
  ObjectRef taken;
  // The check also refuses renaming an object to the named id it already has, since the lookup
  // finds the object itself.
  if (FindObjectById(instance, newId, taken) == DSP_OK) return DSP_ID_TAKEN;
  // The old entry would otherwise keep answering for an id the object no longer has.
  HeapRef* table = idTableEntries(instance);
  const int64_t oldEntry = registerEntry(instance, id);
  // Cleared only while the entry still points at this object, so an entry that meanwhile serves
  // another one is kept.
  if (table && oldEntry >= 0 && table[oldEntry] == object.object) table[oldEntry] = 0;
  // No null test is needed: FindObjectById answers DSP_OK only after resolving this header.
  HeapPtr<ObjectHeader>(instance.heap, object.object)->id = newId;
  RegisterObjectId(instance, newId, object.object);
  return DSP_OK;
}

// Does not write the new object's own next word. It must already be 0, or walks would continue
// past the new tail into whatever it names.
void AppendObject(RuntimeInstance& instance, HeapRef object) {
  HeapPtr<ObjectHeader> tail(instance.heap, instance.objectTail);
  if (tail) {
    tail->next = object;
  } else {
    instance.objectHead = object;
  }
  instance.objectTail = object;
}

// Resolves twice: first the fixed part, to read the class and pin counts, then the same ref with
// all trailing words. A module whose tables would run past the heap end thus answers null.
ModuleInstance* ResolveModule(const RuntimeInstance& instance, HeapRef ref) {
  HeapPtr<ModuleInstance> module(instance.heap, ref);
  if (!module) return nullptr;
  const ClassRecord* record = ModuleClassRecord(instance, *module);
  if (!record || !isModuleClass(record->classId)) return nullptr;
  // Uses the pin counts now in member 6, not the recorded ones, because those are the counts
  // ModuleWire will index the wire table with.
  const uint64_t trailing = uint64_t(record->publicWords()) + record->privateWords() +
                            packedPinCount(module->pinsAndState);
  return HeapPtr<ModuleInstance>(instance.heap, ref, trailing).get();
}

WireObject* ResolveWire(const RuntimeInstance& instance, HeapRef ref) {
  return isWireClass(ClassIdOf(instance, ref)) ? HeapPtr<WireObject>(instance.heap, ref).get() : nullptr;
}

// All checks come before the allocation, so a wrong word count, a bad pin or an unknown class uses
// up neither heap words nor an id.
HeapRef GenericModuleConstructor(const ClassRecord& classRecord, int32_t* status, uint32_t packedPins,
                                 const HeapRef* pins, uint32_t wordCount, const uint32_t* initialWords) {
  RuntimeInstance* instance = current();
  if (!instance) {
    *status = DSP_NO_INSTANCE;
    return 0;
  }
  const uint32_t publicWords = classRecord.publicWords();
  const uint32_t privateWords = classRecord.privateWords();
  if (wordCount != publicWords) {
    *status = DSP_WRONG_WORD_COUNT;
    return 0;
  }
  const uint32_t pinCount = packedPinCount(packedPins);
  for (uint32_t i = 0; i < pinCount; ++i) {
    if (pins[i] == 0 || !isWireClass(ClassIdOf(*instance, pins[i]))) {
      *status = DSP_NOT_A_WIRE;
      return 0;
    }
  }
  // *status is an input too: a class constructor that failed earlier and still calls this gets no
  // module, and its first error is kept.
  if (*status != DSP_OK) return 0;
  const uint32_t handle = classHandleOf(*instance, classRecord);
  if (handle == CLASS_HANDLE_NONE) {
    *status = DSP_NO_SUCH_CLASS;
    return 0;
  }
  if (!ObjectIdAvailable(*instance, status)) return 0;
  // Header and fixed members, public words, private words, then the wire table. With 3 public
  // words, 2 private words and 2 pins that is 8 + 3 + 2 + 2 = 15 words (60 bytes), and the wire
  // table starts at word 13.
  const uint64_t words = ModuleInstance::PUBLIC_BASE + uint64_t(publicWords) + privateWords + pinCount;
  const HeapRef ref = InstanceHeapAlloc(*instance, words * 4, 4, PREFER_HEAP_1_3_2, status);
  if (!ref) return 0;
  ModuleInstance& module = *HeapPtr<ModuleInstance>(instance->heap, ref, words - 8);
  module.header.classRecord = handle;
  module.header.id = NewObjectId(*instance);
  module.processInForce = RUN_PROCESS;
  module.pinsAndState = packedPins;
  module.wires = ref + ModuleInstance::PUBLIC_BASE + publicWords + privateWords;
  // Only the public words and the wire table are copied in; the private words between them are not
  // written here and are left to the class's own code.
  std::copy_n(initialWords, publicWords, module.words() + ModuleInstance::PUBLIC_BASE);
  std::copy_n(pins, pinCount, module.words() + (module.wires - ref));
  ModuleHostRecord& record = instance->moduleRecords[ref];
  record.classHandle = handle;
  record.packedPins = packedPins;
  // Linked but not entered in the id table; CreateModuleInstance does that once the whole
  // construction has succeeded. Until then the id is found by the list walk.
  AppendObject(*instance, ref);
  *status = DSP_OK;
  return ref;
}

namespace {

// Unlinks every object after `tail` (all objects when it is 0), as a failed constructor leaves
// them: its own module and the inner modules a compound made before the failure. Their ids and
// heap words stay used until reset, but no table entry or host record answers for them.
void dropObjectsAfter(RuntimeInstance& instance, HeapRef tail) {
  HeapPtr<ObjectHeader> last(instance.heap, tail);
  // Starts after the old tail, or at the head when the list was empty before the failed creation.
  HeapRef ref = last ? last->next : (tail == 0 ? instance.objectHead : 0);
  HeapRef* table = idTableEntries(instance);
  for (uint64_t steps = 0; ref != 0 && steps <= instance.lastId; ++steps) {
    HeapPtr<ObjectHeader> object(instance.heap, ref);
    if (!object) break;
    const int64_t entry = registerEntry(instance, object->id);
    if (table && entry >= 0 && table[entry] == ref) table[entry] = 0;
    instance.moduleRecords.erase(ref);
    ref = object->next;
  }
  if (last) {
    // Cutting the link comes after the walk, which still needs it to reach the dropped objects.
    last->next = 0;
    instance.objectTail = tail;
  } else {
    instance.objectHead = instance.objectTail = 0;
  }
}

}  // namespace

HeapRef CreateModuleInstance(uint32_t classId, int32_t* status, uint32_t packedPins, const HeapRef* pins,
                             uint32_t wordCount, const uint32_t* initialWords) {
  if (!current()) {
    *status = DSP_NO_INSTANCE;
    return 0;
  }
  return CreateModuleInstance(*current(), classId, status, packedPins, pins, wordCount, initialWords);
}

HeapRef CreateModuleInstance(RuntimeInstance& instance, uint32_t classId, int32_t* status, uint32_t packedPins,
                             const HeapRef* pins, uint32_t wordCount, const uint32_t* initialWords) {
  const ClassRecord* record = FindClass(instance, classId);
  if (!record) {
    *status = DSP_NO_SUCH_CLASS;
    return 0;
  }
  // Taken before the constructor runs, because a compound class may link several inner modules; on
  // failure everything after this point in the list is dropped.
  const HeapRef tailBefore = instance.objectTail;
  // Constructors and set functions find their instance only through this, and it stays current
  // after the call.
  dspState().currentInstance = &instance;
  *status = DSP_OK;
  HeapRef ref = record->constructor
                    ? record->constructor(status, packedPins, pins, wordCount, initialWords)
                    : GenericModuleConstructor(*record, status, packedPins, pins, wordCount, initialWords);
  // A class constructor's answer is checked like any other ref: it must resolve to a module, or
  // the creation counts as failed even with status DSP_OK.
  ModuleInstance* module = ref ? ResolveModule(instance, ref) : nullptr;
  if (*status == DSP_OK && !module) *status = DSP_NO_SUCH_PIN;  // a constructor answered no module
  if (*status != DSP_OK) {
    dropObjectsAfter(instance, tailBefore);
    return 0;
  }
  RegisterObjectId(instance, module->header.id, ref);
  // A failing set does not undo the creation: the module stays linked and its ref is returned
  // together with the error, so callers must look at both.
  if (record->set) *status = record->set(*module, MASK_ALL);
  return ref;
}

HeapRef CreateModuleByPinIds(RuntimeInstance& instance, uint32_t classId, int32_t* status, uint32_t packedPins,
                             const uint32_t* pinIds, uint32_t wordCount, const uint32_t* initialWords) {
  // Tested before the pins so that an unknown class is reported as such, even when pin ids are
  // wrong too.
  if (!FindClass(instance, classId)) {
    *status = DSP_NO_SUCH_CLASS;
    return 0;
  }
  const uint32_t pinCount = packedPinCount(packedPins);
  // Keeps the loop below inside the fixed pins array; packedPins can name more than it holds.
  if (pinCount > MAX_MODULE_PINS) {
    *status = DSP_OUT_OF_RANGE;
    return 0;
  }
  HeapRef pins[MAX_MODULE_PINS];
  for (uint32_t i = 0; i < pinCount; ++i) {
    ObjectRef pin;
    if (int32_t lookup = FindObjectById(instance, pinIds[i], pin); lookup != DSP_OK) {
      *status = lookup;
      return 0;
    }
    if (!isWireClass(pin.classId)) {
      *status = DSP_NOT_A_WIRE;
      return 0;
    }
    pins[i] = pin.object;
  }
  return CreateModuleInstance(instance, classId, status, packedPins, pins, wordCount, initialWords);
}

// Nothing to call counts as success: a null module, no current instance or a class without set all
// answer DSP_OK. Walks rely on this to pass over wires and layouts.
int32_t CallModuleSet(ModuleInstance* module, uint32_t mask) {
  if (!module || !current()) return DSP_OK;
  const ClassRecord* record = ModuleClassRecord(*current(), *module);
  return record && record->set ? record->set(*module, mask) : DSP_OK;
}

int32_t CallModuleGet(ModuleInstance* module, uint32_t mask) {
  if (!module || !current()) return DSP_OK;
  const ClassRecord* record = ModuleClassRecord(*current(), *module);
  return record && record->get ? record->get(*module, mask) : DSP_OK;
}

int32_t RunDeferredSet(RuntimeInstance& instance) {
  dspState().currentInstance = &instance;
  HeapRef ref = instance.objectHead;
  if (instance.deferredSetPosition) {
    HeapPtr<ObjectHeader> position(instance.heap, instance.deferredSetPosition);
    // A position that no longer resolves gives 0, which skips the walk and resets the position, so
    // the next call starts at the head.
    ref = position ? position->next : 0;
  }
  // The walk is bounded by the number of ids handed out, so a damaged list cannot loop.
  for (uint64_t steps = 0; ref != 0 && steps <= instance.lastId; ++steps) {
    HeapPtr<ObjectHeader> object(instance.heap, ref);
    if (!object) break;
    if (ModuleInstance* module = ResolveModule(instance, ref); module && (module->pinsAndState & PINS_SET_PENDING)) {
      CallModuleSet(module, MASK_ALL);
      module->pinsAndState &= ~PINS_SET_PENDING;
      // Remembers the module just served. In a list A, B, C, D with B and D pending, the first
      // call sets B, the second resumes at C and sets D, and the third finds nothing and starts
      // over.
      instance.deferredSetPosition = ref;
      return DSP_OK;
    }
    ref = object->next;
  }
  instance.deferredSetPosition = 0;
  return DSP_OK;
}

void ReleaseModules(RuntimeInstance& instance) {
  // CallModuleSet looks the class up through the current instance, so this must come before the
  // walk.
  dspState().currentInstance = &instance;
  HeapRef ref = instance.objectHead;
  for (uint64_t steps = 0; ref != 0 && steps <= instance.lastId; ++steps) {
    HeapPtr<ObjectHeader> object(instance.heap, ref);
    if (!object) break;
    CallModuleSet(ResolveModule(instance, ref), MASK_RELEASE);
    ref = object->next;
  }
}

namespace {

// Member 6 holds the pin counts beside the state bits, and a value write can change them; a
// module whose counts are no longer the ones it was made with has a wire table that does not
// match them, so the runtime clears none of its outputs.
bool PinCountsAsCreated(const RuntimeInstance& instance, const ModuleInstance& module) {
  // Compares the low 24 bits only, so changes to the bits above them do not count as changed pins.
  // A module without a host record passes, as there is nothing to compare with.
  auto created = instance.moduleRecords.find(instance.heap.refOf(&module));
  return created == instance.moduleRecords.end() ||
         (created->second.packedPins & 0xFFFFFFu) == (module.pinsAndState & 0xFFFFFFu);
}

}  // namespace

// The selector word decides, not the state bits. A class without the chosen function, or any other
// selector value, leaves the outputs as they are. The caller must have made the instance current,
// since ModuleWire works on the current heap.
void RunModuleProcess(const RuntimeInstance& instance, ModuleInstance& module) {
  const ClassRecord* record = ModuleClassRecord(instance, module);
  switch (module.processInForce) {
    case RUN_PROCESS:
      if (record && record->process) record->process(module);
      break;
    case RUN_BYPASS:
      if (record && record->bypass) record->bypass(module);
      break;
    case RUN_MUTE:
      if (PinCountsAsCreated(instance, module)) MuteOutputs(module);
      break;
    default:
      break;
  }
}

int32_t RunModuleOnce(RuntimeInstance& instance, HeapRef ref) {
  ModuleInstance* module = ResolveModule(instance, ref);
  if (!module) return DSP_NOT_A_MODULE;
  dspState().currentInstance = &instance;
  RunModuleProcess(instance, *module);
  return DSP_OK;
}

int32_t SetModuleState(RuntimeInstance& instance, HeapRef ref, int32_t state) {
  ModuleInstance* module = ResolveModule(instance, ref);
  if (!module) return DSP_NOT_A_MODULE;
  const ClassRecord* record = ModuleClassRecord(instance, *module);
  // A class with its own setState takes over completely: neither the selector nor the state bits
  // are changed here. The record is not null, because ResolveModule has already found it.
  if (record->setState) {
    record->setState(*module, state);
    return DSP_OK;
  }
  // An unknown state value ends up as inactive with no function in force.
  uint32_t selector = RUN_NO_PROCESS;
  uint32_t bits = MODULE_INACTIVE;
  switch (state) {
    case MODULE_ACTIVE: selector = RUN_PROCESS; bits = MODULE_ACTIVE; break;
    case MODULE_BYPASS: selector = RUN_BYPASS; bits = MODULE_BYPASS; break;
    case MODULE_MUTE: selector = RUN_MUTE; bits = MODULE_MUTE; break;
    default: break;
  }
  module->processInForce = selector;
  // Replaces only the state field; the pin counts share this word and must survive, or the wire
  // table would be read wrongly.
  module->pinsAndState = (module->pinsAndState & ~PINS_STATE_MASK) | (bits << PINS_STATE_SHIFT);
  return DSP_OK;
}

int32_t SetModuleState(HeapRef module, int32_t state) {
  return current() ? SetModuleState(*current(), module, state) : DSP_NO_INSTANCE;
}

// State and error share the return value, so callers must tell DSP_NOT_A_MODULE apart from a
// state.
int32_t GetModuleState(const RuntimeInstance& instance, HeapRef ref) {
  const ModuleInstance* module = ResolveModule(instance, ref);
  return module ? int32_t(module->state()) : DSP_NOT_A_MODULE;
}

int32_t GetModuleState(HeapRef module) { return current() ? GetModuleState(*current(), module) : DSP_NO_INSTANCE; }

// Goes from slot to wire table, wire and sample buffer, checking each step. out is written only on
// success, so a caller must not use it after false.
bool ModuleWire(const ModuleInstance& module, uint32_t slot, WireBuffer& out) {
  const HeapBlock& heap = currentHeap();
  const uint32_t pinCount = packedPinCount(module.pinsAndState);
  if (slot >= pinCount) return false;
  const HeapRef* table = heapArray<HeapRef>(heap, module.wires, pinCount);
  if (!table) return false;
  // The wire table is module words a tuning client can rewrite: only a wire counts as one.
  const RuntimeInstance* instance = current();
  if (!instance || !isWireClass(ClassIdOf(*instance, table[slot]))) return false;
  HeapPtr<WireObject> wire(heap, table[slot]);
  if (!wire) return false;
  // A format word rewritten to more samples than the wire was made with names memory of others.
  if (auto made = instance->wireCapacity.find(table[slot]);
      made != instance->wireCapacity.end() && wire->bufferWords() > made->second) {
    return false;
  }
  // The buffer ref is itself a heap word, so it is resolved over its full length and not just at
  // its first word.
  uint32_t* data = heapArray<uint32_t>(heap, wire->buffer, wire->bufferWords());
  if (!data) return false;
  out = {wire.get(), data, wire->channels(), wire->blockSize(), wire->isComplex()};
  return true;
}

// Each output takes the first unused input of the same shape, and each input serves one output.
// With inputs of 1x64 and 2x64 and outputs of 2x64, 1x64 and 1x64, the first output gets input 1,
// the second gets input 0 and the third is zeroed.
void GenericBypass(ModuleInstance& module) {
  const uint32_t inputs = module.inputCount();
  const uint32_t outputs = module.outputCount();
  bool used[256] = {};
  for (uint32_t o = 0; o < outputs; ++o) {
    WireBuffer out;
    if (!ModuleWire(module, inputs + o, out)) continue;
    bool matched = false;
    for (uint32_t i = 0; i < inputs && !matched; ++i) {
      WireBuffer in;
      if (used[i] || !ModuleWire(module, i, in)) continue;
      if (in.channels == out.channels && in.blockSize == out.blockSize) {
        // Input and output may share one buffer; the samples are then already in place, but the
        // input still counts as used.
        if (in.data != out.data) VecCopy(in.data, 1, out.data, 1, int32_t(out.words()));
        used[i] = matched = true;
      }
    }
    if (!matched) fillWords(out);
  }
}

// Copies channel by channel from the first input to the first output, so their channel counts may
// differ: surplus input channels are dropped and surplus output channels zeroed.
void ChannelMapBypass(ModuleInstance& module) {
  WireBuffer in;
  WireBuffer out;
  if (!ModuleWire(module, 0, in) || !ModuleWire(module, module.inputCount(), out)) return;
  // Never write past the output buffer, whatever the input's block size says.
  const uint32_t blockSize = std::min(in.blockSize, out.blockSize);
  const bool sameBuffer = in.data == out.data;
  const int32_t cin = int32_t(in.channels);
  const int32_t cout = int32_t(out.channels);
  // A complex channel is two interleaved word streams (real, imaginary) of blockSize/2 each.
  const int32_t streams = in.complex ? 2 : 1;
  // Samples per stream, with channels interleaved. For 2 complex channels and block size 64 that
  // is 32 steps of 4 words, and the imaginary part of channel 1 starts at word 2 * 1 + 1 = 3.
  const int32_t count = int32_t(in.complex ? blockSize / 2 : blockSize);
  for (int32_t c = 0; c < cout; ++c) {
    for (int32_t part = 0; part < streams; ++part) {
      uint32_t* dst = out.data + streams * c + part;
      if (c < cin) {
        if (!sameBuffer) VecCopy(in.data + streams * c + part, streams * cin, dst, streams * cout, count);
      } else {
        // Also done when both wires share a buffer, since no input channel supplies these words.
        VecFillWord(dst, streams * cout, 0, count);
      }
    }
  }
}

// Output slots follow the inputs in the wire table. A slot that ModuleWire refuses is skipped and
// the remaining outputs are still cleared.
void MuteOutputs(ModuleInstance& module) {
  const uint32_t inputs = module.inputCount();
  for (uint32_t o = 0; o < module.outputCount(); ++o) {
    WireBuffer out;
    if (ModuleWire(module, inputs + o, out)) fillWords(out);
  }
}

void NoProcess(ModuleInstance&) {}

void ResetInstance(RuntimeInstance& instance) {
  // Must come first: it walks the object list and calls class code on module words, which need the
  // heaps and list intact.
  ReleaseModules(instance);
  ClearHeaps(instance);
  // Zeroed only after the release walk, which lastId bounds; with 0 that walk would stop after one
  // object.
  instance.lastId = 0;
  instance.maxId = 0;
  // The table lived in the emptied heap, so lookups must stop using it until AllocateIdTable makes
  // a new one.
  instance.idTable = 0;
  instance.objectHead = instance.objectTail = 0;
  instance.layoutHead = instance.layoutTail = 0;
  instance.deferredSetPosition = 0;
  instance.boundWires = 0;
  ClearPinBindings(instance);
}

}  // namespace velmora::dsp
