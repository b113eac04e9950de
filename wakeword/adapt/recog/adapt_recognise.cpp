// Phrase spotting and phoneme recognition on enrollment audio.

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "wakeword/adapt/recog/wwe_adapt_recognise.h"
#include "wakeword/core/wwe_runtime.h"
#include "wakeword/frontend/wwe_dnn.h"
#include "wakeword/frontend/wwe_snr.h"
#include "wakeword/search/fast_search_internal.h"
#include "wakeword/search/wwe_search.h"

namespace {

// Aligns enrollment audio with a phrase or a phone loop and hands the segments to the caller. Both
// spotting calls begin in startSpotting, then push each feature row through the Scorer into the
// search's own score vector and advance the search by one frame; keepAlignment turns the chosen
// levels into the caller's lists. doPhrasespot looks for a result after every frame and keeps the
// best, while doPhrasespotGrammar reads one result after the last frame and cuts the phrase out of
// it. doPhnRec works from samples instead and repeats the recognition with a lower threshold until
// more than one phone comes out.
constexpr int32_t kNoScore = -32000;
// The threshold falls by a factor of 100 between attempts, so the sixth runs at 10^-10 of the
// first.
constexpr int kAttempts = 6;
// The comparison is strict: a pause of exactly 180 ms stays in the pronunciation.
constexpr float kShortPauseMs = 180.0f;

bool traces(const AdaptObject* adapt) { return adapt != nullptr && adapt->verbosity > 2; }

// The recogniser's acoustic net as a scorer of one feature row into int16 Q10 log outputs.
struct Scorer {
  // openScorer sets at most one of the two nets, and the scorer owns it; the destructor passes
  // both pointers on, the null one included.
  CnnNet* cnn = nullptr;
  DnnNet* dnn = nullptr;
  ~Scorer() {
    cnnFree(cnn);
    dnnFree(dnn);
  }
  // A deep net is asked for its input size; for the other kind the size was noted from the model
  // when the net was opened.
  uint32_t inputs() const { return dnn != nullptr ? dnnNumInputs(dnn) : inputCount; }
  void score(int16_t* row, int16_t* out) {
    if (cnn != nullptr) {
      cnnThink(cnn, row, out, nullptr);
      return;
    }
    DnnVector in{0, row}, result{0, out};
    dnnThink(dnn, &in, &result, nullptr);
  }
  uint32_t inputCount = 0;
};

// 0, or the code after its text (the function name goes into the texts of the failures).
int openScorer(AdaptObject* adapt, const AdaptAcousticModel* model, const char* function, Scorer* scorer) {
  // A model with exactly one CNN takes this branch for good: if cnnInit() fails, the DNN is not
  // tried instead.
  if (model->cnnCount == 1 && model->cnn != nullptr) {
    scorer->cnn = cnnInit(model->cnn);
    if (scorer->cnn == nullptr) {
      adaptError(adapt, "failure in call to cnnInit()");
      return ADAPT_ERROR_INTERNAL;
    }
    scorer->inputCount = model->cnn->sizes[0];
    return 0;
  }
  if (model->dnnCount == 1 && model->dnn != nullptr) {
    scorer->dnn = dnnInitC(model->dnn);
    if (scorer->dnn != nullptr) return 0;
  }
  adaptError(adapt, (std::string("can't find suitable networks in ") + function).c_str());
  return ADAPT_ERROR_INTERNAL;
}

// A word segment that names a word: the search writes "dummy" where a segment has no label.
bool labelled(const char* text) { return text != nullptr && text[0] != '\0' && std::strcmp(text, "dummy") != 0; }

// Grammar alignment must keep the phrase's path however poorly it scores: the search's beam
// bound and absolute floor go to their extremes and the model's per-state score floors are set
// aside; all of them are put back when the call returns, on every path.
class AlignmentLimits {
 public:
  // Without grammar m_search stays null, which also turns the destructor into a no-op, so callers
  // can construct this unconditionally.
  AlignmentLimits(FastSearch* search, bool grammar) {
    if (!grammar || search == nullptr) return;
    m_search = search;
    m_maxBeam = search->maxBeam, m_absFloor = search->absFloor;
    search->maxBeam = 32767, search->absFloor = -32767;
    // The floors belong to the model the search points to, so other users of that model see them
    // gone too until the destructor runs. The array itself is only parked in m_floors, not freed.
    m_model = const_cast<SearchModel*>(search->search);
    if (m_model != nullptr) {
      m_floorCount = m_model->scoreFloorCount, m_floors = m_model->scoreFloors;
      m_model->scoreFloorCount = 0, m_model->scoreFloors = nullptr;
    }
  }
  ~AlignmentLimits() {
    if (m_search == nullptr) return;
    m_search->maxBeam = m_maxBeam, m_search->absFloor = m_absFloor;
    // The current beam may have grown past the old bound while that bound was 32767; it is pulled
    // back so that the next use does not start wider than its own limit.
    if (m_search->beam > m_maxBeam) m_search->beam = m_maxBeam;
    if (m_model != nullptr) m_model->scoreFloorCount = m_floorCount, m_model->scoreFloors = m_floors;
  }
  AlignmentLimits(const AlignmentLimits&) = delete;
  AlignmentLimits& operator=(const AlignmentLimits&) = delete;

