/*
 * The constructor fills members with small fixed values and stores their addresses and counts in
 * `data`, so the record owns nothing and is valid only while the holder lives. A vector has to be
 * filled before its data() is taken, and one that is resized afterwards leaves a stale pointer in
 * the record. The search and the phone loop are both built whatever the kind; useSearch() or
 * usePhoneLoop() then decides which of them the record shows. The destructor releases just the
 * parts that library builders allocated.
 */
#pragma once
// Small stored task data ("adapt/taskDataTrig11") made in memory for tests: a tiny deep net, an
// IMFCCDD feature configuration, a two-phone names object, and either a three-state search
// (EFT) or a two-phone loop (UDT), with parameter lists, enrollment settings, one background
// object, one noise feature set, two noise waves and a PCA model. The record's arrays point into
// this holder (heapCopy() gives a deep copy that the container frees).

#include <cstring>
#include <string>
#include <vector>

#include "wakeword/adapt/tests/PhoneLoop.h"
#include "wakeword/adapt/library/wwe_adapt.h"
#include "wakeword/core/wwe_cntr.h"
#include "wakeword/frontend/features/wwe_feature_kind_builders.h"
#include "wakeword/frontend/wwe_dnn.h"
#include "wakeword/frontend/wwe_feature_kinds.h"
#include "wakeword/search/testing/search_testing.h"

namespace wwe::adapt::testing {

// Some parts serve several sections of the record: the background values also back the PCA
// vectors, one feature configuration serves the task and the PCA model, and the float net serves
// `nnsv`. A test that edits one of them changes the other places too.
class TaskDataParts {
 public:
  // Selects the stored recogniser type text as well as the search attached; the rest of the record
  // is the same for both.
  enum class Kind { kEft, kUdt };

