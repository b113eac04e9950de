// The table of container definitions: the core's own plus those the engine's subsystems add,
// one sorted table, published as an immutable snapshot so that lookups take no lock.

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "wakeword/core/cntr_internal.h"
#include "wakeword/core/wwe_cntr.h"

namespace wwe::cntr {

// Registers container definitions, finds them by name and reads the fields that their tables refer
// to. New definitions are checked field by field, merged into a copy of the current sorted
// snapshot and published through one atomic pointer, under a mutex that only registration and
// first use take. Lookups load that pointer and search the snapshot it gives. The helpers that
// load lengths and dimensions index this type table directly and rely on the registration checks,
// so its rows must stay in the order of the block type numbers.
const TypeInfo kTypes[CNTR_BLOCK_TYPES] = {
    {Kind::SCALAR, 1},       {Kind::ARRAY, 1},  {Kind::SCALAR, 2}, {Kind::ARRAY, 2},
    {Kind::SCALAR, 4},       {Kind::ARRAY, 4},  {Kind::SCALAR, 4}, {Kind::ARRAY, 4},
    {Kind::SCALAR, 8},       {Kind::ARRAY, 8},  {Kind::NDVIEW, 0}, {Kind::STRUCT, 0},
    {Kind::STRUCT_ARRAY, 0}, {Kind::LAYERS, 0}, {Kind::SCALAR, 8}, {Kind::ARRAY, 8},
    {Kind::ARRAY, 1},        {Kind::SLOT64, 8},
};

}  // namespace wwe::cntr

