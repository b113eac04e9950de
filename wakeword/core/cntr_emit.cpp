// Writing containers: the packed form and C source of code models.

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "wakeword/core/cntr_internal.h"
#include "wakeword/core/stream_internal.h"
#include "wakeword/core/wwe_cntr.h"

namespace wwe::cntr {
namespace {

// Both sizes are handed to wweStreamFromBuffer for the text buffers made by newText.
constexpr size_t kTextInitial = 1024;
// The shift is done in size_t and gives 1073741824 bytes.
constexpr size_t kTextMax = size_t{1} << 30;

// The format attribute sits on a separate declaration because GCC does not accept it in this place
// on a function definition.
bool refuse(GS_Result* holder, const char* format, ...) WWE_PRINTF(2, 3);
// Returns false in every case, so that a caller can report and fail in one statement: return
// refuse(...). Text beyond 255 characters is cut off by vsnprintf.
bool refuse(GS_Result* holder, const char* format, ...) {
  va_list args;
  va_start(args, format);
  char text[256];
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  // The text lives in this stack frame, so the result has to take a copy of it.
  GS_ResultSet(holder, text, GS_RESULT_COPY);
  return false;
}

// Prints and reports whether the stream still has no error (every print clears the rc first,
// so each one is checked).
bool print(ByteStream* s, const char* format, ...) WWE_PRINTF(2, 3);
bool print(ByteStream* s, const char* format, ...) {
  va_list args;
  va_start(args, format);
  wweStreamPrintV(s, format, args);
  va_end(args);
  return wweStreamRC(s) == WWE_RC_OK;
}

// The stream is returned retained, so whoever calls this must hand it to rcRelease on the failing
// paths as well.
ByteStream* newText() {
  return static_cast<ByteStream*>(rcRetain(wweStreamFromBuffer(kTextInitial, kTextMax)));
}

// Copies all of `text` into `out`; the end of the copied text (rc 1) is no error.
bool append(GS_Result* holder, ByteStream* out, ByteStream* text) {
  // The copy has no limit and therefore runs until the text ends, which is why the end-of-stream
  // code has to be turned back into success before the check.
  wweStreamCopy(out, text, WWE_STREAM_NO_LIMIT);
  if (wweStreamRC(out) == WWE_RC_END_OF_STREAM) wweStreamSetRC(out, WWE_RC_OK);
  if (wweStreamRC(out) == WWE_RC_OK) return true;
  takeStreamDetail(holder, out);
  return false;
}

// ------------------------------------------------------------------------------------------
// The packed form

// Values go out through a 128-byte scratch area in groups of whole values; bytes need no
// reordering and go out in one write.
bool writeValues(ByteStream* out, const unsigned char* values, uint64_t n, unsigned width) {
  // The test for n == 0 comes first so that an empty run makes no write call at all.
  if (width == 1) return n == 0 || wweStreamWrite(out, values, 1, static_cast<size_t>(n)) == n;
  unsigned char scratch[128];
  // The widths 2, 4 and 8 divide 128 evenly, so no value is split between groups. With 4-byte
  // values a group holds 32, and 70 values go out as 32, 32 and 6.
  const uint64_t perGroup = sizeof scratch / width;
  for (uint64_t done = 0; done < n;) {
    uint64_t group = std::min(perGroup, n - done);
    for (uint64_t k = 0; k < group; ++k) {
      toBigEndian(scratch + k * width, values + (done + k) * width, width);
    }
    size_t bytes = static_cast<size_t>(group * width);
    if (wweStreamWrite(out, scratch, 1, bytes) != bytes) return false;
    done += group;
  }
  return true;
}

// The count must not exceed the 8 bytes of kZeros. The callers pass z or 7 - z with z from 0 to 7,
// which stays within that.
bool writeZeros(ByteStream* out, unsigned count) {
  static const unsigned char kZeros[8] = {};
  return count == 0 || wweStreamWrite(out, kZeros, 1, count) == count;
}

// The state handed down while packing. The pointers are borrowed, and nested structures get a
// Packer of their own that differs just in depth, so their bytes land in the same stream.
struct Packer {
  GS_Result* holder;
  Cntr_EmitContext* ctx;  // present for the root record of a code model
  ByteStream* out;
  int depth;
};

// Declared ahead because packField and packStructure call each other for nested structures.
bool packStructure(Packer& p, const Cntr_Def* def, const void* data);

// Types 10 and 13 store their shape and data; the data must be exactly what the shape needs.
bool checkTableData(Packer& p, const Cntr_Def* def, const void* data, uint32_t i) {
  // For these types the field's count is the number of the shape field and its stride the number
  // of the data field, whose own count leads to the length. In "arrayS2D", field 3 leads to data
  // field 2 and from there to length field 1. With dims of 2 and 3 the shape needs 6 values, so a
  // length of 5 is refused.
  const Cntr_Field& f = def->fields[i];
  uint64_t entries = 0;
  uint64_t count = 0;
  if (!tableEntries(p.holder, def, data, i, &entries, &count)) return false;
  uint32_t length = loadLength(def, data, def->fields[f.stride].count);
  if (length == count) return true;
  if (f.type == CNTR_LAYERS) return refuse(p.holder, "invalid layer sizes neural network");
  return refuse(p.holder, "data block length (%u) != dim[0]*dim[1]*...*dim[n] (%llu)\n", length,
                static_cast<unsigned long long>(count));
}

// Writes one field, preceded by the fields it depends on. The flag is set before the work starts,
// so a field pulled forward as a length is not written again in its own turn, and a length shared
// by two arrays goes out once. On false, the reason is either in the holder already or in the
// stream's rc, which Cntr_Emit picks up.
bool packField(Packer& p, Walk& w, uint32_t i) {
  if (w.flags[i] & DONE_IO) return true;
  w.flags[i] |= DONE_IO;
  const Cntr_Field& f = w.def->fields[i];
  const TypeInfo& t = info(f.type);
  switch (t.kind) {
    case Kind::SCALAR: return writeValues(p.out, at(w.data, f.offset), f.count, t.width);
    case Kind::SLOT64: {
      if (p.ctx != nullptr) {
        return refuse(p.holder, "container \"%s\" field %u: symbol slots cannot be emitted into "
                      "a code model", w.def->name, i);
      }
      // The byte position below decides the padding, so a stream that has already failed must not
      // get that far.
      if (wweStreamRC(p.out) != WWE_RC_OK) return false;
      size_t position = wweStreamGetMeta(p.out, WWE_STREAM_BYTES_WRITTEN);
      // The slots start at a multiple of 8 bytes written, and the padding before and after them
      // adds up to 7, so the field takes 8 * count + 7 bytes wherever it begins. At position 13, z
      // is 3: three zeros, the slot at 16, then four zeros.
      unsigned z = static_cast<unsigned>((8 - position % 8) % 8);
      if (!writeZeros(p.out, z)) return false;
      for (uint32_t k = 0; k < f.count; ++k) {
        uint64_t value;
        std::memcpy(&value, at(w.data, f.offset + 8 * k), sizeof value);
        unsigned char bytes[8];
        // Slots go out with the lowest byte first on any host, unlike the other values, which are
        // big-endian. 0x0102 is stored as 02 01 and six zero bytes.
        for (int b = 0; b < 8; ++b) bytes[b] = static_cast<unsigned char>(value >> (8 * b));
        if (wweStreamWrite(p.out, bytes, 1, 8) != 8) return false;
      }
      return writeZeros(p.out, 7 - z);
    }
    case Kind::ARRAY: {
      // The length has to come ahead of the values, since nothing else in the packed form tells
      // where the array ends.
      if (!packField(p, w, f.count)) return false;
      uint32_t n = loadLength(w.def, w.data, f.count);
      const void* values = loadPointer(w.data, f.offset);
      // Tested before the pointer, so an empty array may have a null one.
      if (n == 0) return true;
      if (values == nullptr) {
        return refuse(p.holder, "container \"%s\" field %u has no array for %u elements",
                      w.def->name, i, n);
      }
      return writeValues(p.out, static_cast<const unsigned char*>(values), n, t.width);
    }
    case Kind::STRUCT:
    case Kind::STRUCT_ARRAY: {
      // For an inline structure the count is the number of elements itself. For a structure array
      // it is the number of the length field, so the value is replaced below along with the base
      // address.
      uint64_t n = f.count;
      const unsigned char* base = at(w.data, f.offset);
      if (t.kind == Kind::STRUCT_ARRAY) {
        if (!packField(p, w, f.count)) return false;
        n = loadLength(w.def, w.data, f.count);
        base = static_cast<const unsigned char*>(loadPointer(w.data, f.offset));
        if (n != 0 && base == nullptr) {
          return refuse(p.holder, "container \"%s\" field %u has no array for %llu elements",
                        w.def->name, i, static_cast<unsigned long long>(n));
        }
      }
      const Cntr_Def* sub = subDef(p.holder, f.sub);
      if (sub == nullptr) return false;
      // Raising the depth here is what lets packStructure stop definitions that nest too far,
      // including one that refers to itself.
      Packer inner{p.holder, p.ctx, p.out, p.depth + 1};
      for (uint64_t k = 0; k < n; ++k) {
        if (!packStructure(inner, sub, base + k * f.stride)) return false;
      }
      return true;
    }
    case Kind::NDVIEW:
    case Kind::LAYERS:
      // The view itself stores nothing of its own. Its shape and data are packed now if they have
      // not been written yet; in "arrayS2D" both have lower numbers, so the two calls return at
      // once.
      if (!checkTableData(p, w.def, w.data, i)) return false;
      return packField(p, w, f.count) && packField(p, w, f.stride);
  }
  return false;
}

// Packs the fields in table order. A failure part way leaves the bytes written so far in the
// stream, so the output is unusable once this returns false.
bool packStructure(Packer& p, const Cntr_Def* def, const void* data) {
  if (p.depth > CNTR_MAX_DEPTH) {
    return refuse(p.holder, "container \"%s\" nested deeper than %d levels", def->name,
                  CNTR_MAX_DEPTH);
  }
  // Field numbers belong to one definition, so each structure, and each element of an array of
  // structures, starts with flags of its own.
  WalkFlags flags(def->fieldCount);
  // Walk holds a non-const pointer; the packing functions just read through it.
  Walk w{p.holder, def, const_cast<void*>(data), flags.get(), p.depth};
  for (uint32_t i = 0; i < def->fieldCount; ++i) {
    if (!packField(p, w, i)) return false;
  }
  return true;
}

// ------------------------------------------------------------------------------------------
// C source

// The C layout of the member declarations must be the engine's own layout: a code model's
// structures are used in place as the definition's data.
struct CType {
  const char* name;  // element type of values and arrays
  size_t size;
  size_t align;
  const char* format[2];  // value format by float format (0 decimal, 1 hexadecimal)
  unsigned perLine;
  bool isFloat;
};

// A scalar type and its array type share one entry, and the byte types fall through to the
// default. The perLine values keep integer lines within 80 columns: 13 bytes of 6 characters make
// 78, and 10 16-bit values of 8 make 80.
const CType& cType(uint32_t type) {
  static const CType kU8{"uint8_t", 1, 1, {" 0x%02x,", " 0x%02x,"}, 13, false};
  static const CType kU16{"uint16_t", 2, alignof(uint16_t), {" 0x%04x,", " 0x%04x,"}, 10, false};
  static const CType kU32{"uint32_t", 4, alignof(uint32_t), {" 0x%08x,", " 0x%08x,"}, 6, false};
  // Nine significant digits bring a float back exactly, and 17 do so for the double below. The
  // hexadecimal form is exact by itself.
  static const CType kF32{"float", 4, alignof(float), {" %+.8ef,", " %a,"}, 4, true};
  static const CType kF64{"double", 8, alignof(double), {" %+.16e,", " %a,"}, 3, true};
  static const CType kU64{"uint64_t", 8, alignof(uint64_t), {" 0x%016llx,", " 0x%016llx,"}, 4, false};
  switch (type) {
    case CNTR_U16:
    case CNTR_U16_ARRAY: return kU16;
    case CNTR_U32:
    case CNTR_U32_ARRAY: return kU32;
    case CNTR_F32:
    case CNTR_F32_ARRAY: return kF32;
    case CNTR_F64:
    case CNTR_F64_ARRAY: return kF64;
    case CNTR_U64:
    case CNTR_U64_ARRAY:
    case CNTR_SLOT64: return kU64;
    default: return kU8;
  }
}

// Rounds up to the next multiple: 6 with an alignment of 4 gives 8, while 8 stays 8. The alignment
// must not be 0.
size_t alignUp(size_t value, size_t align) { return (value + align - 1) / align * align; }

// Computes the C size and alignment of the declarations of `def`, refusing definitions whose
// fields would land elsewhere than their offsets.
bool cLayout(GS_Result* holder, const Cntr_Def* def, int depth, size_t* size, size_t* align) {
  if (depth > CNTR_MAX_DEPTH) {
    return refuse(holder, "container \"%s\" nested deeper than %d levels", def->name,
                  CNTR_MAX_DEPTH);
  }
  // Follows the rules of a C compiler: round up to the member's alignment, place it, move on, and
  // round the end up to the largest alignment. With 8-byte pointers, "raw" has its pointer at 0
  // and its length at 8, ends at 12 and becomes 16 bytes.
  size_t position = 0;
  size_t structAlign = 1;
  for (uint32_t i = 0; i < def->fieldCount; ++i) {
    const Cntr_Field& f = def->fields[i];
    size_t memberSize = 0;
    size_t memberAlign = 1;
    switch (info(f.type).kind) {
      case Kind::SCALAR:
        memberSize = cType(f.type).size * f.count;
        memberAlign = cType(f.type).align;
        break;
      case Kind::SLOT64:
      case Kind::LAYERS:
        // Refusing these here, before any text is written, is what allows declaration and
        // initialiser to return false for them without a message.
        return refuse(holder, "container \"%s\" field %u: block type %u cannot be emitted as C "
                      "source", def->name, i, f.type);
      case Kind::ARRAY:
      case Kind::STRUCT_ARRAY:
      case Kind::NDVIEW:
        // The member is just a pointer, whatever it points to. For structure arrays the element
        // layout is checked as well.
        memberSize = sizeof(void*);
        memberAlign = alignof(void*);
        if (info(f.type).kind == Kind::STRUCT_ARRAY) {
          const Cntr_Def* sub = subDef(holder, f.sub);
          size_t subSize = 0;
          size_t subAlign = 1;
          if (sub == nullptr || !cLayout(holder, sub, depth + 1, &subSize, &subAlign)) return false;
          // The stride is the distance between elements in the engine's memory, while the emitted
          // array is spaced by the C size. If they differed, every element after the first would
          // be read from the wrong place.
          if (subSize != f.stride) {
            return refuse(holder, "container \"%s\" has no C layout that matches its stride",
                          sub->name);
          }
        }
        break;
      case Kind::STRUCT: {
        const Cntr_Def* sub = subDef(holder, f.sub);
        size_t subSize = 0;
        // The alignment of the inner structure becomes this member's alignment, because an inline
        // structure passes its needs on to the one around it.
        if (sub == nullptr || !cLayout(holder, sub, depth + 1, &subSize, &memberAlign)) return false;
        if (subSize != f.stride) {
          return refuse(holder, "container \"%s\" has no C layout that matches its stride",
                        sub->name);
        }
        memberSize = subSize * f.count;
        break;
      }
    }
    position = alignUp(position, memberAlign);
    // A member missing from the table, or listed in another order than in the structure, shows up
    // here as a wrong offset unless it fits into padding.
    if (position != f.offset) {
      return refuse(holder, "container \"%s\" has no C layout that matches its definition "
                    "(field %u at %u, C places it at %zu)", def->name, i, f.offset, position);
    }
    position += memberSize;
    structAlign = std::max(structAlign, memberAlign);
  }
  *size = alignUp(position, structAlign);
  *align = structAlign;
  // Catches what the offsets cannot show, such as a member after the last described field that
  // makes the real structure larger.
  if (*size != def->size && !(def->size == 0 && def->fieldCount == 0)) {
    return refuse(holder, "container \"%s\" has no C layout that matches its size", def->name);
  }
  return true;
}

// Writes one structure as C. The structure's own text and the arrays it points to are produced in
// the same pass but go to two streams, because C needs an array declared before its name is used.
// Nested emitters share the context, so generated names come from one counter and do not collide.
class CEmitter {
 public:
  CEmitter(GS_Result* holder, Cntr_EmitContext* ctx, int depth)
      : m_holder(holder), m_ctx(ctx), m_depth(depth) {}

