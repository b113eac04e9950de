// Type conversions between float, fract32 and int32. A conversion runs even when the module is
// bypassed: the modules downstream expect the target type.

#include <algorithm>

#include "dsp-runtime/kernels/ConversionKernels.h"
#include "dsp-runtime/kernels/VectorKernels.h"
#include "dsp-runtime/modules/ModuleFamilies.h"
#include "dsp-runtime/modules/ModuleSupport.h"

namespace velmora::dsp::modules {

namespace conversions_modules {
namespace {

// Converts wire buffers word by word between three 32-bit sample types, pairing input k with
// output k. The class table offers one module that reads its two types from words 0 and 1 at each
// run, and others whose types are fixed as template arguments. Both kinds end in the same pair
// loop, which hands each buffer to a kernel chosen by source and target type. No state is kept
// between blocks.
enum SampleType : int32_t { TYPE_FLOAT = 0, TYPE_FRACT32 = 1, TYPE_INT32 = 2 };

// Any code but 0 and 1 means int32.
SampleType typeOfCode(uint32_t code) { return code == 0 ? TYPE_FLOAT : code == 1 ? TYPE_FRACT32 : TYPE_INT32; }

// Between fract32 and int32 nothing is scaled: fract32 0.5, stored as 0x40000000, comes out as the
// integer 1073741824.
void convert(SampleType from, SampleType to, const uint32_t* src, uint32_t* dst, int32_t n) {
  const auto* f = reinterpret_cast<const float*>(src);
  const auto* w = reinterpret_cast<const int32_t*>(src);
  if (from == TYPE_FLOAT && to == TYPE_FRACT32) return VecFloatToFract(f, 1, reinterpret_cast<int32_t*>(dst), 1, n);
  if (from == TYPE_FLOAT && to == TYPE_INT32) return VecFloatToInt(f, 1, reinterpret_cast<int32_t*>(dst), 1, n);
  if (from == TYPE_FRACT32 && to == TYPE_FLOAT) return VecFractToFloat(w, 1, reinterpret_cast<float*>(dst), 1, n);
  if (from == TYPE_INT32 && to == TYPE_FLOAT) return VecIntToFloat(w, 1, reinterpret_cast<float*>(dst), 1, n);
  // Same type, or fract32 <-> int32: the words unchanged.
  if (src != dst) VecCopyWord32(src, 1, dst, 1, n);
}

// Pair k converts over its input's size, never past its output.
bool convertPairs(const ModuleCall& call, SampleType from, SampleType to) {
  // With three inputs and two outputs, pairs 0 and 1 are converted and the third input is ignored;
  // with no pair the call still succeeds.
  const uint32_t pairs = std::min(call.inputs(), call.outputs());
  for (uint32_t k = 0; k < pairs; ++k) {
    const WireBuffer& in = call.in(k);
    const WireBuffer& out = call.out(k);
    // A 48-word input into a 64-word output leaves the last 16 output words unwritten here.
    convert(from, to, in.data, out.data, int32_t(std::min(in.words(), out.words())));
  }
  return true;
}

// Unlike the fixed conversions, this one reports failure when there is no input or no output.
bool selectableConversion(const ModuleCall& call) {
  if (call.inputs() < 1 || call.outputs() < 1) return false;
  return convertPairs(call, typeOfCode(call.word(0)), typeOfCode(call.word(1)));
}

template <SampleType From, SampleType To>
bool fixedConversion(const ModuleCall& call) {
  return convertPairs(call, From, To);
}

// Word and private counts are zero because the types are part of the instantiated function.
template <SampleType From, SampleType To>
constexpr ModuleClass fixed(uint32_t id) {
  return {id, 0, 0, Guarded<fixedConversion<From, To>>, Guarded<fixedConversion<From, To>>};
}

constexpr ModuleClass ROWS[] = {
    {0xBEEF0866, 2, 0, Guarded<selectableConversion>, Guarded<selectableConversion>},
    fixed<TYPE_FLOAT, TYPE_FRACT32>(0xBEEF0FDC),
    fixed<TYPE_FLOAT, TYPE_INT32>(0xBEEF0FDD),
    fixed<TYPE_FRACT32, TYPE_FLOAT>(0xBEEF0FDE),
    fixed<TYPE_FRACT32, TYPE_INT32>(0xBEEF0FDF),
    fixed<TYPE_INT32, TYPE_FLOAT>(0xBEEF0FE1),
    fixed<TYPE_INT32, TYPE_FRACT32>(0xBEEF0FE2),
};
constexpr auto RECORDS = RecordsOf<ROWS, std::size(ROWS)>();

}  // namespace
}  // namespace conversions_modules

std::span<const ClassRecord> ConversionClasses() { return conversions_modules::RECORDS; }

}  // namespace velmora::dsp::modules
