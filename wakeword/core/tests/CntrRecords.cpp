/*
 * Supplies the container tests with random structures, comparisons and a way to compile emitted C.
 * Generation and JSON output both walk a definition's field list, following embedded structures
 * and arrays of structures by recursion. The meaning of a field's count and stride depends on its
 * kind: count is a number of elements for fields stored in place, but the index of another field
 * for pointers. Structures come from memAlloc and are released through freeStructure, unless an
 * Object has taken them over.
 */
#include "wakeword/core/tests/CntrRecords.h"

#include <dlfcn.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "wakeword/core/cntr_internal.h"

namespace wwe::testing {

using namespace wwe::cntr;

namespace {

// Element count of a pointer field kept small so records stay readable.
uint32_t smallCount(std::mt19937& random) { return random() % 6; }

// Floats are built from a bounded integer and a bounded exponent, so they are finite: the largest
// is 1e6 times 2 to the 9th, about 5.1e8. Random bits could form an infinity or NaN, which the C
// emitter refuses. Other types take random bytes for their full width.
void randomValue(uint32_t type, unsigned char* out, std::mt19937& random) {
  switch (type) {
    case CNTR_F32:
    case CNTR_F32_ARRAY: {
      float v = static_cast<float>(std::ldexp(static_cast<double>(random() % 2000001) - 1e6,
                                              static_cast<int>(random() % 40) - 30));
      std::memcpy(out, &v, sizeof v);
      return;
    }
    case CNTR_F64:
    case CNTR_F64_ARRAY: {
      double v = std::ldexp(static_cast<double>(random()) - 2147483648.0,
                            static_cast<int>(random() % 200) - 100) + 1.0 / (1 + random() % 7);
      std::memcpy(out, &v, sizeof v);
      return;
    }
    default:
      for (unsigned k = 0; k < info(type).width; ++k) out[k] = static_cast<unsigned char>(random());
  }
}

// True when an array field names this field as its length. For those kinds count is a field index,
// not a number of elements.
bool isLengthOf(const Cntr_Def* d, uint32_t field) {
  for (uint32_t i = 0; i < d->fieldCount; ++i) {
    const Cntr_Field& f = d->fields[i];
    Kind k = info(f.type).kind;
    if ((k == Kind::ARRAY || k == Kind::STRUCT_ARRAY) && f.count == field) return true;
  }
  return false;
}

// Declared ahead because fillFields and fill call each other for nested structures.
void fill(const Cntr_Def* d, void* data, std::mt19937& random, int depth);

void fillFields(const Cntr_Def* d, void* data, std::mt19937& random, int depth) {
  // Values first, then lengths (a length field may share bytes with an earlier, wider
  // field), then shapes of views, then the arrays.
  for (uint32_t i = 0; i < d->fieldCount; ++i) {
    const Cntr_Field& f = d->fields[i];
    if (info(f.type).kind != Kind::SCALAR && info(f.type).kind != Kind::SLOT64) continue;
    for (uint32_t k = 0; k < f.count; ++k) {
      randomValue(f.type, at(data, f.offset + k * info(f.type).width), random);
    }
  }
  for (uint32_t i = 0; i < d->fieldCount; ++i) {
    // Overwrites the random value from the first pass with a length of 0 to 5. Below the fourth
    // level lengths are zero, which bounds the recursion through nested arrays.
    if (isLengthOf(d, i)) storeLength(d, data, i, depth > 3 ? 0 : smallCount(random));
  }
  // For a view, count is the index of the field with its dimensions and stride the index of its
  // data array. Dimensions of 2, 3 and 4 set that array's length to 24. This has to happen before
  // the arrays are allocated below, or the view would reach past its data.
  for (uint32_t i = 0; i < d->fieldCount; ++i) {
    const Cntr_Field& f = d->fields[i];
    if (f.type != CNTR_NDVIEW) continue;
    uint64_t product = 1;
    const Cntr_Field& dims = d->fields[f.count];
    if (!Cntr_IsFixed(dims.type)) continue;  // shapes held in arrays: none in these tests
    for (uint32_t k = 0; k < dims.count; ++k) {
      uint32_t v = 1 + random() % 4;
      std::memcpy(at(data, dims.offset + k * info(dims.type).width), &v, info(dims.type).width);
      product *= v;
    }
    storeLength(d, data, d->fields[f.stride].count, static_cast<uint32_t>(product));
  }
  for (uint32_t i = 0; i < d->fieldCount; ++i) {
    const Cntr_Field& f = d->fields[i];
    switch (info(f.type).kind) {
      case Kind::ARRAY: {
        uint32_t n = loadLength(d, data, f.count);
        // An empty array gets no allocation, and its pointer stays null because the structure was
        // zeroed beforehand.
        if (n == 0) break;
        auto* values = static_cast<unsigned char*>(memAlloc(size_t{n} * info(f.type).width));
        for (uint32_t k = 0; k < n; ++k) randomValue(f.type, values + k * info(f.type).width, random);
        storePointer(data, f.offset, values);
        break;
      }
      case Kind::STRUCT: {
        // Embedded structures lie inside the parent, count of them, stride bytes apart, so nothing
        // is allocated here.
        const Cntr_Def* sub = subDef(nullptr, f.sub);
        for (uint32_t k = 0; k < f.count; ++k) fill(sub, at(data, f.offset + k * f.stride), random, depth + 1);
        break;
      }
      case Kind::STRUCT_ARRAY: {
        uint32_t n = loadLength(d, data, f.count);
        if (n == 0) break;
        const Cntr_Def* sub = subDef(nullptr, f.sub);
        auto* elements = static_cast<unsigned char*>(memAlloc(size_t{n} * f.stride));
        // Zeroed first because filling skips the pointers of empty arrays; these must be null when
        // the structure is later freed or packed.
        std::memset(elements, 0, size_t{n} * f.stride);
        for (uint32_t k = 0; k < n; ++k) fill(sub, elements + size_t{k} * f.stride, random, depth + 1);
        storePointer(data, f.offset, elements);
        break;
      }
      default: break;
    }
  }
}

void fill(const Cntr_Def* d, void* data, std::mt19937& random, int depth) {
  fillFields(d, data, random, depth);
  // Tables of views are derived data: the allocator builds them over the arrays (keep 1).
  Cntr_Alloc(nullptr, d, data, 1);
}

// Copies the value out with memcpy, so p needs no alignment. Seventeen significant digits tell any
// two different doubles apart. Integers print as unsigned whatever their type: a two-byte -1
// appears as 65535.
void jsonValue(std::ostringstream& out, uint32_t type, const unsigned char* p) {
  switch (type) {
    case CNTR_F32:
    case CNTR_F32_ARRAY: {
      float v;
      std::memcpy(&v, p, sizeof v);
      char text[64];
      std::snprintf(text, sizeof text, "%.17g", static_cast<double>(v));  // exact
      out << text;
      return;
    }
    case CNTR_F64:
    case CNTR_F64_ARRAY: {
      double v;
      std::memcpy(&v, p, sizeof v);
      char text[64];
      std::snprintf(text, sizeof text, "%.17g", v);
      out << text;
      return;
    }
    default: {
      uint64_t v = 0;
      std::memcpy(&v, p, info(type).width);  // little-endian host
      out << v;
    }
  }
}

// Writes fields as a list in definition order, without names. A single scalar stands bare, several
// become a list, and structures are put in a list even when there is only one.
void json(std::ostringstream& out, const Cntr_Def* d, const void* data) {
  out << "[";
  for (uint32_t i = 0; i < d->fieldCount; ++i) {
    const Cntr_Field& f = d->fields[i];
    if (i != 0) out << ", ";
    const TypeInfo& t = info(f.type);
    switch (t.kind) {
      case Kind::SCALAR:
      case Kind::SLOT64:
        if (f.count == 1) {
          jsonValue(out, f.type, at(data, f.offset));
        } else {
          out << "[";
          for (uint32_t k = 0; k < f.count; ++k) {
            if (k != 0) out << ", ";
            jsonValue(out, f.type, at(data, f.offset + k * t.width));
          }
          out << "]";
        }
        break;
      case Kind::ARRAY: {
        uint32_t n = loadLength(d, data, f.count);
        auto* values = static_cast<const unsigned char*>(loadPointer(data, f.offset));
        out << "[";
        for (uint32_t k = 0; k < n; ++k) {
          if (k != 0) out << ", ";
          jsonValue(out, f.type, values + size_t{k} * t.width);
        }
        out << "]";
        break;
      }
      case Kind::STRUCT:
      case Kind::STRUCT_ARRAY: {
        const Cntr_Def* sub = subDef(nullptr, f.sub);
        // Starts with the embedded case; an array of structures then replaces both the count and
        // the base with its stored length and pointer. With length zero the pointer is not
        // followed.
        uint32_t n = f.count;
        auto* base = at(data, f.offset);
        if (t.kind == Kind::STRUCT_ARRAY) {
          n = loadLength(d, data, f.count);
          base = static_cast<const unsigned char*>(loadPointer(data, f.offset));
        }
        out << "[";
        for (uint32_t k = 0; k < n; ++k) {
          if (k != 0) out << ", ";
          json(out, sub, base + size_t{k} * f.stride);
        }
        out << "]";
        break;
      }
      // Null keeps later fields at their positions in the list.
      case Kind::NDVIEW:
      case Kind::LAYERS: out << "null"; break;  // derived from other fields
    }
  }
  out << "]";
}

}  // namespace

// Requests at least one byte, so a definition of size zero still gets a block. The caller owns the
// result and passes it to freeStructure or to an Object.
void* randomStructure(const Cntr_Def* d, std::mt19937& random) {
  void* data = memAlloc(std::max<uint32_t>(d->size, 1));
  std::memset(data, 0, std::max<uint32_t>(d->size, 1));
  fill(d, data, random, 0);
  return data;
}

// The contents go first, because finding them means reading pointers stored in the block that is
// freed second.
void freeStructure(const Cntr_Def* d, void* data) {
  Cntr_Free(nullptr, d, data);
  memFree(data);
}

// Compares the printed values, so padding, addresses and derived views play no part. Zero and
// negative zero differ, since they print as 0 and -0. The reason is written only on a mismatch.
bool sameFields(const Cntr_Def* d, const void* a, const void* b, std::string* why) {
  std::string ja = valuesJson(d, a);
  std::string jb = valuesJson(d, b);
  if (ja == jb) return true;
  if (why != nullptr) *why = ja + " != " + jb;
  return false;
}

// Sizes first, then packs into a buffer of that size and trims it to the bytes written. A failure
// yields a short text in angle brackets instead of packed bytes.
std::string packed(const Cntr_Def* d, const void* data) {
  uint32_t size = 0;
  if (Cntr_PackedSize(nullptr, d, data, &size) != 0) return "<size failed>";
  std::string bytes(size, '\0');
  size_t index = 0;
  if (Cntr_Pack(nullptr, d, data, bytes.data(), &index) != 0) return "<pack failed>";
  bytes.resize(index);
  return bytes;
}

// Wraps borrowed data in a temporary Object to pack a whole record. Packing failure gives a marker
// text, and failure to size it gives an empty string.
std::string record(const Cntr_Def* d, const void* data) {
  CntrObject* object = static_cast<CntrObject*>(rcRetain(Cntr_ObjNew(1)));
  object->def = d;
  object->data = const_cast<void*>(data);
  uint32_t size = 0;
  std::string bytes;
  if (Cntr_ObjRecordSize(nullptr, object, &size) == 0) {
    bytes.assign(size, '\0');
    size_t index = 0;
    if (Cntr_ObjPack(nullptr, object, bytes.data(), &index) != 0) bytes = "<pack failed>";
  }
  rcRelease(object);  // code-model flag: the data stays the caller's
  return bytes;
}

std::string valuesJson(const Cntr_Def* d, const void* data) {
  std::ostringstream out;
  json(out, d, data);
  return out.str();
}

std::string definitionsJson() {
  size_t count = 0;
  const Cntr_Def* const* defs = Cntr_Defs(&count);
  std::ostringstream out;
  out << "{";
  for (size_t n = 0; n < count; ++n) {
    const Cntr_Def* d = defs[n];
    out << (n ? ",\n" : "") << "\"" << d->name << "\": [";
    for (uint32_t i = 0; i < d->fieldCount; ++i) {
      // The order within a field's entry is type, offset, count, stride, element size,
      // sub-definition; a missing sub-definition prints as an empty string.
      const Cntr_Field& f = d->fields[i];
      out << (i ? ", " : "") << "[" << f.type << ", " << f.offset << ", " << f.count << ", "
          << f.stride << ", " << f.elementSize << ", \"" << (f.sub ? f.sub : "") << "\"]";
    }
    out << "]";
  }
  out << "}";
  return out.str();
}

const Cntr_Def* def(const char* name) {
  // Starts as null and the lookup's result code is ignored, so a name that sets nothing comes back
  // as null.
  const Cntr_Def* d = nullptr;
  Cntr_DefFind(nullptr, name, &d);
  return d;
}

std::string hex(const std::string& bytes) {
  std::string text;
  // Room for two digits, a space and the terminator. The loop reads unsigned char, so byte 0x80
  // prints as 80 and is not sign-extended.
  char piece[4];
  for (unsigned char c : bytes) {
    std::snprintf(piece, sizeof piece, "%02X ", c);
    text += piece;
  }
  if (!text.empty()) text.pop_back();
  return text;
}

std::string runCommand(const std::string& command, int* status) {
  std::string out;
  // The redirection binds to the last command of a chain, so in "cd dir && gcc" it is the
  // compiler's messages that are captured.
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  // Status is left untouched on this path, which is why callers start it at -1. Otherwise it holds
  // what pclose returns, where zero means success.
  if (pipe == nullptr) return out;
  char chunk[512];
  while (size_t n = std::fread(chunk, 1, sizeof chunk, pipe)) out.append(chunk, n);
  *status = pclose(pipe);
  return out;
}

// Closing the library invalidates the model pointer, which points into it, so nothing may use the
// model afterwards.
CompiledModel::~CompiledModel() {
  if (library != nullptr) dlclose(library);
}

// Returns an empty string on success and a message otherwise. The source must define wwemodel_priv
// and wwemodel_objects, which the harness exposes through functions. The file streams are
// temporaries, closed at the end of their statements, so gcc finds complete files.
std::string compileCodeModel(const std::string& source, const std::string& dir, CompiledModel* out) {
  std::ofstream(dir + "/model.c", std::ios::binary | std::ios::trunc) << source;
  std::ofstream(dir + "/harness.c", std::ios::binary | std::ios::trunc)
      << "#include <stddef.h>\n#include <stdint.h>\n#include \"model.c\"\n"
         "const void* modelDescriptor(void) { return &wwemodel_priv; }\n"
         "size_t modelObjects(void) { return wwemodel_objects; }\n";
  int status = -1;
  std::string messages =
      runCommand("cd " + dir + " && gcc -std=c11 -Wall -Werror -fPIC -shared -o model.so harness.c", &status);
  if (status != 0) return "gcc failed: " + messages;
  // Stored in out at once, so the destructor closes the library even if a later step fails.
  out->library = dlopen((dir + "/model.so").c_str(), RTLD_NOW | RTLD_LOCAL);
  if (out->library == nullptr) return dlerror();
  auto descriptor = reinterpret_cast<const void* (*)()>(dlsym(out->library, "modelDescriptor"));
  auto objects = reinterpret_cast<size_t (*)()>(dlsym(out->library, "modelObjects"));
  if (descriptor == nullptr || objects == nullptr) return "the harness's functions are missing";
  out->model = static_cast<const WweCodeModel*>(descriptor());
  out->objects = objects();
  return "";
}

// Counts the terminator, so "ab" takes three bytes. The value must not be null; the copy belongs
// to the caller or to the structure it is put in.
char* heapText(const char* value) {
  size_t n = std::strlen(value) + 1;
  auto* copy = static_cast<char*>(memAlloc(n));
  std::memcpy(copy, value, n);
  return copy;
}

}  // namespace wwe::testing