  // "static const struct {...} name = {...};" into `out`, its arrays into the side stream
  // first.
  bool structure(const Cntr_Def* def, const void* data, ByteStream* out) {
    // The layout check covers nested definitions too and runs first, so a refused structure leaves
    // no text behind.
    size_t size = 0;
    size_t align = 0;
    if (!cLayout(m_holder, def, m_depth, &size, &align)) return false;
    ByteStream* text = newText();
    // The steps are chained through ok instead of returning early, so that the text is released on
    // every path.
    bool ok = print(text, "static const struct {\n") && declarations(def, text) &&
              print(text, "} %s = {\n", m_ctx->name) &&
              withFreshIdents(def, [&] { return initialisers(def, data, text); }) &&
              print(text, "};\n\n");
    // If the text stream has no error, the failure was reported by a refusal whose message must be
    // kept.
    if (!ok && wweStreamRC(text) != WWE_RC_OK) takeStreamDetail(m_holder, text);
    // The side stream goes first: it holds the arrays that the structure's initialisers refer to
    // by name.
    ok = ok && append(m_holder, out, m_ctx->side) && append(m_holder, out, text);
    rcRelease(text);
    return ok;
  }

 private:
  // Runs body with an empty set of field names and then puts the previous set back. Names are
  // remembered by field number, and a nested structure counts from 0 again, so without this its
  // field 2 would take the name already given to field 2 of the outer one.
  template <typename Body>
  bool withFreshIdents(const Cntr_Def* def, Body body) {
    int* saved = m_ctx->fieldIdents;
    uint32_t savedCount = m_ctx->fieldIdentCount;
    // At least one element is requested, so a definition without fields does not ask for zero
    // bytes.
    int* idents = static_cast<int*>(memAlloc(std::max<uint32_t>(def->fieldCount, 1) * sizeof(int)));
    // A value of -1 means that the field has no name yet; 0 is a real number and stands for the
    // first name.
    for (uint32_t i = 0; i < def->fieldCount; ++i) idents[i] = -1;
    m_ctx->fieldIdents = idents;
    m_ctx->fieldIdentCount = def->fieldCount;
    bool ok = body();
    m_ctx->fieldIdents = saved;
    m_ctx->fieldIdentCount = savedCount;
    memFree(idents);
    return ok;
  }

