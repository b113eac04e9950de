// Adding a trigger enrollment: the recording brought to the task's rate, trimmed, end-pointed,
// its phrase located, chopped to a margin around it and turned into labelled feature sets,
// the clean one and one per noisy or reverberant copy.

#include <algorithm>
#include <cinttypes>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "wakeword/adapt/trig/enroll_internal.h"
#include "wakeword/adapt/library/wwe_adapt_audio.h"
#include "wakeword/adapt/trig/wwe_adapt_checks.h"
#include "wakeword/adapt/library/wwe_adapt_clock.h"
#include "wakeword/adapt/trig/wwe_adapt_enroll.h"
#include "wakeword/adapt/recog/wwe_adapt_features.h"
#include "wakeword/adapt/recog/wwe_adapt_recognise.h"
#include "wakeword/adapt/trig/wwe_adapt_state_seglist.h"
#include "wakeword/core/wwe_cntr.h"
#include "wakeword/core/wwe_runtime.h"
#include "wakeword/frontend/wwe_sdet.h"
#include "wakeword/search/enroll/wwe_enroll.h"
#include "wakeword/search/pronun/wwe_pronun.h"
#include "wakeword/search/wwe_search.h"

namespace {

using wwe_adapt_enroll::CopySource;
using wwe_adapt_enroll::NoisyCopy;
using wwe_adapt_enroll::enrollDefinition;
using wwe_adapt_enroll::enrollFreeFeatureSets;
using wwe_adapt_enroll::enrollFreeStats;

// Levels are held in tenths of a bit below a decibel, as dB times 1024, so 80 * 1024 = 81920. At
// or above this value a reverberation pass draws no noise segments and hands on the source
// samples, changed only by the later re-levelling.
constexpr int32_t kNoReverbLevelQ10 = 81920;  // 80 dB: a reverberation pass adds no noise
constexpr double kDefaultLowDb = 35.0, kDefaultHighDb = 75.0;
// Tasks from this version on get the lead trim, clip the phrase to the energy frames, run the
// copies in reverberation mode even without impulse responses, and measure the copies' word span
// from the energy frames rather than from the aligned phrase.
constexpr uint16_t kNewerBehaviours = 900;     // task object versions from here on

bool traces(const AdaptObject* adapt) { return adapt != nullptr && adapt->verbosity > 2; }

// Records the message on the adapt object and returns the given code unchanged, so a caller can
// report and leave in one return statement.
int fail(AdaptObject* adapt, const char* text, int code) {
  adaptError(adapt, text);
  return code;
}

// Sole owner of a block from memAlloc, released when the scope ends, so early returns need no
// cleanup of their own. Copying is deleted because two owners would free the same block twice.
// release() gives the pointer up and leaves the destructor nothing to free.
template <typename T>
struct Owned {
  T* p = nullptr;
  Owned() = default;
  explicit Owned(T* value) : p(value) {}
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
  ~Owned() { memFree(p); }
  T* release() {
    T* v = p;
    p = nullptr;
    return v;
  }
};

struct OwnedSeglist {
  Seglist* p = nullptr;
  OwnedSeglist() = default;
  OwnedSeglist(const OwnedSeglist&) = delete;
  OwnedSeglist& operator=(const OwnedSeglist&) = delete;
  ~OwnedSeglist() { seglistFree(p); }
  // The held list is freed before the new one is taken over, so the argument must not be the list
  // already held.
  void reset(Seglist* value) {
    seglistFree(p);
    p = value;
  }
  Seglist* release() {
    Seglist* v = p;
    p = nullptr;
    return v;
  }
};

// Feature frames of a recording (one block: row pointers, then the values).
struct Frames {
  int16_t** rows = nullptr;
  int16_t* energy = nullptr;
  int count = 0, dimension = 0;
  Frames() = default;
  Frames(const Frames&) = delete;
  Frames& operator=(const Frames&) = delete;
  // Two frees are enough: the values lie in the same block as the row pointers, and only the
  // energies have a block of their own.
  ~Frames() {
    memFree(rows);
    memFree(energy);
  }
};

// Fills the output with pointers that its destructor will free. It overwrites what is there
// without freeing it, so it needs a fresh Frames object for each call.
int computeFrames(AdaptObject* adapt, AdaptFeatureOb* features, const int16_t* samples, uint32_t count, Frames* out) {
  return adaptSpeech_getFeats(adapt, features, 0, samples, static_cast<int>(count), &out->rows, &out->count,
                              &out->dimension, &out->energy, 1);
}

char* copyText(const std::string& text, uint16_t* length) {
  auto* copy = static_cast<char*>(memAlloc(text.size() + 1));
  // The copied size and the stored length both include the terminating zero, so "abc" is stored
  // with length 4. The length field has 16 bits and is capped at 65535, while the text itself is
  // copied whole.
  std::memcpy(copy, text.c_str(), text.size() + 1);
  *length = static_cast<uint16_t>(std::min<size_t>(text.size() + 1, 65535));
  return copy;
}

int32_t checksumOf(const std::vector<int16_t>& x) {
  uint32_t sum = 0;  // wraps like the stored int32
  // Each magnitude is weighted by its position counted from one, so moving samples changes the sum
  // but flipping a sign does not. For 3, -2, 1 this gives 1*3 + 2*2 + 3*1 = 10. The unsigned
  // arithmetic makes the wrap on long recordings well defined.
  for (size_t i = 0; i < x.size(); ++i) sum += static_cast<uint32_t>(i + 1) * static_cast<uint32_t>(std::abs(x[i]));
  return static_cast<int32_t>(sum);
}

// Drops the samples before the first one (in the first half) outside +-limit, when the
// recording starts inside that band.
void leadTrim(std::vector<int16_t>* x, int32_t limit) {
  // With a limit of 10 and the eight samples 2, 5, 40, 7, 1, 0, 3, 2 the search covers the first
  // four, stops at 40 and drops the two before it, so 40 becomes the first sample. If nothing in
  // the first half exceeds the limit the recording stays as it is.
  if (x->empty() || std::abs((*x)[0]) > limit) return;
  const size_t half = x->size() / 2;
  for (size_t i = 0; i < half; ++i) {
    if (std::abs((*x)[i]) > limit) {
      x->erase(x->begin(), x->begin() + static_cast<std::ptrdiff_t>(i));
      return;
    }
  }
}

// Begin and end samples from the energy end-pointer on a copy it may change and restore.
int energyEndpoints(const int16_t* samples, uint32_t count, int32_t rate, const AdaptEnrollParams& p, int32_t* begin,
                    int32_t* end) {
  std::vector<int16_t> copy(samples, samples + count);
  // The wave refers to the rate through a pointer, so this local has to live until the end-pointer
  // returns.
  float rateValue = static_cast<float>(rate);
  CntrWave wave{count, copy.data(), 1, &rateValue};
  // The results are sample positions, not frames; addTriggerEnrollment() converts them. Callers
  // pass the filtered audio when there is some, so the SNR and pop limits then apply to that
  // signal.
  return findSpeechEndpoints(&wave, begin, end, static_cast<float>(p.minDurationMs), 0.95f,
                             static_cast<float>(p.minSnrDb), static_cast<float>(p.popDb));
}

// The speech detector over the per-frame values of the whole recording cuts it to the speech
// with the detector's backoff before and trailing silence after.
int speechDetectorTrim(AdaptObject* adapt, AdaptFeatureOb* features, const AdaptEnrollParams& p, float periodMs,
                       uint32_t frameSamples, std::vector<int16_t>* x) {
  Frames frames;
  if (int rc = computeFrames(adapt, features, x->data(), static_cast<uint32_t>(x->size()), &frames); rc != 0) return rc;
  int error = 0;
  // The detector takes 16-bit times. Clamping turns a negative setting into 0 and an oversized one
  // into 65535, where a bare cast would wrap to an unrelated time.
  auto ms = [](int32_t v) { return static_cast<uint16_t>(std::clamp<int32_t>(v, 0, 65535)); };
  SpeechDetector* sdet = sdetCreate(5000, ms(p.sdetTrailingMs), ms(p.sdetBackoffMs), 10000, periodMs, 0.4f, 0.2f,
                                    ms(p.sdetTHiMs), ms(p.sdetMinDurationMs), 1, ms(p.sdetShortTermMs), 3000, &error);
  if (sdet == nullptr) return fail(adapt, "addTriggerEnrollment(): error creating sdet", ADAPT_ERROR_INTERNAL);
  sdetProcess(sdet, frames.energy, frames.count);
  // Both positions are frame numbers, read out before the detector is freed. They are turned into
  // samples only after the backoff and trailing frames have been added.
  uint32_t begin = sdetBegin(sdet), end = sdetEnd(sdet);
  sdetFree(sdet);
  if (traces(adapt)) {
    std::printf("SDET: speech starts at %.2f ms\n", begin * periodMs);
    std::printf("SDET: speech ends at %.2f ms\n", end * periodMs);
  }
  // Zero for both positions is taken as no speech at all. An end before the begin, handled next,
  // means that a start was found without an end, and the speech is then taken to run to the last
  // whole frame.
  if (begin == 0 && end == 0) return fail(adapt, "Speech detection failed; no speech detected", ADAPT_ERROR_NO_SPEECH);
  if (end < begin) {
    end = static_cast<uint32_t>(x->size() / frameSamples);
    if (traces(adapt)) std::printf("Speech detection end-point failed; using end of recording\n");
  }
  // Times are rounded to the nearest frame: with 10 ms frames a backoff of 500 ms is 50 frames.
  // Speech starting at frame 80 is then cut from frame 30, which is sample 4800 at 160 samples a
  // frame. A start within the backoff cuts from sample 0.
  const auto backoff = static_cast<uint32_t>(ms(p.sdetBackoffMs) / periodMs + 0.5f);
  const auto trailing = static_cast<uint32_t>(ms(p.sdetTrailingMs) / periodMs + 0.5f);
  const size_t from = begin > backoff ? static_cast<size_t>(begin - backoff) * frameSamples : 0;
  const size_t to = std::min(static_cast<size_t>(end + trailing) * frameSamples, x->size());
  if (traces(adapt)) {
    std::printf("SDET: waveform with backoff from: %zu, %.2f ms\n", from, from * periodMs / frameSamples);
    std::printf("SDET: waveform with trailing sil to: %zu, %.2f ms\n", to, to * periodMs / frameSamples);
  }
  if (from >= to) return fail(adapt, "Speech detection failed; no speech detected", ADAPT_ERROR_NO_SPEECH);
  // The tail goes first, because erasing the front would shift the samples and make the end
  // position wrong.
  x->erase(x->begin() + static_cast<std::ptrdiff_t>(to), x->end());
  x->erase(x->begin(), x->begin() + static_cast<std::ptrdiff_t>(from));
  return 0;
}

// Where the phrase lies and what labels its frames.
struct Phrase {
  // Frame numbers counted from the start of the trimmed recording, with the end exclusive. They
  // become relative to the kept part only when addTriggerEnrollment() stores them in the
  // statistics.
  int32_t begin = 0, end = 0;
  int32_t totalScore = 0, durScore = 0;
  std::string pronunciation;
  bool hasPronunciation = false;
  OwnedSeglist phones, states, converted;  // converted: the states' search states
};

// Tries the sources of a phrase in a fixed order: a transcription, then context, then the
// developer marker, then phoneme recognition. The first that applies decides. Sources that give no
// position set the located flag to false, and the caller then uses the energy frames as the
// phrase. An empty transcription counts as none.
int locateUdt(AdaptObject* adapt, AdaptTask* task, AdaptRecog* recog, const AdaptTriggerEnrollInput* input,
              const AdaptEnrollParams& p, bool inContext, const std::vector<int16_t>& x, const int16_t* filtered,
              int32_t frameCount, float periodMs, Phrase* phrase, bool* located) {
  *located = true;
  if (recog->acousticModelCount == 0 || recog->acousticModels == nullptr) {
    return fail(adapt, "acoustic model is NULL!", ADAPT_ERROR_ARGUMENT);
  }
  if (input->transcriptionLength > 0 && input->transcription != nullptr && input->transcription[0] != '\0') {
    char* text = nullptr;
    if (int rc = transcribeEnrollment(adapt, task, input, &text); rc != 0) return rc;
    // transcribeEnrollment() hands over the text, so it is owned here and freed once the string
    // below has its own copy.
    Owned<char> owned(text);
    phrase->pronunciation = text;
    phrase->hasPronunciation = true;
    *located = false;
    return 0;
  }
  if (inContext) {
    *located = false;
    return 0;
  }
  // The developer marker stands in for phoneme recognition.
  char* pronun = nullptr;
  OwnedSeglist markerStates;
  const int marker = adaptParseEnrollMarker(adapt, input->reserved, recog->names, periodMs, &markerStates.p, &pronun);
  Owned<char> markerPronun(pronun);
  // The parser reports an error as a negative number; the sign is turned so that the caller gets
  // the ordinary positive code.
  if (marker < 0) return -marker;
  if (marker == ADAPT_MARKER_STATES) {
    phrase->pronunciation = markerPronun.p;
    phrase->hasPronunciation = true;
    // The marker's states serve both as the alignment and as its search states. A copy is needed
    // because each owner frees its own list and clipAlignment() writes to both. It must be made
    // before the next line gives the original away.
    phrase->converted.reset(seglistCopy(markerStates.p));
    phrase->states.reset(markerStates.release());
    *located = false;  // the energy frames stand for the phrase
    return 0;
  }
  if (marker == ADAPT_MARKER_ENERGY) {
    *located = false;
    return 0;
  }
  if (recog->phoneParamCount == 0 || recog->phoneParams == nullptr) {
    return fail(adapt, "can't recognize phonemes in audio.", ADAPT_ERROR_NO_PHONEMES);
  }
  PhnRecOptions options{{static_cast<float>(p.minDurationMs), 0.95f, static_cast<float>(p.minSnrDb),
                         static_cast<float>(p.popDb)},
                        p.dbaMode != 0};
  int32_t begin = 0, end = 0, score = 0, score2 = 0;
  char* text = nullptr;
  ResultSeglist* phones = nullptr;
  // Only mode 1 passes the filtered samples to the recogniser. The default mode 2 passes the plain
  // ones, although the option flag set above is true for both.
  const int16_t* audio = p.dbaMode == 1 && filtered != nullptr ? filtered : x.data();
  const int rc = doPhnRec(adapt, recog, static_cast<int32_t>(x.size()), audio,
                          reinterpret_cast<const int32_t*>(recog->phoneParams), &options, &begin, &end, &text, &phones,
                          &score, &score2);
  Owned<char> owned(text);
  // Judged before the phone list is freed. The list itself is not kept, only its presence counts,
  // so a phrase found this way carries a pronunciation and positions but no segment lists.
  const bool empty = phones == nullptr || text == nullptr || text[0] == '\0';
  resultSeglistFree(phones);
  if (rc != 0 || empty) return fail(adapt, "can't recognize phonemes in audio.", ADAPT_ERROR_NO_PHONEMES);
  // The positions later select rows of the feature matrix, so an end past the last frame is pulled
  // back and costs only a warning, not the enrollment.
  if (end > frameCount) {
    if (adapt->verbosity > 1) std::printf("Warning: phoneme recognition beyond number of frames\n");
    end = frameCount;
  }
  phrase->begin = begin;
  phrase->end = end;
  phrase->totalScore = score;
  phrase->durScore = score2;
  phrase->pronunciation = text;
  phrase->hasPronunciation = true;
  return 0;
}

// Grammar-mapped spotting over an aligner copy of the search: 0 with the lists, or non-zero.
int grammarSpot(AdaptObject* adapt, AdaptRecog* recog, const AdaptEnrollParams& p, const Frames& frames,
                Phrase* phrase, Seglist** words) {
  const SearchModel* model = recog->searchModel;
  // The prior is the smallest entry score of the model. Without any scores it stays at the largest
  // 32-bit value, and a model list without entries likewise falls back to 0x7fff for the garbage
  // score.
  int32_t prior = 2147483647;
  for (uint16_t k = 0; k < model->entryScoreCount && model->entryScores != nullptr; ++k) {
    prior = std::min<int32_t>(prior, model->entryScores[k]);
  }
  const int32_t garbage = model->modelCount > 0 && model->models != nullptr ? model->models[0].garbageScore : 0x7fff;
  if (traces(adapt)) std::printf("spotting search: prior=%d, garbScaled=%d\n", prior, garbage);
  // The conversion to an aligner is applied to a clone, because the recogniser's own model is
  // still needed afterwards, by createStateSeglist() and by later enrollments. From here on each
  // exit has to free the clone.
  SearchModel* copy = searchClone(model);
  if (copy == nullptr) return fail(adapt, "Error creating cloned search", ADAPT_ERROR_INTERNAL);
  if (spotter2aligner(copy, recog->names, "*sil", "*any", "*nota", 1, nullptr) != 0) {
    searchFree(copy);
    return fail(adapt, "error in spotter2aligner", ADAPT_ERROR_INTERNAL);
  }
  if (recog->searchParamCount < 2 || recog->searchParams == nullptr) {
    searchFree(copy);
    return fail(adapt, "Error in init fast search", ADAPT_ERROR_INTERNAL);
  }
  const Names* list[] = {recog->names};
  // The two stored parameters are logarithms scaled by 32, so a stored 64 becomes exp(2), about
  // 7.39, and a stored 0 becomes 1.
  FastSearch* fs = initFastSearch(copy, list, 7, 0, 1.0f, 1000.0f, 1000.0f,
                                  static_cast<float>(std::exp(recog->searchParams[0] / 32.0)),
                                  static_cast<float>(std::exp(recog->searchParams[1] / 32.0)), 250, 0);
  if (fs == nullptr) {
    searchFree(copy);
    return fail(adapt, "Error in init fast search", ADAPT_ERROR_INTERNAL);
  }
  Seglist *phones = nullptr, *states = nullptr;
  const int rc = doPhrasespotGrammar(adapt, fs, recog->names, prior, garbage, p.grammarAlignment, 1,
                                     recog->acousticModels, recog->names, frames.rows, frames.count, frames.dimension,
                                     &phrase->begin, &phrase->end, words, &phones, &states, &phrase->totalScore,
                                     &phrase->durScore);
  // The search was built over the clone, so it is freed before the clone.
  fastSearchFree(fs);
  searchFree(copy);
  // The lists go to the phrase before the result code is looked at, so whatever a failed search
  // left behind is still freed.
  phrase->phones.reset(phones);
  phrase->states.reset(states);
  return rc;
}

// Finds the phrase with the recogniser's own search. If grammar alignment is asked for it is tried
// first, and its failure is only recorded as a message before the ordinary spotting runs. Success
// requires at least one word and a state list, from which the search states are then made.
int locateEft(AdaptObject* adapt, AdaptRecog* recog, const AdaptEnrollParams& p, const Frames& frames, Phrase* phrase) {
  if (recog->acousticModelCount == 0 || recog->acousticModels == nullptr) {
    return fail(adapt, "acoustic model is NULL!", ADAPT_ERROR_ARGUMENT);
  }
  if (recog->searchModel == nullptr || recog->search == nullptr || recog->names == nullptr) {
    return fail(adapt, "enrollment failed; probably audio length too short", ADAPT_ERROR_NO_PHRASE);
  }
  OwnedSeglist words;
  int rc = -1;
  if (p.grammarAlignment != 0) {
    rc = grammarSpot(adapt, recog, p, frames, phrase, &words.p);
    if (rc != 0) {
      adaptError(adapt, "trying spotting search...");
      // The spotting below writes straight into this pointer, so a word list left by the failed
      // grammar search has to be freed first or it would be lost.
      words.reset(nullptr);
    }
  }
  if (rc != 0) {
    // Plain locals receive the new lists so that reset() can free those of a failed grammar
    // attempt; writing into the phrase directly would leak them.
    Seglist *phones = nullptr, *states = nullptr;
    rc = doPhrasespot(adapt, static_cast<FastSearch*>(recog->search), recog->names, 1, recog->acousticModels,
                      recog->names, frames.rows, nullptr, frames.count, frames.dimension, &phrase->begin, &phrase->end,
                      -1024.0f, &words.p, &phones, &states, &phrase->totalScore, &phrase->durScore);
    phrase->phones.reset(phones);
    phrase->states.reset(states);
    if (rc != 0) return rc;
  }
  if (words.p == nullptr || words.p->count == 0 || phrase->states.p == nullptr) {
    return fail(adapt, "enrollment failed; probably audio length too short", ADAPT_ERROR_NO_PHRASE);
  }
  Seglist* converted = nullptr;
  if ((rc = createStateSeglist(adapt, recog->searchModel, phrase->states.p, &converted)) != 0) return rc;
  phrase->converted.reset(converted);
  return 0;
}

// Pushes the segments of both lists so that the first begins at `first` (when it begins
// earlier) and, when little is cut off, the last ends at `last`; every segment keeps a frame.
int clipAlignment(AdaptObject* adapt, Seglist* a, Seglist* b, int32_t first, int32_t last) {
  // No alignment means nothing to clip, which is the normal case when the phrase came from a
  // transcription, from energy or from phoneme recognition.
  if (a == nullptr || a->count == 0) return 0;
  if (b != nullptr && b->count != a->count) return fail(adapt, "mod->N != state->N\n", ADAPT_ERROR_INTERNAL);
  const int32_t n = a->count;
  // Boundaries are worked out in signed 32-bit copies, because pushing segments back may pass
  // below zero, which the stored 16-bit unsigned fields cannot hold. The zero floor is applied
  // when writing back.
  std::vector<int32_t> begins(a->begins, a->begins + n), ends(a->ends, a->ends + n);
  // Begins are pushed right one frame apart, ends follow, and then each end is cut to the next
  // begin. With first = 7, begins 2, 6, 9 and ends 6, 9, 14 become begins 7, 8, 9 and ends 8, 9,
  // 14.
  if (begins[0] < first) {
    begins[0] = first;
    for (int32_t k = 1; k < n; ++k) begins[k] = std::max(begins[k], begins[k - 1] + 1);
    for (int32_t k = 0; k < n; ++k) ends[k] = std::max(ends[k], begins[k] + 1);
    for (int32_t k = 0; k + 1 < n; ++k) ends[k] = std::min(ends[k], begins[k + 1]);
  }
  const int32_t cut = ends[n - 1] - last, span = ends[n - 1] - begins[0];
  // The end moves only if less than a fifth of the span is lost. Begins 0, 10, 18 and ends 10, 18,
  // 20 with last = 17 lose 3 of 20, below the limit of 4, and become begins 0, 10, 16 and ends 10,
  // 16, 17. With last = 16 the cut is 4 and nothing moves.
  if (cut > 0 && cut < 0.2 * span) {
    ends[n - 1] = last;
    for (int32_t k = n - 2; k >= 0; --k) ends[k] = std::min(ends[k], ends[k + 1] - 1);
    for (int32_t k = n - 1; k >= 0; --k) begins[k] = std::min(begins[k], ends[k] - 1);
    for (int32_t k = 1; k < n; ++k) begins[k] = std::max(begins[k], ends[k - 1]);
  }
  // The second list gets the boundaries worked out from the first, whatever it held before, which
  // is why the counts have to match. It may be absent.
  for (Seglist* list : {a, b}) {
    if (list == nullptr) continue;
    for (int32_t k = 0; k < n; ++k) {
      list->begins[k] = static_cast<uint16_t>(std::max(begins[k], 0));
      list->ends[k] = static_cast<uint16_t>(std::max(ends[k], 0));
    }
  }
  return 0;
}

// Moves a list into a one-element stored segment array.
AdaptSeg* storedList(Seglist* list, uint32_t* count) {
  *count = list != nullptr ? 1 : 0;
  // The list is not copied. Callers pass a released pointer, so the stored field becomes the
  // owner, and a null list gives a null field with count 0.
  return list;
}

int appendFeatureSet(AdaptObject* adapt, AdaptFeatureOb* features, const int16_t* samples, uint32_t count,
                     float periodMs, uint32_t first, uint32_t end, const Phrase& phrase,
                     std::vector<AdaptTriggerFeat>* sets) {
  Frames frames;
  // Features are computed over the whole copy and only then cut to the kept frames. The copy has
  // as many samples as the clean recording, so the same frame numbers and segment lists label it.
  if (int rc = computeFrames(adapt, features, samples, count, &frames); rc != 0) return rc;
  // Checked because the rows up to this end are read next; a shorter matrix would be read past its
  // last row.
  if (static_cast<uint32_t>(frames.count) < end) {
    return fail(adapt, "addTriggerEnrollment(): noisy copy has fewer frames", ADAPT_ERROR_INTERNAL);
  }
  AdaptTriggerFeat set{};
  const int rc = copyFeatsIntoStruct(adapt, periodMs, end - first, static_cast<uint16_t>(frames.dimension), first, end,
                                     frames.rows, frames.energy, phrase.states.p, phrase.converted.p, nullptr, &set);
  if (rc != 0) return rc;
  // This stores the struct with its pointers, not the data behind them, so the vector's owner
  // becomes responsible for freeing the set.
  sets->push_back(set);
  return 0;
}

// The name of noise wave k in the settings' space-separated list, for messages.
std::string noiseWaveName(const AdaptTriggerEnrollSettings* settings, uint32_t k) {
  std::string name = "#" + std::to_string(k);
  if (settings->noiseWaveText == nullptr) return name;
  // The list is bounded by its stored length, so it need not end in a zero. For the text "cafe
  // car", wave 1 gives "#1 (car)" and wave 2, which has no name, gives just "#2". Names are cut at
  // 64 characters.
  const std::string text(settings->noiseWaveText, strnlen(settings->noiseWaveText, settings->noiseWaveTextLength));
  size_t at = 0;
  for (uint32_t i = 0;; ++i) {
    at = text.find_first_not_of(' ', at);
    if (at == std::string::npos) return name;
    const size_t stop = std::min(text.find(' ', at), text.size());
    if (i == k) return name + " (" + text.substr(at, std::min<size_t>(stop - at, 64)) + ")";
    at = stop;
  }
}

// The recording at the task's rate with its checksum stored, lead-trimmed and cut by the
// speech detector as the parameters ask.
int processedRecording(AdaptObject* adapt, const AdaptTask* task, AdaptFeatureOb* features,
                       const AdaptTriggerEnrollInput* input, const AdaptEnrollParams& p, AdaptTriggerEnrollStats* stats,
                       std::vector<int16_t>* x) {
  // Rate and period are stored multiplied by 512: 16000 Hz is held as 8192000 and a 10 ms period
  // as 5120. The rate is an integer division, the period keeps its fraction.
  const int32_t rate = features->sampleRateQ9 / 512;
  const float periodMs = features->framePeriodQ9 / 512.0f;
  const auto frameSamples = static_cast<uint32_t>(features->frameShift);
  if (input->samples == nullptr || input->sampleCount == 0) {
    return fail(adapt, "called addTriggerEnrollment() with NULL pointer(s)", ADAPT_ERROR_ARGUMENT);
  }
  // Only conversion downwards is offered, so a recording below the task's rate is refused before
  // any work is done on it.
  if (input->sampleRate < rate) {
    char text[160];
    std::snprintf(text, sizeof text,
                  "Error: input waveform has sampling frequency %u Hz; task requires %.0f Hz.  Unable to up-sample "
                  "audio.",
                  static_cast<unsigned>(input->sampleRate), static_cast<double>(rate));
    return fail(adapt, text, ADAPT_ERROR_RATE);
  }
  if (input->sampleRate == rate) {
    x->assign(input->samples, input->samples + input->sampleCount);
  } else {
    float inRate = input->sampleRate;
    const CntrWave in{input->sampleCount, input->samples, 1, &inRate};
    CntrWave* out = resampleWave(adapt, &in, rate);
    if (out == nullptr || out->samples == nullptr) {
      if (out != nullptr) memFree(out->values), memFree(out);
      return fail(adapt, "addTriggerEnrollment(): error in sample convert", ADAPT_ERROR_INTERNAL);
    }
    // The result is copied into the vector, then its three blocks are freed: the samples, the
    // values and the struct, which has to go last because the other two are reached through it.
    x->assign(out->samples, out->samples + out->sampleCount);
    memFree(out->samples);
    memFree(out->values);
    memFree(out);
  }
  // Checksum and length are taken after the rate conversion but before the trims, so they describe
  // the whole recording, whereas the frame positions stored later count from the trimmed one.
  stats->checksum = checksumOf(*x);
  stats->length = static_cast<uint32_t>(x->size());
  if (traces(adapt)) std::printf("\tEnrollment checksum = %d\n", stats->checksum);

  // Trims.
  if (task->objectVersion >= kNewerBehaviours && p.leadTrim >= 0) leadTrim(x, p.leadTrim);
  // Bit 0 of this setting cuts the recording here. Bit 1 is independent of it and makes
  // addTriggerEnrollment() clip the alignment to the energy frames.
  if ((p.speechDetect & 1) != 0) {
    if (int code = speechDetectorTrim(adapt, features, p, periodMs, frameSamples, x); code != 0) return code;
  }
  return 0;
}

}  // namespace