 private:
  FastSearch* m_search = nullptr;
  SearchModel* m_model = nullptr;
  int16_t m_maxBeam = 0, m_absFloor = 0;
  uint32_t m_floorCount = 0;
  int16_t* m_floors = nullptr;
};

// The common start of both spotting calls: outputs cleared, arguments checked, the net opened
// and its input checked against the feature dimension.
int startSpotting(AdaptObject* adapt, bool complete, const AdaptAcousticModel* model, int dimension, Scorer* scorer,
                  Seglist** words, Seglist** phones, Seglist** states, int32_t* totalScore, int32_t* durScore) {
  // Outputs are cleared before any check can fail, so the lists are null and the scores -32000 on
  // every error return. begin and end are left as the caller had them.
  if (words != nullptr) *words = nullptr;
  if (phones != nullptr) *phones = nullptr;
  if (states != nullptr) *states = nullptr;
  if (totalScore != nullptr) *totalScore = kNoScore;
  if (durScore != nullptr) *durScore = kNoScore;
  if (!complete || model == nullptr || words == nullptr || phones == nullptr || states == nullptr) {
    adaptError(adapt, "called doPhrasespot() with NULL pointer(s) for spotting");
    return ADAPT_ERROR_ARGUMENT;
  }
  // The net has to be open before the dimension can be checked, because inputs() reads the size
  // from it. On failure the caller's Scorer releases whatever was opened.
  if (int rc = openScorer(adapt, model, "doPhrasespot", scorer); rc != 0) return rc;
  // The net takes one input more than the feature dimension: for dimension 39 it must have 40.
  if (scorer->inputs() != static_cast<uint32_t>(dimension) + 1) {
    adaptError(adapt, "input feature dimension doesn't match search dim.");
    return ADAPT_ERROR_DIMENSION;
  }
  return 0;
}

// The three cuts of an alignment as the caller's lists, with begin and end from the states.
int keepAlignment(AdaptObject* adapt, const Names* names, ResultSeglist* const* levels, int32_t* begin, int32_t* end,
                  Seglist** words, Seglist** phones, Seglist** states, int32_t* totalScore, int32_t* durScore) {
  // Mapping comes first because it is the step that can fail, and because the phone list below
  // must copy the mapped IDs. levels[2] must hold at least one segment, since its last end is
  // read; both callers check that beforehand.
  if (int rc = mapSeglistPhones(adapt, names, levels[1]); rc != 0) return rc;
  *totalScore = levels[0]->totalScore;
  *durScore = levels[0]->durScore;
  *words = seglistFromResult(levels[0]);
  *phones = seglistFromResult(levels[1]);
  *states = seglistFromResult(levels[2]);
  *begin = levels[2]->begins[0];
  *end = levels[2]->ends[levels[2]->count - 1];
  return 0;
}

}  // namespace