namespace {

using namespace wwe::cntr;

// Holds pointers into the arrays passed at registration, not copies, so those definitions and
// their names must stay alive and unchanged.
struct Snapshot {
  std::vector<const Cntr_Def*> defs;  // sorted by strcmp of the names
};

// Serialises publishers and guards history(); readers of g_current do not need it.
std::mutex g_registerMutex;
// Null until the first call of table().
std::atomic<const Snapshot*> g_current{nullptr};

// Every snapshot ever published stays alive: readers may still hold an older one.
std::vector<std::unique_ptr<Snapshot>>& history() {
  // Allocated once and not deleted, so no destructor at exit can take the snapshots away from late
  // lookups.
  static auto* snapshots = new std::vector<std::unique_ptr<Snapshot>>();
  return *snapshots;
}

// Must give the same order as the comparison in findIn, or the binary search would miss entries.
bool byName(const Cntr_Def* a, const Cntr_Def* b) { return std::strcmp(a->name, b->name) < 0; }

const Cntr_Def* findIn(const Snapshot& table, const char* name) {
  const auto& defs = table.defs;
  // Without this return, size() - 1 would wrap around for an empty table.
  if (defs.empty()) return nullptr;
  // Binary search with a first-byte shortcut (unsigned, like strcmp).
  const auto first = static_cast<unsigned char>(name[0]);
  size_t low = 0;
  size_t high = defs.size() - 1;
  // Narrows to the first name not less than the wanted one. Among "a", "c", "e", looking for "c"
  // tries index 1, then 0, and ends at 1. A name beyond the last entry also ends on that entry, so
  // the final comparison decides.
  while (low < high) {
    size_t middle = low + (high - low) / 2;
    const char* candidate = defs[middle]->name;
    if (static_cast<unsigned char>(candidate[0]) < first || std::strcmp(candidate, name) < 0) {
      low = middle + 1;
    } else {
      high = middle;
    }
  }
  return std::strcmp(defs[low]->name, name) == 0 ? defs[low] : nullptr;
}

// The sum is taken in 64 bits. Even the largest 32-bit stride times count plus offset stays below
// 2^64, so it cannot wrap and pass by mistake. Offset 8 with 16 bytes just fits a structure of 24.
bool fits(uint64_t offset, uint64_t bytes, uint32_t size) { return offset + bytes <= size; }

// Checks one field against its structure; the text names the definition and the field.
bool checkField(GS_Result* holder, const Cntr_Def* def, uint32_t i) {
  const Cntr_Field& f = def->fields[i];
  auto fail = [&](const char* why) {
    GS_SpfResult(holder, "container \"%s\" field %u: %s", def->name, i, why);
    return false;
  };
  // A field index must lie inside the table and must not point back at the field itself.
  auto validIndex = [&](uint32_t index) { return index < def->fieldCount && index != i; };
  // Must come before info(), which indexes kTypes without a check of its own.
  if (f.type >= CNTR_BLOCK_TYPES) return fail("unknown block type");
  const TypeInfo& t = info(f.type);
  switch (t.kind) {
    case Kind::SCALAR:
    case Kind::SLOT64:
      if (!fits(f.offset, uint64_t{t.width} * f.count, def->size)) return fail("outside structure");
      return true;
    case Kind::STRUCT:
      // Only the presence of the name is checked here, not whether it is registered, so a
      // structure may be added before the one it contains.
      if (f.sub == nullptr || f.stride == 0) return fail("sub-structure without name or stride");
      if (!fits(f.offset, uint64_t{f.stride} * f.count, def->size)) return fail("outside structure");
      return true;
    case Kind::ARRAY:
    case Kind::STRUCT_ARRAY:
      if (!fits(f.offset, sizeof(void*), def->size)) return fail("outside structure");
      // For pointer fields count is the index of the length field, not a number of values.
      // validIndex runs first and guards the access to fields[f.count].
      if (!validIndex(f.count) || !isLengthType(def->fields[f.count].type)) {
        return fail("length field must be an 8-, 16- or 32-bit field");
      }
      if (t.kind == Kind::STRUCT_ARRAY && (f.sub == nullptr || f.stride == 0)) {
        return fail("sub-structure without name or stride");
      }
      return true;
    case Kind::NDVIEW:
    case Kind::LAYERS: {
      if (!fits(f.offset, sizeof(void*), def->size)) return fail("outside structure");
      // Types up to CNTR_U32_ARRAY cover both inline dimensions and arrays of them, the widths
      // dimensionValue can read.
      if (!validIndex(f.count) || def->fields[f.count].type > CNTR_U32_ARRAY) {
        return fail("dimensions field must hold 8-, 16- or 32-bit values");
      }
      // In these two kinds stride is the index of the data field. Its packed width must equal
      // elementSize: a view with elementSize 4 can lie over a CNTR_U32_ARRAY, but not over a
      // CNTR_U16_ARRAY.
      if (!validIndex(f.stride) || info(def->fields[f.stride].type).kind != Kind::ARRAY ||
          def->fields[f.stride].type == CNTR_BYTE_STREAM ||
          info(def->fields[f.stride].type).width != f.elementSize) {
        return fail("data field must be an array of elements of the given size");
      }
      return true;
    }
  }
  return fail("unknown block type");
}

bool checkDef(GS_Result* holder, const Cntr_Def* def) {
  if (def->name == nullptr || def->name[0] == '\0') {
    GS_SpfResult(holder, "container definition without a name");
    return false;
  }
  if (def->fieldCount != 0 && def->fields == nullptr) {
    GS_SpfResult(holder, "container \"%s\" has no field list", def->name);
    return false;
  }
  for (uint32_t i = 0; i < def->fieldCount; ++i) {
    if (!checkField(holder, def, i)) return false;
  }
  return true;
}

// Publishes `defs` merged into the current table; the caller holds the registration lock.
int publish(GS_Result* holder, const Cntr_Def* defs, size_t count) {
  const Snapshot* current = g_current.load(std::memory_order_acquire);
  // Works on a private copy, so a bad definition anywhere in the batch returns with the current
  // table unchanged and none of the batch added.
  auto next = std::make_unique<Snapshot>();
  if (current != nullptr) next->defs = current->defs;
  for (size_t i = 0; i < count; ++i) {
    const Cntr_Def* def = &defs[i];
    if (!checkDef(holder, def)) return 1;
    // Searches the copy with the earlier entries of this batch already in it, so two equal names
    // within one batch are caught too.
    auto place = std::lower_bound(next->defs.begin(), next->defs.end(), def, byName);
    if (place != next->defs.end() && std::strcmp((*place)->name, def->name) == 0) {
      // Sameness is by address. Registering an array twice does no harm, but a second definition
      // with the same name elsewhere is an error, even with equal contents.
      if (*place == def) continue;  // the same definition again
      GS_SpfResult(holder, "container \"%s\" is already defined", def->name);
      return 1;
    }
    next->defs.insert(place, def);
  }
  // The release store follows the last change to the vector, so a reader that loads the pointer
  // with acquire sees it complete. Moving the unique_ptr afterwards leaves the Snapshot at the
  // same address.
  g_current.store(next.get(), std::memory_order_release);
  history().push_back(std::move(next));
  return 0;
}

const Snapshot& table() {
  const Snapshot* current = g_current.load(std::memory_order_acquire);
  if (current != nullptr) return *current;
  std::lock_guard<std::mutex> lock(g_registerMutex);
  // Checked again under the lock, because another thread may have published the core definitions
  // while this one waited.
  if (g_current.load(std::memory_order_acquire) == nullptr) {
    size_t count = 0;
    const Cntr_Def* core = coreDefs(&count);
    GS_Result* holder = GS_ResultNew();
    if (publish(holder, core, count) != 0) {
      memFatal("core container definitions: %s", holder->text);
    }
    GS_ResultFree(holder);
  }
  return *g_current.load(std::memory_order_acquire);
}

}  // namespace