  // Members are named from their field numbers: a, b, c and so on. Every C structure has its own
  // name space for members, so these may repeat in other structures and may match global names.
  bool declarations(const Cntr_Def* def, ByteStream* out) {
    for (uint32_t i = 0; i < def->fieldCount; ++i) {
      char name[CNTR_IDENT_SIZE];
      Cntr_GenIdent(i, nullptr, name, sizeof name);
      if (!declaration(def->fields[i], name, out)) return false;
    }
    return true;
  }

  bool declaration(const Cntr_Field& f, const char* name, ByteStream* out) {
    switch (info(f.type).kind) {
      case Kind::SCALAR:
      case Kind::SLOT64:
        if (f.count == 1) return print(out, " const %s %s;\n", cType(f.type).name, name);
        return print(out, " const %s %s[%u];\n", cType(f.type).name, name, f.count);
      case Kind::ARRAY: return print(out, " const %s *%s;\n", cType(f.type).name, name);
      case Kind::NDVIEW:
      // The element structure is emitted without a tag, so there is no type name to point to.
      case Kind::STRUCT_ARRAY: return print(out, " const void *%s;\n", name);
      // Declared in place by recursion, which keeps the nested members inside the outer structure
      // as in memory.
      case Kind::STRUCT: {
        const Cntr_Def* sub = subDef(m_holder, f.sub);
        if (sub == nullptr || !print(out, " const struct {\n") || !declarations(sub, out)) {
          return false;
        }
        if (f.count == 1) return print(out, " } %s;\n", name);
        return print(out, " } %s[%u];\n", name, f.count);
      }
      case Kind::LAYERS: return false;  // refused by cLayout
    }
    return false;
  }