  explicit TaskDataParts(Kind kind = Kind::kEft) {
    wweAdaptInstall();
    text(data.recogTypeLength, data.recogType, kind == Kind::kEft ? "EFT" : "UDT");
    text(data.taskIdLength, data.taskId, "wake-task");
    text(data.languageLength, data.language, "en-US");
    text(data.versionLength, data.version, "1.0");
    data.objectVersion = 900;
    data.svMethod = 2;

    // 39 features and the bias into five outputs.
    const uint32_t sizes[] = {40, 5}, kinds[] = {3, 4}, bias[] = {1, 0};
    // The float net is kept after the conversion because `nnsv.nets` points at it further down.
    floatNet = dnnCreateF(2, sizes, kinds, bias, 11);
    net = dnnFToC(floatNet);
    model.dnnCount = 1;
    model.dnn = net;
    data.acousticModelCount = 1;
    data.acousticModels = &model;

    config.imfccdd = wwe::features::buildImfccdd(wwe::features::ImfccddParams{});
    config.imfccddCount = 1;
    config.framePeriodMs = 10;
    config.sampleRate = 16000;
    data.featureConfigCount = 1;
    data.featureConfig = &config;

    names = wwsearch::testing::buildNames(wwsearch::testing::phoneInventory({"aa", "bb"}));
    data.namesCount = 1;
    data.names = names;
    data.value34 = 34, data.value35 = 35;
    list = {3, 1, 4};
    data.listCount = 3, data.list = list.data();

    // Built for the phone-loop kind as well, so the destructor can free it without asking which
    // kind was made.
    search = wwsearch::testing::buildSearch(wwsearch::testing::chainSpec(3, 2, false));
    loop.phones = 2;
    // Each phone is a single state that stays with 0.75 and exits with 0.25, which sum to 1.
    for (int p = 0; p < 2; ++p) {
      loop.labels.push_back(static_cast<int16_t>(p));
      loop.stateOutputs.push_back(static_cast<int16_t>(p));
      loop.initialStates.push_back(p), loop.initialProbs.push_back(0.5f);
      loop.finalStates.push_back(p), loop.finalWeights.push_back(1.0f);
      // Taken before the push below, so it is the index of this state's first successor: 0 for
      // phone 0 and 1 for phone 1.
      loop.firstSuccessor.push_back(static_cast<int32_t>(loop.successors.size()));
      loop.successors.push_back(p), loop.successorProbs.push_back(0.75f);
      loop.exitSources.push_back(p), loop.exitSlots.push_back(p), loop.exitProbs.push_back(0.25f);
      // With set 0, unrolledFst() leaves the entry probability out of the weight; it multiplies it
      // in for set 1.
      loop.exitSets.push_back(0);
      // Entry slots are crossed so that the phones alternate: phone 0 exits through slot 0, and
      // the entry with slot 0 is that of phone 1 (1 - 1 = 0).
      loop.entryTargets.push_back(p), loop.entrySlots.push_back(1 - p), loop.entryProbs.push_back(0.5f);
    }
    // Has to follow the pushes, as it copies the vectors' addresses and sizes into `loop.c`, which
    // usePhoneLoop() hands to the record.
    loop.model();
    if (kind == Kind::kEft) useSearch();
    else usePhoneLoop();

    searchParams = {-64, -32, 6400, 40};
    data.searchParamCount = 4, data.searchParams = searchParams.data();
    // Five entries are the fewest that checkRecogniser() in adapt_best_pronun.cpp accepts.
    phoneParams = {512, 0, 32, 9, 11};
    data.phoneParamCount = 5, data.phoneParams = phoneParams.data();
    // Each value is ten times its index, so a value read back shows where it came from: 180 is
    // entry 18.
    for (int k = 0; k < 23; ++k) enrollParams.push_back(k * 10);
    data.enrollParamCount = 23, data.enrollParams = enrollParams.data();

    adaptParams.learnRateWithin = 2048, adaptParams.iterationsAcross = 3, adaptParams.paramAOffset = -3;
    data.adaptParamCount = 1, data.adaptParams = &adaptParams;
    nnsv.learnRate = 250, nnsv.svDiff = 512;
    nnsv.netCount = 1, nnsv.nets = floatNet;
    data.nnsvCount = 1, data.nnsv = &nnsv;

    backgroundValues = {1, 2, 3, 4, 5, 6};
    backgroundVectors[0] = AdaptBackgroundVec{3, backgroundValues.data()};
    // The second vector starts at the fourth value of the same array, so it reads 4, 5, 6.
    backgroundVectors[1] = AdaptBackgroundVec{3, backgroundValues.data() + 3};
    background.skipDiphones = 1;
    background.vectorCount = 2, background.vectors = backgroundVectors;
    data.backgroundCount = 1, data.background = &background;

    numerators = {1, 2}, denominators = {7, 8};
    // One count covers both arrays, so they must keep equal lengths.
    data.thresholdCount = 2, data.numerators = numerators.data(), data.denominators = denominators.data();
    data.phraseQuality = 2048;
    text(data.vowelsLength, data.vowels, "aa");
    text(data.repetitionPhonesLength, data.repetitionPhones, "aa bb");
    text(data.pausesLength, data.pauses, ".pau");
    text(data.text4Length, data.text4, "");

    featValues = {10, 11, 12, 20, 21, 22};
    featEnergy = {100, 200}, featPhones = {0, 1}, featStates = {5, 6};
    // Two frames of three values, 6 in all: frame 0 is 10, 11, 12 and frame 1 is 20, 21, 22. The
    // energies, phones and states have one entry a frame.
    noiseFeat = AdaptTriggerFeat{2, 3, 6, {2, 3}, featValues.data(), nullptr, 2, featEnergy.data(), 2,
                                 featPhones.data(), featStates.data()};
    noiseFeatValues = {7};
    text(data.noiseFeatTextLength, data.noiseFeatText, "car");
    data.noiseFeatCount = 1, data.noiseFeatValues = noiseFeatValues.data(), data.noiseFeats = &noiseFeat;

    // Wave 0: three levels but one reverberation; wave 1: two levels, no reverberation list.
    for (int k = 0; k < 100; ++k) samples.push_back(static_cast<int16_t>((k * 37) % 200 - 100));
    impulseValues = {4096, 1024, 256};
    impulse = ArrayS2D{{1, 3}, 3, impulseValues.data(), nullptr};
    reverb = AdaptReverbSpec{1, 0, 100, 900, &impulse};
    levels[0] = {-10240, -5120, 0};
    levels[1] = {-2048, 2048};
    attributes = {16000.0f, 2.5f};
    // Both waves read the same samples, wave 0 all 100 of them and wave 1 the first 50; likewise
    // wave 1 takes only the first of the two attributes.
    waves[0] = AdaptNoiseWave{3, levels[0].data(), 1, &reverb, 100, samples.data(), 2, attributes.data()};
    waves[1] = AdaptNoiseWave{2, levels[1].data(), 0, nullptr, 50, samples.data(), 1, attributes.data()};
    noiseWaveValues = {1, 2};
    text(data.noiseWaveTextLength, data.noiseWaveText, "road wind");
    data.noiseWaveCount = 2, data.noiseWaveValues = noiseWaveValues.data(), data.noiseWaves = waves;

    operatingPoint = AdaptOperatingPoint{1, 2, 3, 4};
    data.operatingPointCount = 1, data.operatingPoints = &operatingPoint;

    pcaParams.dimension = 12, pcaParams.learnRate = 100;
    pcaVectors[0] = AdaptPcaFeatVec{3, backgroundValues.data()};
    // Shorter than the first vector: two values, 4 and 5.
    pcaVectors[1] = AdaptPcaFeatVec{2, backgroundValues.data() + 3};
    pca.value0 = 1, pca.value1 = 99;
    pca.paramCount = 1, pca.params = &pcaParams;
    pca.meanCount = 2, pca.means = pcaVectors;
    pca.featureConfigCount = 1, pca.featureConfigs = &config;
    pca.valueCount = 2, pca.values = backgroundValues.data();
    data.pcaCount = 1, data.pca = &pca;
  }

