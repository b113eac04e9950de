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

std::span<const ClassRecord> ArithmeticClasses();
std::span<const ClassRecord> ComparisonClasses();
std::span<const ClassRecord> StatisticsClasses();
std::span<const ClassRecord> LevelClasses();
std::span<const ClassRecord> SwitchClasses();

std::span<const ClassRecord> DynamicsClasses();
std::span<const ClassRecord> MeterClasses();
std::span<const ClassRecord> GlidingGainClasses();
std::span<const ClassRecord> EventGainClasses();
std::span<const ClassRecord> TwoInputMixerClasses();
std::span<const ClassRecord> SoftMuteClasses();
// The spectral core of the voice front end.
std::span<const ClassRecord> KalmanClasses();
std::span<const ClassRecord> KalmanMultiClasses();
std::span<const ClassRecord> FftClasses();
std::span<const ClassRecord> LevelTrackerClasses();
std::span<const ClassRecord> GainTableClasses();
std::span<const ClassRecord> BinWeightClasses();
std::span<const ClassRecord> DelayAndOverlapClasses();
// Filter sections: host-written, designed, equalisers and high-order filters.
std::span<const ClassRecord> HostSectionClasses();
std::span<const ClassRecord> DesignedSectionClasses();
std::span<const ClassRecord> EqualiserClasses();
std::span<const ClassRecord> ToneAndBandEqualiserClasses();
std::span<const ClassRecord> HighOrderSectionClasses();
// Delay lines, shared buffers, FIR and multirate, block routing, spectra and measurement.
std::span<const ClassRecord> DelayLineClasses();
std::span<const ClassRecord> BufferPairClasses();
std::span<const ClassRecord> FirClasses();
std::span<const ClassRecord> BlockRoutingClasses();
std::span<const ClassRecord> MeasurementClasses();
std::span<const ClassRecord> ComplexClasses();
// Compounds of the above: the fractional delay and the two-canceller selector.
std::span<const ClassRecord> CompoundClasses();
// Element-wise functions, static curves and tables, spectral smoothing and band splitting,
// overlap-add and the fract32 allpass, soft knees.
std::span<const ClassRecord> ElementwiseClasses();
std::span<const ClassRecord> CurveClasses();
std::span<const ClassRecord> SpectralSmoothClasses();
std::span<const ClassRecord> SoftKneeClasses();
// Oscillators, fades and generators, modulated delays and smoothers, sources and utilities.
std::span<const ClassRecord> FadeOscillatorClasses();
std::span<const ClassRecord> GeneratorClasses();
std::span<const ClassRecord> ModulatedDelayClasses();
std::span<const ClassRecord> SourceClasses();
// Gain laws, adaptive filters and streamed buffers.
std::span<const ClassRecord> GainLawClasses();
std::span<const ClassRecord> AdaptiveClasses();
std::span<const ClassRecord> SpectralNlmsClasses();
std::span<const ClassRecord> StreamBufferClasses();
// Control of other modules, compound wrappers and diagnostics.
std::span<const ClassRecord> ParameterControlClasses();
std::span<const ClassRecord> WrapperCompoundClasses();
std::span<const ClassRecord> DiagnosticClasses();

}  // namespace velmora::dsp::modules