extern "C" {

// Returns 0 even when no spot was accepted: the lists then stay null and the scores -32000, so
// callers must test the lists as well as the code.
int doPhrasespot(AdaptObject* adapt, FastSearch* search, const Names* names, int grammar,
                 const AdaptAcousticModel* model, const void* wordMap, int16_t* const* frames,
                 const int16_t* logEnergy, int frameCount, int dimension, int32_t* begin, int32_t* end,
                 float minSnrDb, Seglist** words, Seglist** phones, Seglist** states, int32_t* totalScore,
                 int32_t* durScore) {
  Scorer scorer;
  const bool complete = search != nullptr && wordMap != nullptr && names != nullptr && begin != nullptr &&
                        end != nullptr && (frameCount <= 0 || frames != nullptr);
  if (int rc = startSpotting(adapt, complete, model, dimension, &scorer, words, phones, states, totalScore, durScore);
      rc != 0) {
    return rc;
  }
  // Declared only after the checks have passed, so an early return leaves the search untouched;
  // from here on each return restores it.
  const AlignmentLimits limits(search, grammar != 0);
  const uint16_t savedDelay = fastSearchDelayFrames(search);
  const float period = search->search != nullptr ? search->search->framePeriodMs : 10.0f;
  // The delay is read in frames but set in time, hence the factor: 254 frames at a 10 ms period
  // are passed as 2540. The saved value is put back the same way after the loop.
  if (grammar != 0) fastSearchSetFlags(search, 2, nullptr, static_cast<int>(254 * period));
  SnrEstimator* snr = nullptr;
  if (logEnergy != nullptr && minSnrDb >= ADAPT_SPOT_NO_SNR) {
    snr = snrCreate(0, 0, period);
  }
  fastSearchReset(search, 1);
  int16_t* scores = fastSearchScoreVector(search);
  const uint16_t n = fastSearchVectorLength(search);
  ResultSeglist* kept[3] = {nullptr, nullptr, nullptr};
  int rc = 0;
  for (int i = 0; i < frameCount && rc == 0; ++i) {
    // The filters are fed on every frame, spot or not, because a later spot is measured over a
    // range of past frames. An error ends the loop and still passes through the clean-up below.
    if (snr != nullptr && (rc = snrUpdateFilters(snr, i, logEnergy[i])) != 0) break;
    scorer.score(frames[i], scores);
    // The last three outputs are overwritten after the net has run and before the search reads
    // them. With a vector of 40 these are entries 39, 38 and 37; the second bound keeps a shorter
    // vector from being written before its start.
    for (int k = 1; k <= 3 && k <= n; ++k) scores[n - k] = 0;
    fastSearchFrame(search);
    int32_t best = 2147483647;
    ResultSeglist *w = nullptr, *p = nullptr, *s = nullptr;
    // Bit 1 marks grammar and bit 0 the last frame, so the last frame of a grammar alignment asks
    // with mode 3.
    const int mode = (grammar != 0 ? 2 : 0) | (i == frameCount - 1 ? 1 : 0);
    // The levels stay the search's own: the kept spot is a copy.
    if (fastSearchSpotResult(search, &best, mode, &w, &p, &s) == 0 || w == nullptr || p == nullptr || s == nullptr ||
        p->count == 0 || s->count == 0) {
      continue;
    }
    // Only a strictly higher duration score replaces the kept spot; on a tie the earlier one
    // stays.
    bool skip = kept[0] != nullptr && w->durScore <= kept[0]->durScore;
    // Without grammar a new spot must also begin after the kept one ends, however well it scores:
    // if the kept phones end at 80, a begin of 80 is skipped and 81 is considered.
    if (!skip && grammar == 0 && kept[1] != nullptr && p->begins[0] <= kept[1]->ends[kept[1]->count - 1]) skip = true;
    if (!skip && snr != nullptr) {
      float db = 0;
      snrCompute(snr, i, p->begins[0], p->ends[p->count - 1], &db);
      if (traces(adapt)) std::printf("in phrasespot, word from %d to %d has SNR %f\n", p->begins[0], p->ends[p->count - 1], db);
      // A spot exactly at the minimum passes.
      skip = db < minSnrDb;
    }
    if (skip) continue;
    // The three levels are replaced together, so they describe one and the same spot.
    for (ResultSeglist*& level : kept) resultSeglistFree(level);
    kept[0] = resultSeglistClone(w), kept[1] = resultSeglistClone(p), kept[2] = resultSeglistClone(s);
  }
  snrFree(snr);
  if (grammar != 0) fastSearchSetFlags(search, 2, nullptr, static_cast<int>(savedDelay * period));
  fastSearchReset(search, 1);
  if (rc == 0 && kept[0] != nullptr) {
    rc = keepAlignment(adapt, names, kept, begin, end, words, phones, states, totalScore, durScore);
  }
  for (ResultSeglist* level : kept) resultSeglistFree(level);
  return rc;
}

// Unlike doPhrasespot, finding no phrase is an error here, reported as ADAPT_ERROR_INTERNAL.
int doPhrasespotGrammar(AdaptObject* adapt, FastSearch* search, const Names* names, int32_t scoreOffset,
                        int32_t framePenalty, int32_t garbageLevel, int grammar, const AdaptAcousticModel* model,
                        const Names* phoneNames, int16_t* const* frames, int frameCount, int dimension, int32_t* begin,
                        int32_t* end, Seglist** words, Seglist** phones, Seglist** states, int32_t* totalScore,
                        int32_t* durScore) {
  Scorer scorer;
  const bool complete = search != nullptr && names != nullptr && phoneNames != nullptr && begin != nullptr &&
                        end != nullptr && (frameCount <= 0 || frames != nullptr);
  if (int rc = startSpotting(adapt, complete, model, dimension, &scorer, words, phones, states, totalScore, durScore);
      rc != 0) {
    return rc;
  }
  const AlignmentLimits limits(search, grammar != 0);
  // Filler outputs: the garbage model at G/100 of ln(10^-5) per frame, the other two fixed.
  const double g = garbageLevel != 1 ? garbageLevel : 1425;
  const auto garbage = static_cast<int16_t>(std::floor(-11.512925 * 32 * g / 100 + 0.5));
  fastSearchReset(search, 1);
  int16_t* scores = fastSearchScoreVector(search);
  const uint16_t n = fastSearchVectorLength(search);
  for (int i = 0; i < frameCount; ++i) {
    scorer.score(frames[i], scores);
    if (n >= 3) scores[n - 3] = 0, scores[n - 2] = garbage, scores[n - 1] = -32767;
    fastSearchFrame(search);
  }
  ResultSeglist* levels[3] = {nullptr, nullptr, nullptr};
  int32_t wordScore = 2147483647, ratio = 0;
  // These levels belong to this function, unlike those of fastSearchSpotResult(): they are read
  // after the reset that follows and freed at the end.
  fastSearchWordResult(search, &levels[0], &levels[1], &levels[2], &wordScore, &ratio, 0);
  fastSearchReset(search, 1);
  // The last run of labelled word segments is the phrase.
  int32_t last = -1;
  for (int32_t k = levels[0] != nullptr ? static_cast<int32_t>(levels[0]->count) - 1 : -1; k >= 0; --k) {
    if (labelled(levels[0]->labels[k])) {
      last = k;
      break;
    }
  }
  int rc = 0;
  ResultSeglist* cuts[3] = {nullptr, nullptr, nullptr};
  if (last < 0 || levels[1] == nullptr || levels[2] == nullptr) {
    adaptError(adapt, "no word-level result from grammar search");
    rc = ADAPT_ERROR_INTERNAL;
  } else {
    // Walks back from the last labelled segment to the start of its run. For the labels dummy,
    // hey, there, dummy the last is 2 and the first becomes 1, so the cut spans both words.
    int32_t first = last;
    while (first > 0 && labelled(levels[0]->labels[first - 1])) --first;
    const uint32_t b = levels[0]->begins[first], e = levels[0]->ends[last];
    if (traces(adapt)) std::printf("word begin = %d, word end = %d\n", b * 15, e * 15);
    // One frame range cuts all three levels, which keeps words, phones and states consistent with
    // each other.
    for (int k = 0; k < 3; ++k) cuts[k] = resultSeglistCut(levels[k], b, e);
    uint32_t named = 0;
    while (named < cuts[0]->count && !labelled(cuts[0]->labels[named])) ++named;
    // The count is tested first because labels[named] would lie past the end when no labelled word
    // survived the cut. The states must not be empty either, as keepAlignment reads their last
    // end.
    if (named == cuts[0]->count || cuts[1]->count == 0 || cuts[2]->count == 0 ||
        std::strcmp(cuts[0]->labels[named], "*nota") == 0) {
      adaptError(adapt, "no word-level result from grammar search");
      rc = ADAPT_ERROR_INTERNAL;
    }
  }
  // Phone labels become indexes of the names object, directly or through its phone map.
  for (uint32_t k = 0; rc == 0 && k < cuts[1]->count; ++k) {
    const char* label = cuts[1]->labels[k] != nullptr ? cuts[1]->labels[k] : "";
    int32_t index = -1;
    // Unit names are tried first and the first match wins; the categories are searched only when
    // no unit has the label.
    for (uint16_t u = 0; u < phoneNames->unitCount && index < 0; ++u) {
      if (std::strcmp(namesUnitName(phoneNames, u), label) == 0) index = u;
    }
    if (index >= 0 && traces(adapt)) std::printf("FOUND phoneme %s\n", label);
    for (uint16_t c = 0; c < phoneNames->categoryCount && index < 0; ++c) {
      const NamesCategory& cat = phoneNames->categories[c];
      const char* name = cat.nameOffset < phoneNames->unitTextSize ? phoneNames->unitText + cat.nameOffset : "";
      if (std::strcmp(name, label) != 0) continue;
      index = cat.unit;
      if (traces(adapt)) std::printf("FOUND MAPPED phoneme; %s maps to %s\n", label, namesUnitName(phoneNames, cat.unit));
    }
    if (index < 0) {
      std::printf("ERROR: phoneme '%s' NOT FOUND\n", label);
      adaptError(adapt, "phoneme of the grammar alignment not found in the names object");
      rc = ADAPT_ERROR_INTERNAL;
      break;
    }
    // The index replaces the search's own ID before keepAlignment passes the list through
    // mapSeglistPhones.
    cuts[1]->ids[k] = static_cast<uint16_t>(index);
    // 2147483647 means no offset; any other value is added to the first phone alone.
    if (k == 0 && scoreOffset != 2147483647) cuts[1]->segmentScores[k] += scoreOffset;
    // Begin minus end is the negative length, so a positive penalty lowers the score: a penalty of
    // 3 on a phone from 20 to 30 adds -30.
    cuts[1]->segmentScores[k] += framePenalty * (static_cast<int32_t>(cuts[1]->begins[k]) - cuts[1]->ends[k]);
  }
  if (rc == 0) {
    // resultSeglistCut does not carry the totals over, and keepAlignment takes them from the word
    // level.
    cuts[0]->totalScore = levels[0]->totalScore;
    cuts[0]->durScore = levels[0]->durScore;
    rc = keepAlignment(adapt, names, cuts, begin, end, words, phones, states, totalScore, durScore);
  }
  for (int k = 0; k < 3; ++k) {
    resultSeglistFree(levels[k]);
    resultSeglistFree(cuts[k]);
  }
  return rc;
}

// On success the caller owns both the pronunciation text and the phone list; begin and end are
// given in frames.
int doPhnRec(AdaptObject* adapt, const AdaptRecog* recog, int32_t count, const int16_t* samples,
             const int32_t* thresholds, const PhnRecOptions* options, int32_t* begin, int32_t* end,
             char** pronunciation, ResultSeglist** phones, int32_t* score, int32_t* score2) {
  if (adapt == nullptr || recog == nullptr || options == nullptr || samples == nullptr || thresholds == nullptr ||
      pronunciation == nullptr || phones == nullptr || begin == nullptr || end == nullptr) {
    adaptError(adapt, "called doPhnRec() with NULL pointer(s)");
    return ADAPT_ERROR_ARGUMENT;
  }
  *pronunciation = nullptr;
  *phones = nullptr;
  AdaptFeatureOb* features = recog->featureCount > 0 ? recog->features : nullptr;
  if (features == nullptr || features->kind < ADAPT_FEATURES_IMFCCDD || features->kind > ADAPT_FEATURES_MODFEATURE) {
    adaptError(adapt, "doPhnRec(): unknown feature type");
    return ADAPT_ERROR_TASK_TYPE;
  }
  const AdaptAcousticModel* model = recog->acousticModelCount > 0 ? recog->acousticModels : nullptr;
  const auto* loop = static_cast<const PhonerecConst*>(recog->phoneRec);
  if (model == nullptr || loop == nullptr || (model->cnnCount == 0 && model->dnnCount == 0)) {
    adaptError(adapt, "can't find suitable networks in doPhnRec");
    return ADAPT_ERROR_INTERNAL;
  }
  DnnNet* deep = nullptr;
  // A non-null deep net selects the deep estimator in the loop. It is opened once and shared by
  // all attempts.
  if (model->cnnCount == 0) {
    deep = model->dnn != nullptr ? dnnInitC(model->dnn) : nullptr;
    if (deep == nullptr) {
      adaptError(adapt, "doPhnRec(): can't determine AM for word pronun");
      return ADAPT_ERROR_NO_MODEL;
    }
  }
  // Scores below the threshold leave the beam; too high a threshold leaves a single phone.
  double threshold = std::pow(10.0, thresholds[0] / 512.0);
  ResultSeglist* result = nullptr;
  int32_t b = 0, e = 0, s = 0, ns = 0;
  int rc = 0;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    resultSeglistFree(result);
    result = nullptr;
    // The recogniser takes its threshold at creation, so each attempt needs a new one.
    PhonerecVar* rec = phonerecNew(loop, recog->names, static_cast<float>(threshold));
    int failed = rec == nullptr;
    if (!failed) {
      failed = deep != nullptr
                   ? EstimateWordPronunDeep(rec, features, deep, &options->endpoints, count, samples, options->dba,
                                            nullptr, &result, &s, &ns, &b, &e)
                   : EstimateWordPronunChar(rec, features, model->cnn, &options->endpoints, count, samples,
                                            options->dba, nullptr, &result, &s, &ns, &b, &e);
    }
    phonerecFree(rec);
    if (failed != 0 || result == nullptr) {
      adaptError(adapt, "failure in call to EstimateWordPronun()");
      rc = ADAPT_ERROR_INTERNAL;
      break;
    }
    if (traces(adapt)) {
      std::printf("COUNTER = %d, phnLocal = %p, N = %d\n", attempt, static_cast<void*>(result), result->count);
    }
    // If no attempt yields more than one phone, the result of the last is used as it is.
    if (result->count > 1) break;
    threshold /= 100;
  }
  dnnFree(deep);
  if (rc != 0) {
    resultSeglistFree(result);
    return rc;
  }
  // The estimator's begin and end are divided by the frame shift to become frames: 4000 with a
  // shift of 160 is frame 25. A shift that is not positive counts as 1.
  const double samplesPerFrame = features->frameShift > 0 ? features->frameShift : 1;
  const double msPerFrame = features->framePeriodQ9 / 512.0;
  *begin = static_cast<int32_t>(std::lround(b / samplesPerFrame));
  *end = static_cast<int32_t>(std::lround(e / samplesPerFrame));
  // Short pauses are not part of a pronunciation: their time goes half to each neighbour.
  std::string text;
  uint32_t n = 0;
  std::vector<uint32_t> keep;
  for (uint32_t k = 0; k < result->count; ++k) {
    const char* label = result->labels[k] != nullptr ? result->labels[k] : "";
    const double ms = (result->ends[k] - result->begins[k]) * msPerFrame;
    if (std::strcmp(label, ".pau") == 0 && ms < kShortPauseMs) {
      if (traces(adapt)) std::printf("skipping short pause in pronunciation : %.2f ms\n", ms);
      // With 15 ms frames a pause from 40 to 51 lasts 165 ms and is dropped: the phone before it
      // now ends at 45 and the one after begins there. The change is made in place, so a directly
      // following pause is measured from its moved begin.
      const uint16_t middle = static_cast<uint16_t>((result->begins[k] + result->ends[k]) / 2);
      if (k > 0) result->ends[k - 1] = middle;
      if (k + 1 < result->count) result->begins[k + 1] = middle;
      continue;
    }
    keep.push_back(k);
  }
  // The kept phones in a new list that owns its texts.
  ResultSeglist* out = resultSeglistCopy(result, 0);
  // Slot n never runs ahead of k, so closing the gaps overwrites no entry still to be handled: for
  // kept phones 0, 2 and 3 the targets are 0, 1 and 2.
  for (uint32_t k : keep) {
    const char* label = result->labels[k] != nullptr ? result->labels[k] : "";
    if (!text.empty()) text += ' ';
    text += label;
    out->begins[n] = result->begins[k];
    out->ends[n] = result->ends[k];
    std::swap(out->labels[n], out->labels[k]);
    out->ids[n] = result->ids[k];
    out->segmentScores[n] = result->segmentScores[k];
    ++n;
  }
  out->count = n;
  if (traces(adapt)) std::printf("Pronunciation: '%s'\n", text.c_str());
  resultSeglistFree(result);
  *pronunciation = static_cast<char*>(memAlloc(text.size() + 1));
  // The extra byte is the terminator; if only short pauses were found, the caller gets an empty
  // string, not null.
  std::memcpy(*pronunciation, text.c_str(), text.size() + 1);
  *phones = out;
  if (score != nullptr) *score = 0;
  if (score2 != nullptr) *score2 = 0;
  return 0;
}

}  // extern "C"
