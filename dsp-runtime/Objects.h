#pragma once
// Runtime objects: ids and the id table, lookup and walk of the object list, class records,
// module creation, set and get calls, deferred sets, module states with their generic
// functions, and the instance reset.
//
// Functions without an instance argument act on the current instance (dspState()), as module
// class code calls them.

#include <cstdint>

#include "dsp-runtime/DspTypes.h"
#include "dsp-runtime/RuntimeInstance.h"

namespace velmora::dsp {

// Ids from 30000 to MAX_OBJECT_ID are named ids; the id table serves 30000 .. 30098.
inline constexpr uint32_t FIRST_NAMED_ID = 30000;
inline constexpr uint32_t LAST_TABLE_NAMED_ID = 30098;

struct ObjectRef {
  HeapRef object = 0;
  uint32_t classId = 0;
};

uint32_t NewObjectId(RuntimeInstance& instance);
// False once the plain ids have reached MAX_OBJECT_ID: a creation then answers DSP_OUT_OF_RANGE
// rather than hand out an id that value addresses would wrap.
bool ObjectIdAvailable(const RuntimeInstance& instance, int32_t* status);

// Class records of the built-in object kinds.
const ClassRecord& WireClassRecord();
const ClassRecord& LayoutClassRecord();
const ClassRecord& InputPinClassRecord();
const ClassRecord& OutputPinClassRecord();

// The class record behind a class handle (null for an unknown handle).
const ClassRecord* ClassRecordOfHandle(const RuntimeInstance& instance, uint32_t handle);
// The class of an object by its header word, except that a module keeps, host-side, the class
// it was created with: a value write can rewrite the header word, and another class would give the
// module other members, another extent and other process functions.
const ClassRecord* ClassRecordOfObject(const RuntimeInstance& instance, HeapRef object, uint32_t headerWord);
const ClassRecord* ModuleClassRecord(const RuntimeInstance& instance, const ModuleInstance& module);
// Class id of the object at ref: 0 when ref or its class record is invalid.
uint32_t ClassIdOf(const RuntimeInstance& instance, HeapRef object);
// The module class with this id in the instance's class table, or null; index out if given.
const ClassRecord* FindClass(const RuntimeInstance& instance, uint32_t classId, uint32_t* index = nullptr);

// Words an object spans, counted from its start and cut at the end of the heap block:
// 8 + P + Q + pins for modules, 12 + samples for wires, 16 + capacity for layouts. An object
// has a class (ClassIdOf) only when it lies wholly inside the heap.
uint64_t ObjectWordCount(const RuntimeInstance& instance, HeapRef object);

int32_t FindObjectById(const RuntimeInstance& instance, uint32_t id, ObjectRef& out);
int32_t FindObjectById(uint32_t id, ObjectRef& out);
int32_t GetFirstObject(const RuntimeInstance& instance, ObjectRef& out);
int32_t GetFirstObject(ObjectRef& out);
int32_t GetNextObject(const RuntimeInstance& instance, HeapRef object, ObjectRef& out);
int32_t GetNextObject(HeapRef object, ObjectRef& out);

// Enters the object in the id table (ids the table does not serve are ignored).
void RegisterObjectId(RuntimeInstance& instance, uint32_t id, HeapRef object);
// Creates the id table of maxId + 101 entries in heap 2.
int32_t AllocateIdTable(RuntimeInstance& instance, uint32_t maxId);
// Gives an object a named id (30000 and up).
int32_t RenameObject(RuntimeInstance& instance, uint32_t id, uint32_t newId);

// Links a new object at the end of the object list.
void AppendObject(RuntimeInstance& instance, HeapRef object);

// A module of the current instance (or of the given one), checked to lie inside the heap.
ModuleInstance* ResolveModule(const RuntimeInstance& instance, HeapRef module);
// A wire lying wholly inside the heap, or null.
WireObject* ResolveWire(const RuntimeInstance& instance, HeapRef wire);

// The generic constructor (class record word 0 null) and the helpers class constructors use.
HeapRef GenericModuleConstructor(const ClassRecord& classRecord, int32_t* status, uint32_t packedPins,
                                 const HeapRef* pins, uint32_t wordCount, const uint32_t* initialWords);
HeapRef CreateModuleInstance(uint32_t classId, int32_t* status, uint32_t packedPins, const HeapRef* pins,
                             uint32_t wordCount, const uint32_t* initialWords);
HeapRef CreateModuleInstance(RuntimeInstance& instance, uint32_t classId, int32_t* status, uint32_t packedPins,
                             const HeapRef* pins, uint32_t wordCount, const uint32_t* initialWords);
inline constexpr uint32_t MAX_MODULE_PINS = 64;
// Pins given as object ids (at most 64); nothing is created when any pin fails.
HeapRef CreateModuleByPinIds(RuntimeInstance& instance, uint32_t classId, int32_t* status, uint32_t packedPins,
                             const uint32_t* pinIds, uint32_t wordCount, const uint32_t* initialWords);

int32_t CallModuleSet(ModuleInstance* module, uint32_t mask);
int32_t CallModuleGet(ModuleInstance* module, uint32_t mask);
// Runs set for at most one module whose set-pending bit is set, resuming after the last one.
int32_t RunDeferredSet(RuntimeInstance& instance);
// Calls set(module, 0) on every module so they give up outside resources.
void ReleaseModules(RuntimeInstance& instance);

// Calls the function in force for the module (process, bypass, mute or nothing).
void RunModuleProcess(const RuntimeInstance& instance, ModuleInstance& module);
int32_t RunModuleOnce(RuntimeInstance& instance, HeapRef module);
int32_t SetModuleState(RuntimeInstance& instance, HeapRef module, int32_t state);
int32_t SetModuleState(HeapRef module, int32_t state);
int32_t GetModuleState(const RuntimeInstance& instance, HeapRef module);
int32_t GetModuleState(HeapRef module);

// A wire of a module's wire table (inputs, then outputs, then scratch) with its buffer.
struct WireBuffer {
  WireObject* wire = nullptr;
  uint32_t* data = nullptr;
  uint32_t channels = 0;
  uint32_t blockSize = 0;
  bool complex = false;

  uint32_t words() const { return channels * blockSize; }
  float* floats() const { return reinterpret_cast<float*>(data); }
  int32_t* fracts() const { return reinterpret_cast<int32_t*>(data); }
};
// False when the slot names no wire, its shape asks for more samples than the wire was made
// with, or its buffer does not resolve inside the heap.
bool ModuleWire(const ModuleInstance& module, uint32_t slot, WireBuffer& out);

// Generic state functions shared by the module classes.
void GenericBypass(ModuleInstance& module);
void ChannelMapBypass(ModuleInstance& module);
void MuteOutputs(ModuleInstance& module);
void NoProcess(ModuleInstance& module);

// Lets every module give up outside resources, empties the heaps and forgets every object,
// layout, id and pin binding. The next object gets id 1.
void ResetInstance(RuntimeInstance& instance);

}  // namespace velmora::dsp