  // The values of `type` at `values`, a newline after every perLine values but the last.
  bool valueList(uint32_t type, const void* values, uint64_t n, ByteStream* out) {
    // Values are copied out with memcpy, so the array needs no particular alignment. Every value
    // ends with a comma, including the last, which C permits in an initialiser list.
    const CType& c = cType(type);
    const char* format = c.format[m_ctx->floatFormat != 0 ? 1 : 0];
    auto* bytes = static_cast<const unsigned char*>(values);
    for (uint64_t j = 0; j < n; ++j) {
      const unsigned char* v = bytes + j * c.size;
      bool ok = false;
      switch (c.size) {
        case 1: ok = print(out, format, static_cast<unsigned>(*v)); break;
        case 2: {
          uint16_t x;
          std::memcpy(&x, v, sizeof x);
          ok = print(out, format, static_cast<unsigned>(x));
          break;
        }
        case 4:
          if (c.isFloat) {
            float x;
            std::memcpy(&x, v, sizeof x);
            // printf would write "inf" or "nan", which are not C constants.
            if (!std::isfinite(x)) return refuse(m_holder, "non-finite float cannot be emitted");
            ok = print(out, format, static_cast<double>(x));
          } else {
            uint32_t x;
            std::memcpy(&x, v, sizeof x);
            ok = print(out, format, static_cast<unsigned>(x));
          }
          break;
        default:
          if (c.isFloat) {
            double x;
            std::memcpy(&x, v, sizeof x);
            if (!std::isfinite(x)) return refuse(m_holder, "non-finite double cannot be emitted");
            ok = print(out, format, x);
          } else {
            uint64_t x;
            std::memcpy(&x, v, sizeof x);
            ok = print(out, format, static_cast<unsigned long long>(x));
          }
          break;
      }
      if (!ok) return false;
      // For bytes, 13 to a line, 14 values get a line break after the 13th, while exactly 13 get
      // none.
      if ((j + 1) % c.perLine == 0 && j + 1 < n && !print(out, "\n")) return false;
    }
    return true;
  }

