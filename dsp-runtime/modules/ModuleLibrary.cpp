/*
 * Gathers the class records of the module families into one table ordered by class id and puts it
 * in the runtime state. The built-in table is built once, on first use, and shared; a table with
 * extra classes is built anew for each request and kept until the process ends. Both hold pointers
 * to records owned elsewhere, so installing a table copies no record.
 */
#include "dsp-runtime/modules/ModuleLibrary.h"

#include <algorithm>
#include <memory>
#include <vector>

#include "dsp-runtime/RuntimeInstance.h"
#include "dsp-runtime/modules/ModuleFamilies.h"

namespace velmora::dsp::modules {

namespace module_library_modules {
namespace {

// Takes the address of each record in its family's own storage, so the pointers outlive the spans
// looped over here. A null extra gives the built-in classes alone.
std::vector<const ClassRecord*> sortedRecords(const ClassTable* extra) {
  std::vector<const ClassRecord*> records;
  for (auto family : {ConversionClasses(), GainClasses(), MixerClasses(), RoutingClasses(), BlockShapeClasses()}) {
    for (const ClassRecord& record : family) records.push_back(&record);
  }
  for (auto family : {ArithmeticClasses(), ComparisonClasses(), StatisticsClasses(), LevelClasses(), SwitchClasses()}) {
    for (const ClassRecord& record : family) records.push_back(&record);
  }
  for (auto family : {DynamicsClasses(), MeterClasses(), GlidingGainClasses(), EventGainClasses(),
                      TwoInputMixerClasses(), SoftMuteClasses()}) {
    for (const ClassRecord& record : family) records.push_back(&record);
  }
  for (auto family : {KalmanClasses(), KalmanMultiClasses(), FftClasses(), LevelTrackerClasses(), GainTableClasses(),
                      BinWeightClasses(), DelayAndOverlapClasses()}) {
    for (const ClassRecord& record : family) records.push_back(&record);
  }
  for (auto family : {HostSectionClasses(), DesignedSectionClasses(), EqualiserClasses(), ToneAndBandEqualiserClasses(),
                      HighOrderSectionClasses()}) {
    for (const ClassRecord& record : family) records.push_back(&record);
  }
  for (auto family : {DelayLineClasses(), BufferPairClasses(), FirClasses(), BlockRoutingClasses(), MeasurementClasses(),
                      ComplexClasses(), CompoundClasses()}) {
    for (const ClassRecord& record : family) records.push_back(&record);
  }
  for (auto family : {ElementwiseClasses(), CurveClasses(), SpectralSmoothClasses(), SoftKneeClasses(),
                      FadeOscillatorClasses(), GeneratorClasses(), ModulatedDelayClasses(), SourceClasses()}) {
    for (const ClassRecord& record : family) records.push_back(&record);
  }
  // Gain laws, adaptive filters and streamed buffers.
  for (auto family : {GainLawClasses(), AdaptiveClasses(), SpectralNlmsClasses(), StreamBufferClasses(),
                      ParameterControlClasses(), WrapperCompoundClasses(), DiagnosticClasses()}) {
    for (const ClassRecord& record : family) records.push_back(&record);
  }
  if (extra) records.insert(records.end(), extra->records, extra->records + extra->count);
  // Sorting after the append merges extra classes by id, whatever family they came from:
  // 0xBEEF0CBB and 0xBEEF0CBA come out as 0CBA, 0CBB. Duplicate ids are all kept, in unspecified
  // relative order.
  std::sort(records.begin(), records.end(),
            [](const ClassRecord* a, const ClassRecord* b) { return a->classId < b->classId; });
  return records;
}

}  // namespace
}  // namespace module_library_modules

const ClassTable& ModuleClassTable() {
  using namespace module_library_modules;
  static const std::vector<const ClassRecord*> records = sortedRecords(nullptr);
  // Points into the vector above, which must therefore be initialised first and never change size.
  static const ClassTable table{records.data(), uint32_t(records.size())};
  return table;
}

void InstallModuleClassTable() { dspState().classTable = ModuleClassTable(); }

// A count of 0 means no table has been installed yet; one already chosen stays in place.
void InstallModuleClassTableUnlessChosen() {
  if (dspState().classTable.count == 0) InstallModuleClassTable();
}

void InstallModuleClassTable(const ClassTable& extra) {
  using namespace module_library_modules;
  // Kept for the life of the process: instances hold the table by pointer.
  static std::vector<std::unique_ptr<std::vector<const ClassRecord*>>> kept;
  // Only the pointers in extra are copied, so its records must outlive the table while its pointer
  // array need not. Earlier extras are not carried over.
  kept.push_back(std::make_unique<std::vector<const ClassRecord*>>(sortedRecords(&extra)));
  dspState().classTable = ClassTable{kept.back()->data(), uint32_t(kept.back()->size())};
}

}  // namespace velmora::dsp::modules