namespace wwe_adapt_enroll {

// Walks noise waves, their levels and the passes of each level, builds one copy at a time and
// gives it to the callback. A non-zero result from the callback ends the walk and is returned.
// Each copy has the source's sample count, which lets callers reuse frame positions from the clean
// recording.
int makeNoisyCopies(AdaptObject* adapt, const AdaptTriggerEnrollSettings* settings, const AdaptEnrollParams& params,
                    const CopySource& source, const std::function<int(const NoisyCopy&)>& each) {
  if (settings == nullptr || settings->noiseWaveCount == 0) return 0;
  if (settings->noiseWaveShared == nullptr || settings->noiseLevels == nullptr) {
    return fail(adapt, "noiseWav has invalid shared index", ADAPT_ERROR_NOT_FOUND);
  }
  // Decided once for the whole run. A single level with impulse responses is enough to switch the
  // mode on for each wave and level, and the mode also brings the random generator and the final
  // re-levelling, even for pass 0.
  bool reverbMode = source.svMethod > 1 || source.objectVersion >= kNewerBehaviours;
  for (uint32_t k = 0; k < settings->noiseWaveCount && !reverbMode; ++k) {
    const AdaptNoiseLevel& levels = settings->noiseLevels[k];
    for (uint32_t l = 0; l < levels.levelCount && levels.reverbs != nullptr; ++l) {
      reverbMode = reverbMode || levels.reverbs[l].impulseCount > 0;
    }
  }
  double lowDb = params.levelLowDb, highDb = params.levelHighDb;
  // The defaults apply only when both limits are zero; a single zero is taken as a real limit of 0
  // dB.
  if (params.levelLowDb == 0 && params.levelHighDb == 0) lowDb = kDefaultLowDb, highDb = kDefaultHighDb;
  const AdaptSegment word{source.spanBegin, source.spanEnd};
  // Word frames turned into samples. At 160 samples a frame, frames 35 to 80 are samples 5600 to
  // 12800. The end is held to the recording's length.
  const uint32_t spanSamples[2] = {source.spanBegin * source.frameSamples,
                                   std::min(source.spanEnd * source.frameSamples, source.count)};
  const int32_t estimate = source.objectVersion < kNewerBehaviours ? -1 : static_cast<int32_t>(2 * source.marginSamples);

  for (uint32_t k = 0; k < settings->noiseWaveCount; ++k) {
    // The settings do not hold the noise, only an index into the shared data of the adapt object,
    // so range, type and content are checked before the samples are used.
    const int32_t index = settings->noiseWaveShared[k];
    if (index < 0 || index >= adapt->sharedCount || adapt->shared == nullptr) {
      return fail(adapt, "noiseWav has invalid shared index", ADAPT_ERROR_NOT_FOUND);
    }
    const AdaptSharedData& shared = adapt->shared[index];
    if (shared.type != 4) return fail(adapt, "noiseWav has type mismatch", ADAPT_ERROR_NOT_FOUND);
    const auto* noise = static_cast<const CntrWave*>(shared.data);
    if (noise == nullptr || noise->samples == nullptr || noise->sampleCount == 0) {
      return fail(adapt, "noiseWav has invalid shared index", ADAPT_ERROR_NOT_FOUND);
    }
    // The filtered noise depends on the wave alone, so it is made once here and reused for pass 0
    // at each level.
    Owned<int16_t> shaped(filterdba(noise->samples, noise->sampleCount, source.rate, 1));
    if (shaped.p == nullptr) return fail(adapt, "error in filterdba", ADAPT_ERROR_INTERNAL);
    const AdaptNoiseLevel& levels = settings->noiseLevels[k];
    if (levels.levelCount > 0 && levels.levels == nullptr) {
      return fail(adapt, "noiseWav has no noise levels", ADAPT_ERROR_NOT_FOUND);
    }
    for (uint32_t l = 0; l < levels.levelCount; ++l) {
      const int32_t levelQ10 = levels.levels[l];
      if (traces(adapt)) {
        std::printf("Adding noise with noise wav idx %u, ", k);
        std::printf("noise level idx %u = %.2f\n", l, levelQ10 / 1024.0);
      }
      const AdaptReverbSpec* spec = levels.reverbs != nullptr ? &levels.reverbs[l] : nullptr;
      // Pass 0 adds noise without an impulse response, and each further pass uses one response.
      // Three responses give four passes in reverberation mode; outside that mode there is just
      // pass 0.
      const uint32_t passes = reverbMode ? 1u + (spec != nullptr ? spec->impulseCount : 0u) : 1u;
      for (uint32_t pass = 0; pass < passes; ++pass) {
        NoisyCopy copy;
        copy.wave = k, copy.level = l, copy.pass = pass, copy.levelQ10 = levelQ10, copy.reverbPass = reverbMode;
        copy.lowDb = lowDb, copy.highDb = highDb;
        RanState* generator = nullptr;
        if (reverbMode) {
          uint32_t seeds[3];
          // The seed comes from the recording, the level and the pass, not from a clock, so the
          // same input yields the same copies again. A level of 10 dB in pass 2 adds 10242. Only
          // the first of the three numbers is used.
          if (parkMillerSequence(source.samples, source.count, static_cast<int32_t>(pass) + levelQ10, 3, seeds) != 0) {
            return fail(adapt, "error getting wave hash", ADAPT_ERROR_INTERNAL);
          }
          generator = ranNew(seeds[0]);
          // The first draw is thrown away. Draws are used in a fixed order, first for the noise
          // count and then for the level, so adding or removing one changes the copies that come
          // out.
          ranNext(generator);
        }
        // Frees the generator on each way out of the pass, including the error returns below.
        // Outside reverberation mode the pointer is null.
        struct Generator {
          RanState* g;
          ~Generator() { ranFree(g); }
        } ownedGenerator{generator};
        if (pass == 0) {
          int32_t before = 0, after = 0;
          int16_t* mixed = nullptr;
          const int rc = noisyWav(adapt, source.samples, source.count, noise->samples, noise->sampleCount, shaped.p,
                                  levelQ10, estimate, source.rate, static_cast<float>(source.frameSamples), &word, 0,
                                  &before, &after, &mixed);
          Owned<int16_t> owned(mixed);
          if (rc != 0) return rc;
          if (mixed == nullptr) return fail(adapt, "addTriggerEnrollment(): noisyWav failed", ADAPT_ERROR_INTERNAL);
          copy.samples.assign(mixed, mixed + source.count);
          copy.noiseCount = 1;
        } else {
          // The spec cannot be null here, because a pass beyond the first exists only when the
          // spec gave a count of impulse responses.
          if (spec->impulses == nullptr) return fail(adapt, "noiseWav has no impulse responses", ADAPT_ERROR_INTERNAL);
          const ArrayS2D& impulse = spec->impulses[pass - 1];
          // The matrix needs four equally long rows: row 0 is applied to the speech, rows 1 to 3
          // to the noise segments. The total length is compared too, so that no row is read past
          // its end.
          if (impulse.dims[0] != 4 || impulse.rows == nullptr || impulse.dims[1] == 0 ||
              impulse.length != 4 * impulse.dims[1]) {
            const std::string text = "impulse response " + std::to_string(pass - 1) + " of noise wave " +
                                     noiseWaveName(settings, k) + " has " + std::to_string(impulse.dims[0]) +
                                     " rows; 4 of equal length are needed";
            return fail(adapt, text.c_str(), ADAPT_ERROR_INTERNAL);
          }
          uint32_t m = 0;
          if (levelQ10 < kNoReverbLevelQ10) {
            // Chooses one to three noise segments with up to two separate draws. With limits of
            // 300 and 800, a first draw of 120 gives 1; otherwise a second draw of 850 gives 3 and
            // one of 800 gives 2. That makes about 30, 56 and 14 percent for one, two and three.
            if (ranNext(generator) % 1000 < spec->minMixPerMille) {
              m = 1;
            } else {
              m = ranNext(generator) % 1000 > spec->maxMixPerMille ? 3 : 2;
            }
          }
          copy.noiseCount = m;
          if (m == 0) {
            copy.samples.assign(source.samples, source.samples + source.count);
          } else {
            int16_t** noises = nullptr;
            if (int rc = adaptNoiseSequence(adapt, noise->samples, noise->sampleCount, source.samples, source.count,
                                            levelQ10, static_cast<int32_t>(pass), m, &noises);
                rc != 0 || noises == nullptr) {
              return fail(adapt, "addTriggerEnrollment(): error cutting noise segments", ADAPT_ERROR_INTERNAL);
            }
            const int16_t* noiseImpulses[3] = {impulse.rows[1], impulse.rows[2], impulse.rows[3]};
            const uint32_t lengths[3] = {impulse.dims[1], impulse.dims[1], impulse.dims[1]};
            int16_t* mixed = noiseReverbAugment(source.samples, source.count, source.rate, noises, levelQ10 / 1024.0, m,
                                                1, spanSamples, impulse.rows[0], impulse.dims[1], m, noiseImpulses,
                                                lengths, 0, 1);
            // The segments are freed before the result is tested, so a failed mix does not leave
            // them behind.
            for (uint32_t s = 0; s < m; ++s) memFree(noises[s]);
            memFree(noises);
            Owned<int16_t> owned(mixed);
            if (mixed == nullptr) return fail(adapt, "addTriggerEnrollment(): reverberation failed", ADAPT_ERROR_INTERNAL);
            copy.samples.assign(mixed, mixed + source.count);
          }
        }
        if (reverbMode) {
          // Scales a 30-bit draw to the range between the limits: with 35 and 75 dB, a draw of 2
          // to the power 29 gives 35 + 40 * 0.5 = 55 dB. The whole copy is then set to that level,
          // after mixing, so noise and speech are scaled together.
          copy.levelDb = lowDb + ranNext(generator) * (highDb - lowDb) * std::ldexp(1.0, -30);
          float rateValue = static_cast<float>(source.rate);
          CntrWave wave{source.count, copy.samples.data(), 1, &rateValue};
          waveSetLevel(&wave, 0, source.count, 1, copy.levelDb, 0, 1);
        }
        // The copy lives only for this call; a callback that wants the samples later has to take
        // its own copy of them.
        if (int rc = each(copy); rc != 0) return rc;
      }
    }
  }
  return 0;
}

}  // namespace wwe_adapt_enroll

