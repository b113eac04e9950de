// Container Objects and the records that carry them on streams.

#include <cstring>

#include "wakeword/core/cntr_internal.h"
#include "wakeword/core/runtime_internal.h"
#include "wakeword/core/wwe_cntr.h"

namespace wwe::cntr {
// Keeps reference-counted container Objects, each pairing a definition with its data, and moves
// them to and from streams as records of a 4-byte length, a name line and the packed data. Writing
// works out the record size first, since the length precedes the rest. Reading takes the name
// line, looks up the definition it names and hands that to readData, passing one byte budget,
// remaining, through these steps. Data is released through freeData, which relies on codeModel to
// tell whether the object owns it.
void* readData(GS_Result* holder, const Cntr_Def* def, void* data, ByteStream* stream,
               ByteStream** slot, uint64_t* remaining);
}  // namespace wwe::cntr

namespace {

using namespace wwe::cntr;

constexpr size_t kNameLine = 255;  // name, NUL and newline of a record
constexpr char kEndOfStream[] = "Unexpected end-of-stream encountered.";

// Cntr_Free gets the structure while it still exists, so it must run before memFree. With
// codeModel set the data is not the object's own, and only the pointer is dropped. The definition
// stays in place.
void freeData(CntrObject* object) {
  if (object->data != nullptr && !object->codeModel && object->def != nullptr) {
    Cntr_Free(nullptr, object->def, object->data);
    memFree(object->data);
  }
  object->data = nullptr;
}

// An object without a definition or data cannot be cloned and gives null. The clone owns its fresh
// data, so codeModel is cleared even if the source has it set; otherwise freeData would leave the
// copy allocated.
void* objectClone(void* destination, const void* source, size_t) {
  auto* to = static_cast<CntrObject*>(destination);
  auto* from = static_cast<const CntrObject*>(source);
  if (from->def == nullptr || from->data == nullptr) return nullptr;
  to->data = Cntr_Clone(nullptr, from->def, from->data);
  if (to->data == nullptr) return nullptr;
  to->def = from->def;
  to->codeModel = 0;
  return destination;
}

void objectDestroy(void* payload) { freeData(static_cast<CntrObject*>(payload)); }

// isContainerObject recognises an Object by this variable's address, so there must be just one
// instance.
const RcType kObjectType = {"container Object", wwe::detail::zeroFillInit, objectClone,
                            objectDestroy};

// The name line of a record: the name, a NUL and a newline within 254 bytes. The definition
// goes to *def.
bool readName(GS_Result* holder, ByteStream* stream, uint64_t* remaining, const Cntr_Def** def) {
  char line[kNameLine];
  size_t stored = 0;
  while (true) {
    if (stored == kNameLine - 1) {
      GS_SpfResult(holder, "%s", "Delimiter character not encountered.");
      return false;
    }
    if (*remaining == 0) {
      GS_SpfResult(holder, "%s", kEndOfStream);
      return false;
    }
    // Reading single bytes leaves everything after the newline in the stream for readData.
    if (wweStreamRead(stream, &line[stored], 1, 1) != 1) {
      if (wweStreamRC(stream) != WWE_RC_OK) {
        takeStreamDetail(holder, stream);
      } else {
        GS_SpfResult(holder, "%s", kEndOfStream);
      }
      return false;
    }
    // UINT64_MAX means no limit, so it is not counted down.
    if (*remaining != UINT64_MAX) --*remaining;
    if (line[stored++] == '\n') break;
  }
  // For the name "ab" the loop stored 4 bytes: a, b, NUL and newline. The newline becomes a
  // terminator, and the check below looks for the NUL in the first 3 bytes.
  line[stored - 1] = '\0';
  // A line without the NUL is no name at all; the text up to the newline is reported.
  if (std::memchr(line, '\0', stored - 1) == nullptr) {
    GS_SpfResult(holder, "container \"%s\" not found", line);
    return false;
  }
  return Cntr_DefFind(holder, line, def) == 0;
}

CntrObject* readObject(GS_Result* holder, CntrObject* object, ByteStream* stream, ByteStream** slot,
                       uint64_t* remaining) {
  if (stream == nullptr) {
    GS_SpfResult(holder, "%s", "Invalid argument.");
    return nullptr;
  }
  if (slot != nullptr && *slot != nullptr) {
    GS_SpfResult(holder, "%s", "ByteStream *s must be NULL");
    return nullptr;
  }
  const Cntr_Def* def = nullptr;
  if (!readName(holder, stream, remaining, &def)) return nullptr;
  CntrObject* target = object != nullptr ? object : Cntr_ObjNew(0);
  // An unknown name has returned by now with the caller's object untouched. From here its old data
  // is gone, and a failing readData leaves it with the new definition and null data. This call
  // must precede the clearing of codeModel, or it would free data the object does not own.
  freeData(target);
  target->def = def;
  target->codeModel = 0;
  target->data = readData(holder, def, nullptr, stream, slot, remaining);
  if (target->data != nullptr) return target;
  if (target != object) rcRelease(target);
  return nullptr;
}

}  // namespace

bool wwe::cntr::isContainerObject(void* object) {
  return object != nullptr && wwe::detail::rcTypeOf(object) == &kObjectType;
}

