#include "dsp-runtime/modules/ModuleFamilies.h"
namespace velmora::dsp::modules {
std::span<const ClassRecord> DiagnosticClasses() { return {}; }
}  // namespace velmora::dsp::modules