namespace wwe::cntr {

// Copies through memcpy because a table offset need not be aligned for its type.
uint32_t loadLength(const Cntr_Def* def, const void* data, uint32_t field) {
  const Cntr_Field& f = def->fields[field];
  const unsigned char* p = at(data, f.offset);
  switch (f.type) {
    case CNTR_U8: return *p;
    case CNTR_U16: {
      uint16_t v;
      std::memcpy(&v, p, sizeof v);
      return v;
    }
    case CNTR_U32: {
      uint32_t v;
      std::memcpy(&v, p, sizeof v);
      return v;
    }
    default: tableError("unexpected length type (%d) in %s block %d", def, field, f.type);
  }
}

// The value is cut to the width of the field: 300 stored in a CNTR_U8 field becomes 44. Callers
// must check the range beforehand.
void storeLength(const Cntr_Def* def, void* data, uint32_t field, uint32_t value) {
  const Cntr_Field& f = def->fields[field];
  unsigned char* p = at(data, f.offset);
  switch (f.type) {
    case CNTR_U8: *p = static_cast<uint8_t>(value); return;
    case CNTR_U16: {
      auto v = static_cast<uint16_t>(value);
      std::memcpy(p, &v, sizeof v);
      return;
    }
    case CNTR_U32: std::memcpy(p, &value, sizeof value); return;
    default: tableError("unexpected length type (%d) in %s block %d", def, field, f.type);
  }
}

// A fixed field of three values gives 3 directly; for an array, count is the index of the length
// field that has to be read.
uint32_t dimensionCount(const Cntr_Def* def, const void* data, uint32_t field) {
  const Cntr_Field& f = def->fields[field];
  return Cntr_IsFixed(f.type) ? f.count : loadLength(def, data, f.count);
}

// k must be below dimensionCount, as it is not checked here. An array whose pointer is still null
// reads as 0.
uint32_t dimensionValue(const Cntr_Def* def, const void* data, uint32_t field, uint32_t k) {
  const Cntr_Field& f = def->fields[field];
  const unsigned char* base =
      Cntr_IsFixed(f.type) ? at(data, f.offset)
                           : static_cast<const unsigned char*>(loadPointer(data, f.offset));
  if (base == nullptr) return 0;
  unsigned width = info(f.type).width;
  const unsigned char* p = base + size_t{k} * width;
  switch (width) {
    case 1: return *p;
    case 2: {
      uint16_t v;
      std::memcpy(&v, p, sizeof v);
      return v;
    }
    case 4: {
      uint32_t v;
      std::memcpy(&v, p, sizeof v);
      return v;
    }
    default: tableError("unexpected dimension type (%d) in %s block %d", def, field, f.type);
  }
}

const Cntr_Def* subDef(GS_Result* holder, const char* name) {
  const Cntr_Def* def = nullptr;
  if (Cntr_DefFind(holder, name, &def) != 0) return nullptr;
  return def;
}

// Pointer fields add nothing, since their arrays may be empty. Three 4-byte values and one slot
// give 12 + 15 = 27. The depth limit ends the recursion for definitions that contain themselves.
uint64_t minPackedSize(const Cntr_Def* def, int depth) {
  if (depth > CNTR_MAX_DEPTH) return 0;
  uint64_t total = 0;
  for (uint32_t i = 0; i < def->fieldCount; ++i) {
    const Cntr_Field& f = def->fields[i];
    const TypeInfo& t = info(f.type);
    if (t.kind == Kind::SCALAR) total += uint64_t{t.width} * f.count;
    if (t.kind == Kind::SLOT64) total += uint64_t{8} * f.count + 7;
    if (t.kind == Kind::STRUCT) {
      // The null holder means no error text is wanted here; an unknown sub-definition simply adds
      // nothing to the bound.
      const Cntr_Def* sub = subDef(nullptr, f.sub);
      if (sub != nullptr) total += f.count * minPackedSize(sub, depth + 1);
    }
    // Capping after each field keeps the 64-bit sum and the product with count from overflowing.
    if (total > UINT32_MAX) return UINT32_MAX;
  }
  return total;
}

// The format must take type, name and field in that order, which differs from the order of the
// parameters.
void tableError(const char* what, const Cntr_Def* def, uint32_t field, uint32_t type) {
  memFatal(what, static_cast<int>(type), def->name, static_cast<int>(field));
}

void takeStreamDetail(GS_Result* holder, ByteStream* stream) {
  GS_ResultSet(holder, wweStreamErrorDetail(stream), GS_RESULT_COPY);
}

// Reverses the bytes unconditionally, which gives big-endian output on a little-endian host: 04 03
// 02 01 in memory becomes 01 02 03 04. The two buffers must not overlap.
void toBigEndian(unsigned char* out, const unsigned char* value, unsigned width) {
  for (unsigned i = 0; i < width; ++i) out[i] = value[width - 1 - i];
}

// Reverses each value in place; single bytes have no order to change.
void fromBigEndian(unsigned char* values, size_t count, unsigned width) {
  if (width == 1) return;
  for (size_t n = 0; n < count; ++n) std::reverse(values + n * width, values + (n + 1) * width);
}

}  // namespace wwe::cntr