extern "C" {

CntrObject* Cntr_ObjNew(int codeModel) {
  auto* object = static_cast<CntrObject*>(rcAlloc(sizeof(CntrObject), &kObjectType));
  object->codeModel = codeModel != 0;
  return object;
}

CntrObject* Cntr_ObjCreate(GS_Result* holder, const Cntr_Def* def, void* data) {
  if (def == nullptr) {
    GS_SpfResult(holder, "%s", "Invalid argument.");
    return nullptr;
  }
  CntrObject* object = Cntr_ObjNew(0);
  object->def = def;
  object->data = Cntr_Alloc(holder, def, data, 1);
  if (object->data != nullptr) return object;
  rcRelease(object);
  return nullptr;
}

int Cntr_ObjDestroy(GS_Result*, CntrObject* object) {
  rcRelease(object);
  return 0;
}

CntrObject* Cntr_ObjClone(GS_Result*, CntrObject* object) {
  return object != nullptr ? static_cast<CntrObject*>(rcClone(object)) : nullptr;
}

int Cntr_ObjRecordSize(GS_Result* holder, const CntrObject* object, uint32_t* size) {
  if (object == nullptr || object->def == nullptr || size == nullptr) {
    GS_SpfResult(holder, "%s", "Invalid argument.");
    return 1;
  }
  uint32_t packed = 0;
  int rc = Cntr_PackedSize(holder, object->def, object->data, &packed);
  if (rc != 0) return rc;
  // Length word, name, NUL and newline, then the packed data: a 5-letter name with 20 packed bytes
  // gives 4 + 5 + 2 + 20 = 31. The sum is 64-bit so that it cannot wrap before the limit check.
  uint64_t total = uint64_t{4} + std::strlen(object->def->name) + 2 + packed;
  if (total > INT32_MAX) {
    GS_SpfResult(holder, "container \"%s\" record exceeds 2147483647 bytes", object->def->name);
    return 1;
  }
  *size = static_cast<uint32_t>(total);
  return 0;
}

int Cntr_ObjWrite(GS_Result* holder, const CntrObject* object, ByteStream* stream) {
  uint32_t size = 0;
  if (Cntr_ObjRecordSize(holder, object, &size) != 0) return 1;
  // The stored length does not count its own 4 bytes, so a record of 31 bytes carries 27.
  uint32_t length = size - 4;
  if (Cntr_WriteLength(holder, &length, stream) != 0) return 1;
  // The NUL is printed through %c because one inside the format string would end it. The stream
  // status checked next reports a failed print.
  wweStreamPrint(stream, "%s%c\n", object->def->name, 0);
  if (wweStreamRC(stream) != WWE_RC_OK) {
    takeStreamDetail(holder, stream);
    return 1;
  }
  return Cntr_Write(holder, object->def, object->data, stream);
}

CntrObject* Cntr_ObjRead(GS_Result* holder, CntrObject* object, ByteStream* stream,
                         ByteStream** slot) {
  uint64_t unlimited = UINT64_MAX;
  return readObject(holder, object, stream, slot, &unlimited);
}

// Here length is what follows the length word. With 27 and a 5-letter name, the name line uses 7
// and leaves readData a budget of 20.
CntrObject* Cntr_ObjReadLimited(GS_Result* holder, CntrObject* object, ByteStream* stream,
                                uint32_t length, ByteStream** slot) {
  uint64_t remaining = length;
  CntrObject* result = readObject(holder, object, stream, slot, &remaining);
  if (result == nullptr) return nullptr;
  // Bytes of the record that its definition does not use belong to no one: skip them, so
  // the next record starts where the length says. After a handed-out window they follow it.
  bool windowGiven = slot != nullptr && *slot != nullptr;
  if (!windowGiven && remaining != 0 &&
      wweStreamSkip(stream, 1, static_cast<size_t>(remaining)) != remaining) {
    if (wweStreamRC(stream) != WWE_RC_OK && !wweStreamAtEnd(stream)) {
      takeStreamDetail(holder, stream);
    } else {
      GS_SpfResult(holder, "%s", kEndOfStream);
    }
    // An object made by readObject is released, while the caller's own object survives with its
    // data freed.
    if (result != object) {
      rcRelease(result);
    } else {
      freeData(result);
    }
    return nullptr;
  }
  return result;
}

CntrObject* Cntr_ObjReadRecord(GS_Result* holder, CntrObject* object, ByteStream* stream,
                               ByteStream** slot) {
  // Checked before the length is read, so that this error consumes nothing from the stream.
  if (slot != nullptr && *slot != nullptr) {
    GS_SpfResult(holder, "%s", "ByteStream *s must be NULL");
    return nullptr;
  }
  uint32_t length = 0;
  if (Cntr_ReadLength(holder, &length, stream) != 0) return nullptr;
  return Cntr_ObjReadLimited(holder, object, stream, length, slot);
}

// The buffer needs room for the whole record from *index on. The index moves only on success, so
// records can be packed one after another.
int Cntr_ObjPack(GS_Result* holder, const CntrObject* object, void* buffer, size_t* index) {
  uint32_t size = 0;
  if (buffer == nullptr || index == nullptr) {
    GS_SpfResult(holder, "%s", "Invalid argument.");
    return 1;
  }
  if (Cntr_ObjRecordSize(holder, object, &size) != 0) return 1;
  return packInto(holder, buffer, index, size, [&](ByteStream* s) { return Cntr_ObjWrite(holder, object, s); });
}

}  // extern "C"