  bool initialisers(const Cntr_Def* def, const void* data, ByteStream* out) {
    for (uint32_t i = 0; i < def->fieldCount; ++i) {
      if (!initialiser(def, data, i, out)) return false;
    }
    return true;
  }

  // The buffer must have room for CNTR_IDENT_SIZE characters, as the pointer carries no size of
  // its own.
  bool fieldIdent(uint32_t field, char* name) {
    Cntr_FieldIdent(m_ctx, field, name, CNTR_IDENT_SIZE);
    return true;
  }

  bool initialiser(const Cntr_Def* def, const void* data, uint32_t i, ByteStream* out) {
    const Cntr_Field& f = def->fields[i];
    switch (info(f.type).kind) {
      case Kind::SCALAR:
        // A single value stands without braces because declaration makes it a plain member; larger
        // counts are arrays there and need them.
        if (f.count == 1) {
          return valueList(f.type, at(data, f.offset), 1, out) && print(out, "\n");
        }
        return print(out, " {") && valueList(f.type, at(data, f.offset), f.count, out) &&
               print(out, "},\n");
      case Kind::ARRAY: {
        uint32_t n = loadLength(def, data, f.count);
        const void* values = loadPointer(data, f.offset);
        if (n == 0 || values == nullptr) return print(out, " NULL,\n");
        char name[CNTR_IDENT_SIZE];
        fieldIdent(i, name);
        // The array's name goes into the structure's text and its contents into the side stream,
        // which ends up ahead of that text.
        return print(out, " %s,\n", name) &&
               print(m_ctx->side, "static const %s %s[] = {\n", cType(f.type).name, name) &&
               valueList(f.type, values, n, m_ctx->side) && print(m_ctx->side, "\n};\n\n");
      }
      case Kind::STRUCT: {
        const Cntr_Def* sub = subDef(m_holder, f.sub);
        if (sub == nullptr) return false;
        // The extra braces belong to the array level, which declaration adds just for counts other
        // than 1.
        if (f.count > 1 && !print(out, " {\n")) return false;
        for (uint32_t k = 0; k < f.count; ++k) {
          const void* element = at(data, f.offset + k * f.stride);
          // Each element gets fresh names, since its arrays differ from those of the element
          // before although the field numbers are the same.
          if (!print(out, " {\n") ||
              !withFreshIdents(sub, [&] { return initialisers(sub, element, out); }) ||
              !print(out, " },")) {
            return false;
          }
        }
        return f.count <= 1 || print(out, " },\n");
      }
      case Kind::STRUCT_ARRAY: return structArray(def, data, i, out);
      case Kind::NDVIEW: return pointerTable(def, data, i, out);
      case Kind::SLOT64:
      case Kind::LAYERS: return false;  // refused by cLayout
    }
    return false;
  }

  // Writes the array's name into out and the array itself into the side stream. The name is taken
  // before the elements are written, so it comes earlier in the sequence than the names of their
  // own arrays, although its declaration follows theirs.
  bool structArray(const Cntr_Def* def, const void* data, uint32_t i, ByteStream* out) {
    const Cntr_Field& f = def->fields[i];
    uint32_t n = loadLength(def, data, f.count);
    auto* elements = static_cast<const unsigned char*>(loadPointer(data, f.offset));
    if (n == 0 || elements == nullptr) return print(out, " NULL,\n");
    const Cntr_Def* sub = subDef(m_holder, f.sub);
    if (sub == nullptr) return false;
    char name[CNTR_IDENT_SIZE];
    fieldIdent(i, name);
    if (!print(out, " %s,\n", name)) return false;
    // The elements' own arrays reach the side stream while they are written; the array of
    // structures follows them there.
    ByteStream* text = newText();
    bool ok = print(text, "static const struct {\n") && declarations(sub, text) &&
              print(text, "} %s[] = {\n", name);
    for (uint32_t k = 0; ok && k < n; ++k) {
      const void* element = elements + size_t{k} * f.stride;
      // Shares the holder and the context with this emitter, so messages and name numbers carry
      // on.
      CEmitter inner(m_holder, m_ctx, m_depth + 1);
      ok = print(text, " {\n") &&
           inner.withFreshIdents(sub, [&] { return inner.initialisers(sub, element, text); }) &&
           print(text, " },");
    }
    // Appended just after the last element is complete. For two nets, the side stream then holds
    // the arrays of the first, those of the second, and the array of nets last.
    ok = ok && print(text, "\n};\n\n") && append(m_holder, m_ctx->side, text);
    rcRelease(text);
    return ok;
  }

