// Builders for container field tables, shared by every layer that adds definitions, so that a
// table row reads as what the field is. Internal to the engine's sources.
#pragma once

#include <cstddef>
#include <cstdint>

#include "wakeword/core/wwe_cntr.h"

namespace wwe_cntr_fields {

constexpr uint32_t u32(size_t value) { return static_cast<uint32_t>(value); }

// A fixed field of `count` values.
constexpr Cntr_Field fixed(uint32_t type, size_t offset, uint32_t count = 1) {
  return {type, u32(offset), count, 0, 0, nullptr};
}
// A pointer field whose element count is the value of field `lengthField`.
constexpr Cntr_Field array(uint32_t type, size_t offset, uint32_t lengthField) {
  return {type, u32(offset), lengthField, 0, 0, nullptr};
}
// `count` inline sub-structures of `stride` bytes.
constexpr Cntr_Field inlined(size_t offset, uint32_t count, size_t stride, const char* sub) {
  return {CNTR_STRUCT, u32(offset), count, u32(stride), 0, sub};
}
// An array of sub-structures whose count is the value of field `lengthField`.
constexpr Cntr_Field structArray(size_t offset, uint32_t lengthField, size_t stride,
                                 const char* sub) {
  return {CNTR_STRUCT_ARRAY, u32(offset), lengthField, u32(stride), 0, sub};
}
// A pointer table over field `dataField` shaped by field `dimsField`.
constexpr Cntr_Field view(size_t offset, uint32_t dimsField, uint32_t dataField,
                          size_t elementSize) {
  return {CNTR_NDVIEW, u32(offset), dimsField, dataField, u32(elementSize), nullptr};
}

}  // namespace wwe_cntr_fields

// One definition from its name, its structure and its field table.
#define WWE_CNTR_DEF(name, Type, fields)                                                      \
  Cntr_Def {                                                                                  \
    name, wwe_cntr_fields::u32(sizeof(Type)), wwe_cntr_fields::u32(sizeof(fields) / sizeof(fields[0])), \
        fields                                                                                \
  }