extern "C" {

void adaptEnrollParams(uint32_t count, const int32_t* values, AdaptEnrollParams* out) {
  // Settings are read by position, and a position beyond the given count takes the default. A
  // count of 5 thus overrides only the margin and the filter mode. A zero that is present counts
  // as a value, not as missing.
  auto at = [&](uint32_t i, int32_t fallback) { return values != nullptr && i < count ? values[i] : fallback; };
  out->marginMs = at(3, 210);
  out->dbaMode = at(4, 2);
  out->minDurationMs = at(5, 500);
  out->minSnrDb = at(6, 18);
  out->popDb = at(7, 10);
  out->speechDetect = at(8, 0);
  out->sdetBackoffMs = at(9, 500);
  out->sdetMinDurationMs = at(10, 500);
  out->sdetTrailingMs = at(11, 1000);
  out->sdetTHiMs = at(12, 60);
  out->sdetShortTermMs = at(13, 60);
  out->contextPostprocess = at(14, 0);
  out->saveAudio = at(17, 0);
  out->useSideStates = at(18, 0);
  out->grammarAlignment = at(19, 0);
  out->levelLowDb = at(20, 0);
  out->levelHighDb = at(21, 0);
  // Negative switches the lead trim off. Zero is a working limit: it drops the leading samples
  // that are exactly zero.
  out->leadTrim = at(22, -1);
}

// Runs the enrollment in order: recording, features, energy end points, phrase, margins, feature
// sets, then statistics. Frame positions refer to the trimmed recording until the statistics are
// stored relative to the kept part. The entry is filled in as the work proceeds, so a failure
// empties it again, apart from its id and value1.
int addTriggerEnrollment(AdaptObject* adapt, int32_t taskType, AdaptTask* task, AdaptRecog* recog,
                         AdaptTriggerEnrollSettings* settings, AdaptTriggerEnrollInput* input,
                         AdaptTriggerEnrollData* entry) {
  (void)taskType;
  if (adapt == nullptr || task == nullptr || recog == nullptr || input == nullptr || entry == nullptr) {
    return fail(adapt, "called addTriggerEnrollment() with NULL pointer(s)", ADAPT_ERROR_ARGUMENT);
  }
  // An entry carries one statistics record, zeroed when it is created. A record that already
  // exists is reused, which is why later steps free its old audio, text and lists before setting
  // new ones.
  if (entry->statsCount == 0 || entry->stats == nullptr) {
    enrollFreeStats(entry->stats, entry->statsCount);
    entry->stats = static_cast<AdaptTriggerEnrollStats*>(memAlloc(sizeof(AdaptTriggerEnrollStats)));
    std::memset(entry->stats, 0, sizeof(AdaptTriggerEnrollStats));
    entry->statsCount = 1;
  }
  const int32_t id = entry->id;
  const uint16_t value = entry->value1;
  // The work sits in a lambda so that its many early returns all pass through the single cleanup
  // below.
  const int rc = [&]() -> int {
    AdaptEnrollParams p{};
    adaptEnrollParams(settings != nullptr ? settings->valueCount : 0, settings != nullptr ? settings->values : nullptr,
                      &p);
    AdaptFeatureOb* features = recog->featureCount > 0 ? recog->features : nullptr;
    // Frame shift and period are used as divisors later, and a stored rate below 512 would come
    // out as 0 Hz, so such objects are refused here.
    if (features == nullptr || features->kind == ADAPT_FEATURES_NONE || features->frameShift <= 0 ||
        features->framePeriodQ9 <= 0 || features->sampleRateQ9 < 512) {
      return fail(adapt, "addTriggerEnrollment(): feature object NULL or invalid", ADAPT_ERROR_ARGUMENT);
    }
    const int32_t rate = features->sampleRateQ9 / 512;
    const float periodMs = features->framePeriodQ9 / 512.0f;
    const auto frameSamples = static_cast<uint32_t>(features->frameShift);
    AdaptTriggerEnrollStats* stats = entry->stats;

    std::vector<int16_t> x;
    if (int code = processedRecording(adapt, task, features, input, p, stats, &x); code != 0) return code;
    const auto count = static_cast<uint32_t>(x.size());
    if (count == 0) return fail(adapt, "enrollment failed; probably audio length too short", ADAPT_ERROR_NO_PHRASE);
    Owned<int16_t> filtered;
    if (p.dbaMode != 0) {
      // Made for either non-zero mode, because the energy end-pointer uses it in both; whether
      // phoneme recognition gets it is decided in locateUdt().
      filtered.p = filterdba(x.data(), count, rate, 1);
      if (filtered.p == nullptr) return fail(adapt, "error in filterdba", ADAPT_ERROR_INTERNAL);
    }

    // Features and energy end points.
    Frames frames;
    if (int code = computeFrames(adapt, features, x.data(), count, &frames); code != 0) return code;
    int32_t beginSample = 0, endSample = 0;
    if (int code = energyEndpoints(filtered.p != nullptr ? filtered.p : x.data(), count, rate, p, &beginSample,
                                   &endSample);
        code != 0) {
      return fail(adapt, "addTriggerEnrollment(): error finding speech end points", ADAPT_ERROR_INTERNAL);
    }
    // Sample positions go to the nearest frame: sample 4900 at 160 a frame is 30.625 and becomes
    // frame 31. Rounding could carry the end past the last frame, so it is limited to the frame
    // count.
    int32_t energyBegin = static_cast<int32_t>(beginSample / static_cast<double>(frameSamples) + 0.5);
    int32_t energyEnd = std::min(static_cast<int32_t>(endSample / static_cast<double>(frameSamples) + 0.5), frames.count);
    const bool inContext = input->contextLength > 0 && input->context != nullptr && input->context[0] != '\0';
    if (inContext) stats->flags |= kStatsInContext;

    // The phrase.
    Phrase phrase;
    bool located = true;
    // The presence of a phoneme recogniser selects the path: with one, the phrase is open and
    // located by locateUdt(); without, it is searched for with the recogniser's own model.
    if (recog->phoneRec != nullptr) {
      if (int code = locateUdt(adapt, task, recog, input, p, inContext, x, filtered.p, frames.count, periodMs, &phrase,
                               &located);
          code != 0) {
        return code;
      }
    } else if (int code = locateEft(adapt, recog, p, frames, &phrase); code != 0) {
      return code;
    }
    if (!located) phrase.begin = energyBegin, phrase.end = energyEnd;
    stats->totalScore = phrase.totalScore;
    stats->durScore = phrase.durScore;
    // The smallest 32-bit value marks a score the caller did not supply. It is replaced by the
    // duration score only where the phrase was searched for with the model; with a phoneme
    // recogniser the marker value is stored as it came.
    stats->score = input->score == INT32_MIN && recog->phoneRec == nullptr ? phrase.durScore : input->score;
    stats->time = adaptClockStamp(input->time);

    // Reconciliation with the energy frames.
    if (energyEnd < phrase.begin || phrase.end < energyBegin) {
      if (traces(adapt)) std::printf("Bad alignments! No overlap between phn and energy wrd boundaries\n");
      energyBegin = phrase.begin, energyEnd = phrase.end;
    } else if (task->objectVersion >= kNewerBehaviours) {
      phrase.begin = std::max(phrase.begin, energyBegin);
      phrase.end = std::min(phrase.end, energyEnd);
    }
    // This comes after the reconciliation, so the segments are clipped to energy frames known to
    // match the phrase.
    if ((p.speechDetect & 2) != 0) {
      if (int code = clipAlignment(adapt, phrase.states.p, phrase.converted.p, energyBegin, energyEnd); code != 0) {
        return code;
      }
    }

    // Margins and the kept frames.
    const auto marginFrames = static_cast<int32_t>(p.marginMs / periodMs + 0.5f);
    // A margin of 210 ms is 21 frames of 10 ms, so a phrase at 35 to 80 keeps frames 14 up to 101,
    // 87 in all. Near the edges the margin shrinks to what the recording has.
    const int32_t chop = phrase.begin > marginFrames ? phrase.begin - marginFrames : 0;
    const int32_t endFrame = std::min(phrase.end + marginFrames, frames.count);
    if (endFrame <= chop) return fail(adapt, "enrollment failed; probably audio length too short", ADAPT_ERROR_NO_PHRASE);
    const auto kept = static_cast<uint32_t>(endFrame - chop);
    const size_t keptFirst = static_cast<size_t>(chop) * frameSamples;
    const size_t keptEnd = std::min(static_cast<size_t>(endFrame) * frameSamples, x.size());

    int32_t clip[3] = {0, 0, 0};
    // Only the kept samples are examined, so clipping in the discarded lead or tail does not count
    // against the enrollment.
    if (int code = findClipping(adapt, nullptr, rate, frameSamples, x.data() + keptFirst,
                                static_cast<uint32_t>(keptEnd - keptFirst), &clip[0], &clip[1], &clip[2]);
        code != 0) {
      return code;
    }
    for (int i = 0; i < 3; ++i) stats->clipping[i] = static_cast<uint32_t>(clip[i]);
    stats->chop = static_cast<uint32_t>(chop);
    memFree(stats->savedAudio);
    stats->savedAudio = nullptr;
    stats->savedAudioCount = 0;
    // Either the setting or the adapt object can ask for the audio. What is saved is the whole
    // trimmed recording, not just the kept part; the chop value tells at which of its frames the
    // features begin.
    if (p.saveAudio != 0 || adapt->saveAudio == ADAPT_SAVE_AUDIO_ON) {
      stats->savedAudio = static_cast<int16_t*>(memAlloc(count * sizeof(int16_t)));
      std::memcpy(stats->savedAudio, x.data(), count * sizeof(int16_t));
      stats->savedAudioCount = count;
    }
    // Without a new pronunciation, one already in a reused record stays in place.
    if (phrase.hasPronunciation) {
      memFree(stats->pronunciation);
      stats->pronunciation = copyText(phrase.pronunciation, &stats->pronunciationLength);
    }

    // Feature sets: the clean one, then the copies.
    enrollFreeFeatureSets(entry->featureSets, entry->featureSetCount);
    // Cleared straight after the free, because a failure further down empties the entry again and
    // would otherwise meet the same freed sets.
    entry->featureSets = nullptr;
    entry->featureSetCount = 0;
    std::vector<AdaptTriggerFeat> sets;
    // Frees the sets collected so far if a later step fails. Once they have moved into the entry
    // the vector is emptied, which leaves this guard nothing to do.
    struct SetsGuard {
      std::vector<AdaptTriggerFeat>* sets;
      ~SetsGuard() {
        if (const Cntr_Def* def = enrollDefinition("adapt/adaptTriggerFeat1")) {
          for (AdaptTriggerFeat& s : *sets) Cntr_Free(nullptr, def, &s);
        }
      }
    } guard{&sets};
    AdaptTriggerFeat clean{};
    if (int code = copyFeatsIntoStruct(adapt, periodMs, kept, static_cast<uint16_t>(frames.dimension),
                                       static_cast<uint32_t>(chop), static_cast<uint32_t>(endFrame), frames.rows,
                                       frames.energy, phrase.states.p, phrase.converted.p, recog->names, &clean);
        code != 0) {
      return code;
    }
    sets.push_back(clean);
    const bool older = task->objectVersion < kNewerBehaviours;
    // The source only points at the recording, so the vector must not be changed while copies are
    // being made. The word span follows the aligned phrase for older tasks and the energy frames
    // for newer ones.
    const CopySource source{x.data(),
                            count,
                            rate,
                            frameSamples,
                            static_cast<uint32_t>(std::max(older ? phrase.begin : energyBegin, 0)),
                            static_cast<uint32_t>(std::max(older ? phrase.end : energyEnd, 0)),
                            static_cast<uint32_t>(marginFrames) * frameSamples,
                            task->objectVersion,
                            recog->svMethod};
    if (int code = wwe_adapt_enroll::makeNoisyCopies(adapt, settings, p, source,
                                                     [&](const NoisyCopy& copy) {
                                                       // Each copy is cut at the same frames as the clean
                                                       // recording and labelled with the same segments, so
                                                       // the sets differ only in their audio.
                                                       return appendFeatureSet(adapt, features, copy.samples.data(),
                                                                               count, periodMs,
                                                                               static_cast<uint32_t>(chop),
                                                                               static_cast<uint32_t>(endFrame), phrase,
                                                                               &sets);
                                                     });
        code != 0) {
      return code;
    }
    entry->featureSets = static_cast<AdaptTriggerFeat*>(memAlloc(sets.size() * sizeof(AdaptTriggerFeat)));
    // The structs are moved bytewise together with the pointers they hold. From here the entry
    // owns that data, so the vector has to be cleared before the guard runs.
    std::memcpy(entry->featureSets, sets.data(), sets.size() * sizeof(AdaptTriggerFeat));
    entry->featureSetCount = static_cast<uint32_t>(sets.size());
    sets.clear();

    // Segment lists and the revised frames.
    if (recog->phoneRec == nullptr || phrase.states.p != nullptr) {
      // Old lists are freed before the fields are overwritten, since a reused record may still
      // hold those of an earlier enrollment.
      seglistFree(stats->phoneSegs);
      seglistFree(stats->stateSegs);
      stats->phoneSegs = storedList(phrase.phones.release(), &stats->phoneSegCount);
      stats->stateSegs = storedList(phrase.states.release(), &stats->stateSegCount);
    } else {
      seglistFree(stats->phoneSegs);
      seglistFree(stats->stateSegs);
      stats->phoneSegs = stats->stateSegs = nullptr;
      stats->phoneSegCount = stats->stateSegCount = 0;
    }
    // Positions are stored relative to the kept part: with a chop of 14, a phrase at 35 to 80 is
    // stored as 21 to 66.
    stats->phraseBegin = static_cast<uint32_t>(std::max(phrase.begin - chop, 0));
    stats->phraseEnd = static_cast<uint32_t>(std::max(phrase.end - chop, 0));
    stats->keptFrames = kept;
    // An energy begin outside the kept frames is stored as 0, and the end is held between 0 and
    // the number of kept frames.
    stats->energyBegin = energyBegin >= chop && energyBegin < endFrame ? static_cast<uint32_t>(energyBegin - chop) : 0;
    stats->energyEnd = static_cast<uint32_t>(std::clamp<int32_t>(energyEnd - chop, 0, static_cast<int32_t>(kept)));
    // The input learns the entry's id only when the enrollment succeeded.
    input->id = id;
    return 0;
  }();
  if (rc != 0) {
    // Emptying the entry also loses its id and value1, so both are put back from the copies taken
    // at the start and the caller can still identify the entry.
    enrollDataFree(adapt, entry);
    entry->id = id;
    entry->value1 = value;
  }
  return rc;
}

// Works in place, which is possible because characters are only dropped. Dots go, runs of spaces
// shrink to one, and a digit closing a symbol before a space goes: "h E1 l oU1 ." becomes "h E l
// oU". A digit at the very end of the text stays, as no space follows it.
void cleanEstimatedPronunciation(char* text) {
  if (text == nullptr) return;
  const std::string original(text);
  const size_t n = original.size();
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    const char c = original[i];
    const char next = i + 1 < n ? original[i + 1] : '\0';
    if (c == '.') continue;
    if (c == ' ') {
      const bool beforeFinalDot = next == '.' && i + 2 == n;
      // The empty test has to come first: it is true for a leading space, where there is no
      // previous character to look at.
      if (out.empty() || out.back() == ' ' || original[i - 1] == ' ' || beforeFinalDot) continue;
    }
    if (c >= '0' && c <= '9' && i > 0 && original[i - 1] != ' ' && next == ' ') continue;
    out += c;
  }
  std::memcpy(text, out.c_str(), out.size() + 1);
}