extern "C" {

// The array belongs to the snapshot current at the call. It stays valid after later additions but
// does not show them.
const Cntr_Def* const* Cntr_Defs(size_t* count) {
  const Snapshot& t = table();
  if (count != nullptr) *count = t.defs.size();
  return t.defs.data();
}

int Cntr_AddDefs(GS_Result* holder, const Cntr_Def* defs, size_t count) {
  table();  // the core's definitions come first
  if (defs == nullptr && count != 0) {
    GS_SpfResult(holder, "no container definitions given");
    return 1;
  }
  // Taken only after table() has returned, since its first call locks the same mutex and
  // std::mutex is not recursive.
  std::lock_guard<std::mutex> lock(g_registerMutex);
  return publish(holder, defs, count);
}

// On failure *def is left unchanged. A null def just asks whether the name exists.
int Cntr_DefFind(GS_Result* holder, const char* name, const Cntr_Def** def) {
  const Cntr_Def* found = name != nullptr ? findIn(table(), name) : nullptr;
  if (found == nullptr) {
    GS_SpfResult(holder, "container \"%s\" not found", name != nullptr ? name : "(null)");
    return 1;
  }
  if (def != nullptr) *def = found;
  return 0;
}

const char* Cntr_DefName(const Cntr_Def* def) { return def != nullptr ? def->name : nullptr; }

// The dimension helpers use this to tell values stored in the structure from values behind a
// pointer.
int Cntr_IsFixed(uint32_t type) {
  return type == CNTR_U8 || type == CNTR_U16 || type == CNTR_U32 || type == CNTR_F32 ||
         type == CNTR_F64 || type == CNTR_STRUCT;
}

}  // extern "C"