  // Writes the pointers of an N-dimensional view, level by level. Dims of 2, 3 and 4 give eight
  // entries: the first two point into the table at 2 and 5, and the other six into the data at 0,
  // 4, 8, 12, 16 and 20. Dims of 2 and 3 give just data + 0 and data + 3.
  bool pointerTable(const Cntr_Def* def, const void* data, uint32_t i, ByteStream* out) {
    const Cntr_Field& f = def->fields[i];
    uint64_t entries = 0;
    uint64_t count = 0;
    if (!tableEntries(m_holder, def, data, i, &entries, &count)) return false;
    if (count != loadLength(def, data, def->fields[f.stride].count)) {
      return refuse(m_holder, "invalid dimension values in N-dimensional array");
    }
    if (count == 0 || loadPointer(data, def->fields[f.stride].offset) == nullptr) {
      return print(out, " NULL,\n");
    }
    char dataName[CNTR_IDENT_SIZE];
    char tableName[CNTR_IDENT_SIZE];
    // Gives the name under which the data array was declared. The data field needs a lower number
    // than the view, or the table would stand ahead of the array it points into.
    fieldIdent(f.stride, dataName);
    fieldIdent(i, tableName);
    if (!print(out, " %s,\n", tableName) ||
        !print(m_ctx->side, "static const void *%s[] = {\n", tableName)) {
      return false;
    }
    uint32_t n = dimensionCount(def, data, f.count);
    uint64_t levelStart = 0;
    uint64_t levelCount = 1;
    for (uint32_t k = 0; k + 1 < n; ++k) {
      levelCount *= dimensionValue(def, data, f.count, k);
      // The next level starts right behind this one, so entries of this level can be computed
      // before the next is written.
      uint64_t nextStart = levelStart + levelCount;
      for (uint64_t j = 0; j < levelCount; ++j) {
        // Levels above the last point to other table entries, counted in pointers. The last level
        // points into the data, counted in elements, because the name there has the real element
        // type.
        bool ok = k + 2 < n
                      ? print(m_ctx->side, " (void **)%s + %llu,", tableName,
                              static_cast<unsigned long long>(
                                  nextStart + j * dimensionValue(def, data, f.count, k + 1)))
                      : print(m_ctx->side, " %s + %llu,", dataName,
                              static_cast<unsigned long long>(
                                  j * dimensionValue(def, data, f.count, n - 1)));
        if (!ok || ((j + 1) % 5 == 0 && !print(m_ctx->side, "\n"))) return false;
      }
      levelStart = nextStart;
    }
    return print(m_ctx->side, "\n};\n\n");
  }

  GS_Result* m_holder;
  Cntr_EmitContext* m_ctx;
  int m_depth;
};

// Compares against the ASCII letters directly, so the result does not depend on the locale as
// isalpha would.
bool isIdentifierStart(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}
bool isIdentifierChar(char c) { return isIdentifierStart(c) || (c >= '0' && c <= '9'); }

// Besides keywords, the list has names that standard headers define, such as div and EOF.
// Generated names consist of letters alone, so words with an underscore are not needed.
const char* const kKeywords[] = {
    "auto",    "break",  "case",     "char",     "const",  "continue", "default", "div",
    "do",      "double", "else",     "enum",     "extern", "float",    "for",     "goto",
    "if",      "inline", "int",      "long",     "register", "restrict", "return", "short",
    "signed",  "sizeof", "static",   "struct",   "switch", "typedef",  "union",   "unsigned",
    "void",    "volatile", "while",  "brk",      "dup",    "EOF",
};

// The caller's list ends with a null pointer and may itself be null, in which case just the
// built-in words count.
bool isReserved(const char* text, const char* const* reserved) {
  for (const char* word : kKeywords) {
    if (std::strcmp(text, word) == 0) return true;
  }
  for (; reserved != nullptr && *reserved != nullptr; ++reserved) {
    if (std::strcmp(text, *reserved) == 0) return true;
  }
  return false;
}

}  // namespace

// Chooses the form: C source when a context with cFlag set is given, the packed form otherwise.
// Returns 0 on success and 1 on failure.
int emitStructure(GS_Result* holder, const Cntr_Def* def, const void* data, Cntr_EmitContext* ctx,
                  ByteStream* output, int depth) {
  if (ctx != nullptr && ctx->cFlag != 0) {
    return CEmitter(holder, ctx, depth).structure(def, data, output) ? 0 : 1;
  }
  Packer p{holder, ctx, output, depth};
  return packStructure(p, def, data) ? 0 : 1;
}

}  // namespace wwe::cntr

using namespace wwe::cntr;