  ~TaskDataParts() {
    dnnFreeF(floatNet);
    dnnFreeC(net);
    imfccddFreeC(config.imfccdd);
    namesFree(names);
    searchFree(search);
  }
  // A copy would point into the members of its source, and both destructors would free the same
  // nets, names and search.
  TaskDataParts(const TaskDataParts&) = delete;
  TaskDataParts& operator=(const TaskDataParts&) = delete;

  // Only adds the search: a phone loop attached earlier stays, so calling both functions gives a
  // record with both. The recogniser type text does not change either.
  void useSearch() {
    data.searchCount = 1, data.searches = search;
    // The one stored id equals the default id set below, so the default finds this search.
    searchIds = {7};
    data.searchIds = searchIds.data(), data.defaultSearchId = 7;
  }
  void usePhoneLoop() { data.phoneRecCount = 1, data.phoneRec = &loop.c; }

  // Sets a stored text (length with its NUL) held by this object.
  void text(uint32_t& length, char*& field, const std::string& value) {
    // When `texts` grows, its inner vectors are moved and their buffers stay where they are, so
    // fields set earlier remain valid. Strings could break this, since short ones may keep their
    // characters inside the object that moves.
    texts.emplace_back(value.begin(), value.end());
    texts.back().push_back(0);
    // Counts the NUL: "EFT" gives 4 and an empty text gives 1.
    length = static_cast<uint32_t>(texts.back().size());
    field = texts.back().data();
  }

  // A deep copy on the engine heap, freed by taskDataTrigFree.
  AdaptTaskDataTrig* heapCopy() const {
    const Cntr_Def* def = nullptr;
    // A definition that is not found gives a null result, which the caller has to check for.
    if (Cntr_DefFind(nullptr, "adapt/taskDataTrig11", &def) != 0) return nullptr;
    return static_cast<AdaptTaskDataTrig*>(Cntr_Clone(nullptr, def, &data));
  }

  AdaptTaskDataTrig data{};
  // Points at the `data` member itself, so later edits to the record show through it.
  AdaptTaskData pair{ADAPT_TASK_TRIG, &data};

  std::vector<std::vector<char>> texts;
  DnnFC* floatNet = nullptr;
  DnnCC* net = nullptr;
  AdaptAcousticModel model{};
  AdaptFeatureObC config{};
  Names* names = nullptr;
  SearchModel* search = nullptr;
  PhoneLoop loop;
  std::vector<uint16_t> searchIds;
  std::vector<uint32_t> list, phoneParams;
  std::vector<int32_t> searchParams, enrollParams, numerators, denominators, noiseFeatValues, noiseWaveValues;
  AdaptParamsTrig adaptParams{};
  AdaptParamsNnsv nnsv{};
  std::vector<int16_t> backgroundValues;
  AdaptBackgroundVec backgroundVectors[2]{};
  AdaptBackgroundData background{};
  std::vector<int16_t> featValues, featEnergy, featPhones, featStates;
  AdaptTriggerFeat noiseFeat{};
  std::vector<int16_t> samples, impulseValues;
  ArrayS2D impulse{};
  AdaptReverbSpec reverb{};
  std::vector<int32_t> levels[2];
  std::vector<float> attributes;
  AdaptNoiseWave waves[2]{};
  AdaptOperatingPoint operatingPoint{};
  AdaptPcaParams pcaParams{};
  AdaptPcaFeatVec pcaVectors[2]{};
  AdaptPca pca{};
};

}  // namespace wwe::adapt::testing
