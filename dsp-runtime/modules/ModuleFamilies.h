#pragma once
// The class records of each family of the module library, gathered into the class table by
// ModuleLibrary.cpp.

#include <span>

#include "dsp-runtime/DspTypes.h"

namespace velmora::dsp::modules {

std::span<const ClassRecord> ConversionClasses();
std::span<const ClassRecord> GainClasses();
std::span<const ClassRecord> MixerClasses();
std::span<const ClassRecord> RoutingClasses();
std::span<const ClassRecord> BlockShapeClasses();

}  // namespace velmora::dsp::modules