extern "C" {

int Cntr_Emit(GS_Result* holder, const Cntr_Def* def, const void* data, Cntr_EmitContext* ctx,
              ByteStream* output) {
  if (def == nullptr || data == nullptr || output == nullptr) {
    GS_SpfResult(holder, "%s", "Invalid argument.");
    return 1;
  }
  // Arrays are written to the side stream during C emission, so it must exist before the first
  // field is visited.
  if (ctx != nullptr && ctx->cFlag != 0 && ctx->side == nullptr) {
    GS_SpfResult(holder, "%s", "C emission needs a side stream");
    return 1;
  }
  int rc = emitStructure(holder, def, data, ctx, output, 0);
  // The emitters answer a failed write with a bare false, so the stream's own detail is fetched
  // here. The check also catches an error that no return value has shown.
  if (wweStreamRC(output) != WWE_RC_OK) {
    takeStreamDetail(holder, output);
    rc = 1;
  }
  return rc;
}

// Without a context the packed form is chosen, and symbol slots are allowed.
int Cntr_Write(GS_Result* holder, const Cntr_Def* def, const void* data, ByteStream* stream) {
  return Cntr_Emit(holder, def, data, nullptr, stream);
}

// Turns a number into a name in base 52 and returns the next number to use, which may be more than
// one higher. 0 gives "a", 51 gives "Z" and 52 gives "ba". 170 would be "do", a keyword, so the
// name becomes "dp" and the result is 172.
uint32_t Cntr_GenIdent(uint32_t number, const char* const* reserved, char* buffer, size_t size) {
  static const char kDigits[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
  if (buffer == nullptr || size == 0) return number + 1;
  while (true) {
    // A 32-bit number has at most six digits in base 52, so 16 places are enough.
    char digits[16];
    size_t n = 0;
    uint32_t value = number;
    do {
      digits[n++] = kDigits[value % 52];
      value /= 52;
    } while (value != 0);
    // A short buffer cuts off the last letters, and then names can repeat: with two bytes, 52 and
    // 53 both give "b". Callers that need distinct names must pass a large enough buffer.
    size_t length = std::min(n, size - 1);
    for (size_t k = 0; k < length; ++k) buffer[k] = digits[n - 1 - k];
    buffer[length] = '\0';
    ++number;
    if (!isReserved(buffer, reserved)) return number;
  }
}

// Returns 1 if the field has just received a name and 0 if it had one. What is kept is the number,
// and the name is generated from it again, so the reserved list must not change in between.
int Cntr_FieldIdent(Cntr_EmitContext* ctx, uint32_t field, char* buffer, size_t size) {
  if (field < ctx->fieldIdentCount && ctx->fieldIdents[field] >= 0) {
    Cntr_GenIdent(static_cast<uint32_t>(ctx->fieldIdents[field]), ctx->reserved, buffer, size);
    return 0;
  }
  uint32_t used = ctx->counter;
  ctx->counter = Cntr_GenIdent(used, ctx->reserved, buffer, size);
  // Stores the number asked for, not the one after skipping: 170 yields "dp" again on the next
  // call. A field beyond the range is not remembered and gets a new name each time.
  if (field < ctx->fieldIdentCount) ctx->fieldIdents[field] = static_cast<int>(used);
  return 1;
}

// Makes text fit for a C comment: bytes outside printable ASCII become '?', and the result is cut
// to size - 1 characters. Null text gives an empty string. The return value does not count the
// terminator.
size_t Cntr_CommentText(const void* text, size_t length, char* buffer, size_t size) {
  if (buffer == nullptr || size == 0) return 0;
  auto* bytes = static_cast<const unsigned char*>(text);
  size_t written = 0;
  auto put = [&](char c) {
    // Leaves one place free for the terminator.
    if (written + 1 < size) buffer[written++] = c;
  };
  for (size_t k = 0; bytes != nullptr && k < length; ++k) {
    unsigned char c = bytes[k];
    char shown = (c < 0x20 || c >= 0x7f) ? '?' : static_cast<char>(c);
    // "*/" would end the comment and "/*" nest one; a blank between them breaks both.
    if (written > 0 && ((buffer[written - 1] == '*' && shown == '/') ||
                        (buffer[written - 1] == '/' && shown == '*'))) {
      put(' ');
    }
    put(shown);
  }
  buffer[written] = '\0';
  return written;
}

// Writes just the inside of a string literal; the caller prints the quotes. Returns the stream's
// rc, also when length is 0.
int Cntr_WriteCString(ByteStream* output, const void* bytes, size_t length) {
  auto* text = static_cast<const unsigned char*>(bytes);
  for (size_t k = 0; k < length; ++k) {
    unsigned char c = text[k];
    // '?' is escaped too: "??" sequences would otherwise read as trigraphs.
    bool plain = c >= 0x20 && c < 0x7f && c != '"' && c != '\\' && c != '?';
    // The escape has three octal digits in all cases. C reads no more than three, so a digit that
    // follows in the text is not taken into it: a newline before "7" gives \0127.
    bool ok = plain ? print(output, "%c", c) : print(output, "\\%03o", c);
    if (!ok) return wweStreamRC(output);
  }
  return wweStreamRC(output);
}

// Writes a model as C text in a fixed order: the objects' arrays and structures, a table of their
// names and addresses, the packed root record as an array, and a closing structure that ties these
// together. No #include is printed, so the text must follow headers that declare the fixed-width
// types, size_t and NULL.
int Cntr_WriteCModel(GS_Result* holder, const CntrObject* root, const char* identifier,
                     int floatFormat, CntrObject* const* objects, size_t count,
                     ByteStream* output) {
  GS_ResultClear(holder);
  if (identifier == nullptr) {
    GS_SpfResult(holder, "%s", "C identifier must not be NULL");
    return 1;
  }
  if (identifier[0] == '\0') {
    GS_SpfResult(holder, "%s", "C identifier must not be empty");
    return 1;
  }
  // The name is put into the C text unquoted, with _priv added, so even a keyword such as "int"
  // gives a usable name.
  bool valid = isIdentifierStart(identifier[0]);
  for (const char* c = identifier + 1; valid && *c != '\0'; ++c) valid = isIdentifierChar(*c);
  if (!valid) {
    GS_SpfResult(holder, "C identifier \"%s\" must match pattern [A-Za-z_][A-Za-z_0-9]+",
                 identifier);
    return 1;
  }
  if (root == nullptr || root->def == nullptr || root->data == nullptr || output == nullptr ||
      (count != 0 && objects == nullptr)) {
    GS_SpfResult(holder, "%s", "Invalid argument.");
    return 1;
  }
  uint32_t recordSize = 0;
  // The size is needed for the length in front of the record and for the closing structure, and a
  // failure here comes before anything is written.
  if (Cntr_ObjRecordSize(holder, root, &recordSize) != 0) return 1;

  Cntr_EmitContext ctx{};
  // Reserving the model's name keeps generated names from matching it. The rest of the list is
  // null from the initialisation above, which ends it.
  ctx.reserved[0] = identifier;
  char tableName[CNTR_IDENT_SIZE];
  char arrayName[CNTR_IDENT_SIZE];
  // Both names are fixed before the objects take theirs. They are normally "a" and "b"; a model
  // called "a" moves them to "b" and "c".
  ctx.counter = Cntr_GenIdent(ctx.counter, ctx.reserved, tableName, sizeof tableName);
  ctx.counter = Cntr_GenIdent(ctx.counter, ctx.reserved, arrayName, sizeof arrayName);
  ctx.phase = 1;
  ctx.floatFormat = floatFormat;
  ctx.cFlag = 1;
  ctx.side = newText();
  // The converter prints into a window of the output, so the output must be open first.
  int rc = wweStreamOpen(output) == WWE_RC_OK ? 0 : 1;
  if (rc != 0) takeStreamDetail(holder, output);
  ByteStream* converter = nullptr;
  if (rc == 0) {
    // Bytes written to the converter reach the output as the C array arrayName. It is given the
    // address of ctx.state, so it has to be released before ctx goes out of scope.
    converter = static_cast<ByteStream*>(rcRetain(wweStreamFromConvertAudio(
        wweStreamFromOpenStream(output, WWE_STREAM_NO_LIMIT), CONVERT_AUDIO_UCHAR, arrayName,
        &ctx.state)));
    ctx.converter = converter;
  }

  // The table is collected apart from the output, since its rows hold addresses of structures and
  // must come after all of them.
  ByteStream* names = newText();
  if (rc == 0 && !print(names, "static const struct {\n const char *a;\n const void *b;\n} %s[] = {\n",
                        tableName)) {
    rc = 1;
  }
  for (size_t k = 0; rc == 0 && k < count; ++k) {
    const CntrObject* object = objects[k];
    if (object == nullptr || object->def == nullptr || object->data == nullptr) {
      GS_SpfResult(holder, "%s", "Invalid argument.");
      rc = 1;
      break;
    }
    // CEmitter::structure declares the object under this name, and the table row below takes its
    // address.
    ctx.counter = Cntr_GenIdent(ctx.counter, ctx.reserved, ctx.name, sizeof ctx.name);
    rc = Cntr_Emit(holder, object->def, object->data, &ctx, output);
    if (rc == 0 && (!print(names, " {\"") ||
                    Cntr_WriteCString(names, object->def->name, std::strlen(object->def->name)) != 0 ||
                    !print(names, "\", &%s},\n", ctx.name))) {
      rc = 1;
    }
  }
  if (rc == 0 && (!print(names, "};\n\n") || !append(holder, output, names))) rc = 1;
  rcRelease(names);

  // The root record, packed, through the converter.
  ctx.cFlag = 0;
  if (rc == 0) {
    // The length does not count its own four bytes: a record of 100 bytes stores 96.
    uint32_t length = recordSize - 4;
    // With cFlag now 0 the same Cntr_Emit call packs the root, while the context that is still
    // passed makes it refuse symbol slots. The name is followed by a zero byte and a newline,
    // printed through %c and the format.
    if (Cntr_WriteLength(holder, &length, converter) != 0 ||
        !print(converter, "%s%c\n", root->def->name, 0) ||
        Cntr_Emit(holder, root->def, root->data, &ctx, converter) != 0) {
      // A message already in the holder is more exact than the stream's detail, so it is not
      // replaced.
      if (holder != nullptr && holder->text[0] == '\0') takeStreamDetail(holder, converter);
      rc = 1;
    }
  }
  rcRelease(ctx.side);
  if (converter != nullptr) {
    // The converter is closed before the last structure is printed, so that its output is complete
    // by then. A failed close makes the whole call fail, and the release follows either way.
    if (rc == 0 && wweStreamClose(converter) != WWE_RC_OK) {
      takeStreamDetail(holder, converter);
      rc = 1;
    }
    rcRelease(converter);
  }
  // Here recordSize is the full size, with the four length bytes included. The structure is
  // static, so just code in the same C source can reach it by name.
  if (rc == 0 &&
      !print(output,
             "static const struct {\n const void *a;\n const void *b;\n size_t c;\n} %s_priv = {\n"
             " &%s,\n %s,\n %u\n};\n\n",
             identifier, tableName, arrayName, recordSize)) {
    takeStreamDetail(holder, output);
    rc = 1;
  }
  return rc;
}

}  // extern "C"