// Turns the transcription into phones in two steps, text normalisation and then the pronunciation
// model. The output is null on each failure after the first check; on success the caller owns the
// text and has to free it.
int transcribeEnrollment(AdaptObject* adapt, AdaptTask* task, const AdaptTriggerEnrollInput* input,
                         char** pronunciation) {
  if (pronunciation == nullptr) return fail(adapt, "addTriggerEnrollment(): pronunOut is NULL", ADAPT_ERROR_ARGUMENT);
  *pronunciation = nullptr;
  if (task == nullptr || input == nullptr || input->transcription == nullptr) {
    return fail(adapt, "called addTriggerEnrollment() with NULL pointer(s)", ADAPT_ERROR_ARGUMENT);
  }
  TxtToPhn* t2p = task->txtToPhnCount > 0 ? task->txtToPhn : nullptr;
  if (t2p == nullptr) return fail(adapt, "addTriggerEnrollment(): transcription not supported", ADAPT_ERROR_INTERNAL);
  if (t2p->parts.textNormCount == 0 || t2p->normaliser == nullptr) {
    return fail(adapt, "addTriggerEnrollment(): textNormRules not initalized", ADAPT_ERROR_INTERNAL);
  }
  const size_t length = strnlen(input->transcription, input->transcriptionLength);
  // The input has a length and need not end in a zero, so it is copied into a terminated block
  // first. The normaliser may return a different pointer, and only the returned one is used and
  // freed from there on.
  auto* text = static_cast<char*>(memAlloc(length + 1));
  std::memcpy(text, input->transcription, length);
  text[length] = '\0';
  uint16_t* applied = nullptr;
  uint32_t error = 0;
  text = textNormApply(text, t2p->normaliser, 0xFFFF, 0, &applied, &error);
  memFree(applied);
  Owned<char> normalised(text);
  if (text == nullptr) {
    if (traces(adapt)) std::printf("tnormErr = %u\n", error);
    return fail(adapt, "addTriggerEnrollment(): textnorm error", ADAPT_ERROR_INTERNAL);
  }
  if (t2p->parts.pronunModelCount == 0 || t2p->pronunVar == nullptr) {
    if (t2p->parts.lexicon3Count > 0) {
      return fail(adapt, "addTriggerEnrollment(): older txtToPhn not yet supported", ADAPT_ERROR_UNSUPPORTED);
    }
    return fail(adapt, "addTriggerEnrollment(): transcription not supported", ADAPT_ERROR_INTERNAL);
  }
  int32_t score = 0;
  char* phones = textToPhones(t2p->pronunVar, text, nullptr, 0, 1, &score);
  if (phones == nullptr) return fail(adapt, "addTriggerEnrollment(): can't get pronunciation", ADAPT_ERROR_INTERNAL);
  cleanEstimatedPronunciation(phones);
  *pronunciation = phones;
  return 0;
}

}  // extern "C"
