#include "dsp-runtime/modules/ModuleFamilies.h"
namespace velmora::dsp::modules {
std::span<const ClassRecord> WrapperCompoundClasses() { return {}; }
}  // namespace velmora::dsp::modules
