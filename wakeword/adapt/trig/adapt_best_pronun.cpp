// The best pronunciation of a user-defined trigger: proposed pronunciations cleaned, each
// scored as a one-word search over every enrollment, the winner's alignments written into the
// enrollments; and the phrase located in enrollments recorded in context.

#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "wakeword/adapt/trig/wwe_adapt_bestpronun.h"
#include "wakeword/adapt/recog/wwe_adapt_phonerec.h"
#include "wakeword/adapt/trig/wwe_adapt_state_seglist.h"
#include "wakeword/core/wwe_runtime.h"
#include "wakeword/frontend/wwe_dnn.h"
#include "wakeword/search/fast_search_internal.h"
#include "wakeword/search/wwe_search.h"

namespace {

// Matched as a whole token; it frames a cleaned pronunciation while it is worked on and is also
// the result when nothing is left.
constexpr const char* kPause = ".pau";
// seglistToPronun() drops pauses shorter than this: with 10 ms frames one of 17 frames (170 ms)
// goes and one of 18 (180 ms) stays.
constexpr double kShortPauseMs = 180.0;
// Added to a candidate's sum for each enrollment it was not found in, to push it far below
// candidates found everywhere.
constexpr double kNoSpotScore = -1e10;
// Bit of the enrollment statistics' `flags` that marks a phrase recorded inside other speech.
constexpr uint16_t kContextFlag = 2;
// Index into the enrollment settings' values, so the list needs 19 entries before this one is
// read.
constexpr int kUseSideStatesParam = 18;
constexpr int kContextPostprocessParam = 14;
constexpr uint32_t kPhonerecTail = 25;  // frames past the phrase given to the phoneme recogniser

bool traces(const AdaptObject* adapt) { return adapt != nullptr && adapt->verbosity > 2; }

// The view need not end in a NUL, so one is added here. The result is released with memFree().
char* heapText(std::string_view text) {
  auto* out = static_cast<char*>(memAlloc(text.size() + 1));
  std::memcpy(out, text.data(), text.size());
  out[text.size()] = '\0';
  return out;
}

// The views point into `text`, which must outlive them unchanged; pronunSanitize() relies on this
// to turn a token back into an offset. Only blanks separate tokens, and runs of blanks give no
// empty ones.
std::vector<std::string_view> tokens(std::string_view text) {
  std::vector<std::string_view> out;
  size_t at = 0;
  while (at < text.size()) {
    while (at < text.size() && text[at] == ' ') ++at;
    const size_t start = at;
    while (at < text.size() && text[at] != ' ') ++at;
    if (at > start) out.push_back(text.substr(start, at - start));
  }
  return out;
}

// Compares whole tokens, so "a" is not found in a list that holds only "aa". A null list contains
// nothing.
bool inList(const char* list, std::string_view phone) {
  if (list == nullptr) return false;
  for (std::string_view entry : tokens(list))
    if (entry == phone) return true;
  return false;
}

// An absent list or one too short reads as 0, which the callers here pass on or take as switched
// off.
int32_t enrollParam(const AdaptTriggerEnrollSettings* settings, int index) {
  const bool present = settings->values != nullptr && settings->valueCount > static_cast<uint32_t>(index);
  return present ? settings->values[index] : 0;
}

// Step 3 of the cleaning: a glottal stop stays only where a vowel is next to it; one before a
// vowel ends the scan, so later ones all stay.
void dropGlottalStops(AdaptObject* adapt, const char* vowels, std::string& text) {
  size_t from = 0;
  for (;;) {
    // The pattern needs a blank on both sides, so the text must already be framed with pauses;
    // otherwise a stop at either end would be missed.
    const size_t at = text.find(" ? ", from);
    if (at == std::string::npos) return;
    const size_t stop = at + 1;
    if (traces(adapt)) std::printf("FOUND GLOT at %d\n", static_cast<int>(stop));
    const size_t prevEnd = at;
    // Walks back to the start of the token before the stop. After a doubled blank this token is
    // empty and counts as no vowel.
    size_t prevStart = prevEnd;
    while (prevStart > 0 && text[prevStart - 1] != ' ') --prevStart;
    const size_t nextStart = stop + 2;
    size_t nextEnd = nextStart;
    while (nextEnd < text.size() && text[nextEnd] != ' ') ++nextEnd;
    // Made anew on each pass, because erasing from `text` below would leave an older view out of
    // date.
    const std::string_view view(text);
    const bool prevVowel = inList(vowels, view.substr(prevStart, prevEnd - prevStart));
    const bool nextVowel = inList(vowels, view.substr(nextStart, nextEnd - nextStart));
    if (traces(adapt) && prevVowel)
      std::printf("Previous = '%s' = vowel\n", std::string(view.substr(prevStart, prevEnd - prevStart)).c_str());
    if (traces(adapt) && nextVowel)
      std::printf("Next = '%s' = vowel\n", std::string(view.substr(nextStart, nextEnd - nextStart)).c_str());
    // In ".pau t ? aa t ? k .pau" the stop before "aa" ends the scan, so the one between "t" and
    // "k" stays too.
    if (nextVowel) return;
    if (!prevVowel) {
      if (traces(adapt)) std::printf("REMOVING GLOT!\n");
      text.erase(at, 2);  // the blank before the stop and the stop
      // Continues at the blank that followed the stop, which may open the next match. ".pau t ? k
      // .pau" becomes ".pau t k .pau", and of two stops in a row the second is still seen.
      from = at;
      continue;
    }
    // The kept stop follows a vowel. Searching from the stop itself lets its trailing blank begin
    // another match.
    from = stop;
  }
}

// Step 4: the longest stretch between two ".pau" tokens (the first on a tie), from the end of
// one to the start of the next, blanks included. Empty when there are fewer than two.
std::string_view longestStretch(std::string_view text) {
  std::vector<std::pair<size_t, size_t>> pauses;  // [start, end) of each ".pau" token
  size_t at = 0;
  while (at < text.size()) {
    while (at < text.size() && text[at] == ' ') ++at;
    const size_t start = at;
    while (at < text.size() && text[at] != ' ') ++at;
    if (at > start && text.substr(start, at - start) == kPause) pauses.emplace_back(start, at);
  }
  std::string_view best;
  bool found = false;
  // Written as k + 1 < size so that an empty list does not wrap around below zero.
  for (size_t k = 0; k + 1 < pauses.size(); ++k) {
    // Length is measured in characters, not phones: ".pau aa bb .pau t .pau" has stretches of 7 ("
    // aa bb ") and 3 (" t "), so the first is taken.
    const std::string_view stretch = text.substr(pauses[k].second, pauses[k + 1].first - pauses[k].second);
    if (!found || stretch.size() > best.size()) best = stretch, found = true;
  }
  return best;
}

// ---------------------------------------------------------------------------------------
// The acoustic net over enrollment frames.

struct Net {
  // openNet() sets one of the two pointers, and run() uses the convolutional net when it is there.
  // The object owns what it holds, so it must outlive every search fed from it.
  CnnNet* cnn = nullptr;
  DnnNet* dnn = nullptr;
  // `inputs` includes the bias: rows of 39 values belong to a net with 40 inputs.
  uint32_t inputs = 0, outputs = 0;
  Net() = default;
  Net(const Net&) = delete;
  Net& operator=(const Net&) = delete;
  ~Net() {
    cnnFree(cnn);
    dnnFree(dnn);
  }
  // `out` must have room for `outputs` values.
  void run(int16_t* row, int16_t* out) {
    if (cnn != nullptr) {
      cnnThink(cnn, row, out, nullptr);
      return;
    }
    DnnVector in{0, row}, result{0, out};
    dnnThink(dnn, &in, &result, nullptr);
  }
};

// The recogniser's net, names and feature period, as both searches need them; 0 or a code.
struct Recogniser {
  // Both pointers are borrowed from the caller's recogniser and are not freed here.
  const AdaptAcousticModel* model = nullptr;
  const Names* names = nullptr;
  float framePeriodMs = 0;
};

// Fills `out` only once every check has passed. Just the first acoustic model, feature entry and
// names object are looked at.
int checkRecogniser(AdaptObject* adapt, const AdaptRecog* recog, Recogniser* out) {
  const AdaptAcousticModel* model = recog->acousticModelCount > 0 ? recog->acousticModels : nullptr;
  // Told apart from the next check by its code: a convolutional model that is declared but null is
  // a bad argument, while a model of neither kind is a wrong task type.
  if (model != nullptr && model->cnnCount == 1 && model->cnn == nullptr) {
    adaptError(adapt, "called enrollmentCheckTrigger() with NULL nnetC");
    return ADAPT_ERROR_ARGUMENT;
  }
  if (model == nullptr ||
      !((model->cnnCount == 1 && model->cnn != nullptr) || (model->dnnCount == 1 && model->dnn != nullptr))) {
    adaptError(adapt, "enrollmentCheckTrigger(): unknown acoustic model type");
    return ADAPT_ERROR_TASK_TYPE;
  }
  if (recog->featureCount == 0 || recog->features == nullptr || recog->features->framePeriodQ9 <= 0) {
    adaptError(adapt, "enrollmentCheckTrigger(): unknown feature type");
    return ADAPT_ERROR_TASK_TYPE;
  }
  // Five parameters are needed because recognisePhrase() reads entry 0 and compileCandidate()
  // entries 1 to 4.
  if (recog->namesCount == 0 || recog->names == nullptr || recog->phoneParamCount < 5 ||
      recog->phoneParams == nullptr) {
    adaptError(adapt, "called enrollmentCheckTrigger() without names or phoneme-recognition parameters");
    return ADAPT_ERROR_ARGUMENT;
  }
  out->model = model;
  out->names = recog->names;
  // The period is stored in 1/512 ms, so 5120 gives 10 ms.
  out->framePeriodMs = static_cast<float>(recog->features->framePeriodQ9 / 512.0);
  return 0;
}

int openNet(AdaptObject* adapt, const AdaptAcousticModel* model, Net* net) {
  // The count alone decides here, since checkRecogniser() has already refused a null convolutional
  // net. When a model has both kinds, this one wins.
  if (model->cnnCount == 1) {
    net->cnn = cnnInit(model->cnn);
    if (net->cnn != nullptr) {
      net->inputs = model->cnn->sizes[0];
      net->outputs = model->cnn->sizes[2];
    }
  } else {
    net->dnn = dnnInitC(model->dnn);
    if (net->dnn != nullptr) {
      net->inputs = dnnNumInputs(net->dnn);
      net->outputs = dnnNumOutputs(net->dnn);
    }
  }
  if (net->cnn == nullptr && net->dnn == nullptr) {
    adaptError(adapt, "failure in call to cnnInit()");
    return ADAPT_ERROR_INTERNAL;
  }
  return 0;
}

// ---------------------------------------------------------------------------------------
// Enrollments and their alignments.

struct Alignment {
  // The three lists are owned and travel together: a move takes them all and leaves the source
  // empty, so no list is freed twice.
  ResultSeglist* levels[3] = {nullptr, nullptr, nullptr};  // word, phone, state
  Alignment() = default;
  Alignment(const Alignment&) = delete;
  Alignment& operator=(const Alignment&) = delete;
  Alignment(Alignment&& other) noexcept {
    for (int k = 0; k < 3; ++k) levels[k] = other.levels[k], other.levels[k] = nullptr;
  }
  Alignment& operator=(Alignment&& other) noexcept {
    if (this != &other) {
      clear();
      for (int k = 0; k < 3; ++k) levels[k] = other.levels[k], other.levels[k] = nullptr;
    }
    return *this;
  }
  ~Alignment() { clear(); }
  // Nulls each pointer after freeing it, as spotEnrollment() clears an alignment and fills it
  // again.
  void clear() {
    for (ResultSeglist*& level : levels) resultSeglistFree(level), level = nullptr;
  }
  // The word level stands for all three, because spotEnrollment() stores them together or not at
  // all.
  bool found() const { return levels[0] != nullptr; }
};

// One enrollment taken into the scoring: its clean frames over the energy span.
struct Take {
  // These pointers reach into the user's records, so the enrollment array must not be reallocated
  // while takes exist.
  AdaptTriggerEnrollData* enrollment = nullptr;
  AdaptTriggerEnrollStats* stats = nullptr;
  int16_t* const* rows = nullptr;
  uint32_t begin = 0, frames = 0;   // frames run: begin .. begin + frames - 1
  uint32_t duration = 1;            // energy end - energy begin, at least 1
  std::vector<int16_t> outputs;     // frames x net outputs, when computed once
};

// False for an enrollment without statistics, which therefore counts as recorded outside context.
bool inContext(const AdaptTriggerEnrollData& e) {
  return e.statsCount > 0 && e.stats != nullptr && (e.stats->flags & kContextFlag) != 0;
}

// An empty text counts as no pronunciation, the same as a null one.
const char* pronunciationOf(const AdaptTriggerEnrollData& e) {
  if (e.statsCount == 0 || e.stats == nullptr) return nullptr;
  const char* p = e.stats->pronunciation;
  return p != nullptr && p[0] != '\0' ? p : nullptr;
}

// Reads the statistics unchecked, so callers test usable() first.
Take takeEnrollment(AdaptTriggerEnrollData* e) {
  Take take;
  take.enrollment = e;
  take.stats = e->stats;
  const AdaptTriggerFeat* feat = e->featureSetCount > 0 ? e->featureSets : nullptr;
  const AdaptTriggerEnrollStats* st = e->stats;
  // Divides the scores later, hence at least 1 even for an empty or reversed span. It is not cut
  // to the stored frames, unlike `frames`.
  take.duration = st->energyEnd > st->energyBegin ? st->energyEnd - st->energyBegin : 1;
  // With nothing to run, the take keeps zero frames, and a search over it finds no spot.
  if (feat == nullptr || feat->rows == nullptr || feat->frameCount == 0 || st->energyBegin >= feat->frameCount)
    return take;
  take.rows = feat->rows;
  take.begin = st->energyBegin;
  // The energy end is itself a frame to run. A span of 20 to 50 in a set of 100 frames gives 31
  // frames with duration 30; a span of 20 to 120 is cut at frame 99 and gives 80 frames with
  // duration 100.
  const uint32_t last = st->energyEnd < feat->frameCount ? st->energyEnd : feat->frameCount - 1;
  take.frames = last >= take.begin ? last - take.begin + 1 : 0;
  return take;
}

int checkDimensions(AdaptObject* adapt, const std::vector<Take>& takes, const Net& net) {
  for (const Take& t : takes) {
    // The added 1 is the bias input. Takes without frames are passed over, since they may have no
    // feature set to read.
    if (t.frames > 0 && t.enrollment->featureSets[0].dimension + 1u != net.inputs) {
      adaptError(adapt, "input feature dimension doesn't match search dim.");
      return 19;
    }
  }
  return 0;
}

void computeOutputs(Net& net, Take& take) {
  // One row of net outputs after another, frame f of the take starting at f times `outputs`;
  // spotEnrollment() reads it with the same formula.
  take.outputs.assign(static_cast<size_t>(take.frames) * net.outputs, 0);
  for (uint32_t f = 0; f < take.frames; ++f)
    net.run(take.rows[take.begin + f], take.outputs.data() + static_cast<size_t>(f) * net.outputs);
}

// Runs the search over the enrollment's energy span and keeps the spot with the best duration
// score, moved to enrollment frames. The three filler outputs score 0.
Alignment spotEnrollment(FastSearch* fs, Net& net, const Take& take, bool reuse) {
  Alignment kept;
  fastSearchReset(fs, 1);
  int16_t* scores = fastSearchScoreVector(fs);
  const uint32_t n = fastSearchVectorLength(fs);
  std::vector<int16_t> row(net.outputs);
  for (uint32_t f = 0; f < take.frames; ++f) {
    // With `reuse` the row comes from computeOutputs(), which must have run on this take;
    // otherwise `row` is filled by the net just below.
    const int16_t* outputs = reuse ? take.outputs.data() + static_cast<size_t>(f) * net.outputs : row.data();
    if (!reuse) net.run(take.rows[take.begin + f], row.data());
    // The two lengths may differ, so only the shorter is copied and the rest of the search's
    // vector is zeroed.
    std::memcpy(scores, outputs, sizeof(int16_t) * (net.outputs < n ? net.outputs : n));
    for (uint32_t k = net.outputs; k < n; ++k) scores[k] = 0;
    // Done after the copy so that the last three entries are 0 even where net outputs were
    // written: with a vector of 8 these are entries 5, 6 and 7. The k <= n test guards shorter
    // vectors.
    for (uint32_t k = 1; k <= 3 && k <= n; ++k) scores[n - k] = 0;
    fastSearchFrame(fs);
    int32_t best = 2147483647;
    ResultSeglist *w = nullptr, *p = nullptr, *s = nullptr;
    // The low bit is added on the last frame only, so the mode is 2 throughout and 3 at the end.
    const int mode = 2 | (f + 1 == take.frames ? 1 : 0);
    if (fastSearchSpotResult(fs, &best, mode, &w, &p, &s) == 0 || w == nullptr || p == nullptr || s == nullptr)
      continue;
    // An equal score does not replace the spot already held, so the earlier one wins a tie.
    if (kept.found() && w->durScore <= kept.levels[0]->durScore) continue;
    kept.clear();
    // The search counts frames from the start of the span, and the offset moves them back: with a
    // begin of 20, search frame 5 becomes enrollment frame 25. Copies are kept because the search
    // goes on running.
    kept.levels[0] = resultSeglistCopy(w, take.begin);
    kept.levels[1] = resultSeglistCopy(p, take.begin);
    kept.levels[2] = resultSeglistCopy(s, take.begin);
  }
  fastSearchReset(fs, 1);
  return kept;
}

void replaceSegs(uint32_t* count, AdaptSeg** segs, const ResultSeglist* level) {
  // Each list's contents go first, then the array that holds them. The null test covers a count
  // left without an array.
  for (uint32_t k = 0; *segs != nullptr && k < *count; ++k) seglistClear(&(*segs)[k]);
  memFree(*segs);
  *segs = seglistFromResult(level);
  *count = *segs != nullptr ? 1 : 0;
}

void setText(uint16_t* length, char** field, const char* text) {
  // The old text is freed before the new one is copied, so `text` must not be the field's own
  // string. The 16-bit length includes the NUL and so allows 65534 characters.
  memFree(*field);
  *field = heapText(text);
  *length = static_cast<uint16_t>(std::strlen(text) + 1);
}

// Every feature set gets, per frame of the phrase, the output of the state segment holding it
// (phone list) and the search state the alignment passed through (state list); -1 elsewhere.
void relabel(AdaptTriggerEnrollData* e, const ResultSeglist* state, const Seglist* searchStates, uint32_t phraseBegin,
             uint32_t phraseEnd) {
  for (uint32_t f = 0; f < e->featureSetCount; ++f) {
    AdaptTriggerFeat& set = e->featureSets[f];
    // Label arrays are reused only if both exist and match the frame count; otherwise both are
    // replaced, so they stay the same length.
    if (set.labelCount != set.frameCount || set.phones == nullptr || set.states == nullptr) {
      memFree(set.phones);
      memFree(set.states);
      set.labelCount = set.frameCount;
      // The extra element keeps the request above zero bytes for a set without frames.
      set.phones = static_cast<int16_t*>(memAlloc(sizeof(int16_t) * (set.frameCount + 1)));
      set.states = static_cast<int16_t*>(memAlloc(sizeof(int16_t) * (set.frameCount + 1)));
    }
    // Wipes labels of an earlier alignment, which could otherwise survive outside the new phrase.
    for (uint32_t t = 0; t < set.labelCount; ++t) set.phones[t] = set.states[t] = -1;
    for (uint32_t k = 0; k < state->count; ++k) {
      const uint32_t from = state->begins[k] > phraseBegin ? state->begins[k] : phraseBegin;
      const uint32_t to = state->ends[k] < phraseEnd ? state->ends[k] : phraseEnd;
      // Segment ends are exclusive: a state from 20 to 24 labels frames 20 to 23. The second test
      // stops at the end of sets shorter than the alignment.
      for (uint32_t t = from; t < to && t < set.labelCount; ++t) {
        set.phones[t] = static_cast<int16_t>(state->ids[k]);
        // Indexed with the same k as `state`, so the two lists must have matching segments in the
        // same order.
        set.states[t] = static_cast<int16_t>(searchStates->ids[k]);
      }
    }
  }
}

// Writes one enrollment's alignment: segment lists, scores, phrase frames and frame labels.
int storeAlignment(AdaptObject* adapt, const SearchModel* search, AdaptTriggerEnrollData* e, const Alignment& a,
                   bool energyToo) {
  // The state list must hold at least one segment, as its first and last entries become the phrase
  // bounds; both callers check this beforehand.
  const ResultSeglist* state = a.levels[2];
  Seglist* modelSegs = seglistFromResult(state);
  Seglist* searchStates = nullptr;
  // Made before any statistic is touched, so a failure here leaves the enrollment as it was.
  const int rc = createStateSeglist(adapt, search, modelSegs, &searchStates);
  seglistFree(modelSegs);
  if (rc != 0) return rc;
  AdaptTriggerEnrollStats* st = e->stats;
  replaceSegs(&st->phoneSegCount, &st->phoneSegs, a.levels[1]);
  replaceSegs(&st->stateSegCount, &st->stateSegs, state);
  st->totalScore = a.levels[0]->totalScore;
  st->durScore = a.levels[0]->durScore;
  st->phraseBegin = state->begins[0];
  st->phraseEnd = state->ends[state->count - 1];
  // processEnrollInContext() asks for this to shrink the energy span from the whole recording to
  // the phrase; findBPWith() leaves the energy span alone.
  if (energyToo) st->energyBegin = st->phraseBegin, st->energyEnd = st->phraseEnd;
  relabel(e, state, searchStates, st->phraseBegin, st->phraseEnd);
  seglistFree(searchStates);
  return 0;
}

struct WordSearch {
  SearchModel* search = nullptr;
  FastSearch* fast = nullptr;
  WordSearch() = default;
  WordSearch(const WordSearch&) = delete;
  WordSearch& operator=(const WordSearch&) = delete;
  ~WordSearch() {
    // The fast search goes before the model it was compiled together with.
    fastSearchFree(fast);
    searchFree(search);
  }
};

int compileCandidate(AdaptObject* adapt, const AdaptTriggerEnrollSettings* settings, const AdaptRecog* recog,
                     const Recogniser& r, const char* pronunciation, WordSearch* out) {
  // The parameters are stored unsigned but hold signed numbers; the cast brings back, for example,
  // -320.
  const auto param = [&](int k) { return static_cast<int32_t>(recog->phoneParams[k]); };
  return compileWordFastSearch(adapt, ADAPT_TEMP_WORD, pronunciation, r.names, r.framePeriodMs, param(1), param(2),
                               param(3), param(4), &out->search, &out->fast, ADAPT_FIND_BP_WORD_DELAY, 0,
                               enrollParam(settings, kUseSideStatesParam));
}

// Enrollments that have a pronunciation keep their phrase bounds. This runs even if the caller
// then has nothing further to do.
void phraseFromEnergy(AdaptTriggerUser* user) {
  for (uint32_t k = 0; k < user->enrollmentCount; ++k) {
    AdaptTriggerEnrollData& e = user->enrollments[k];
    if (e.statsCount == 0 || e.stats == nullptr || pronunciationOf(e) != nullptr) continue;
    e.stats->phraseBegin = e.stats->energyBegin;
    e.stats->phraseEnd = e.stats->energyEnd;
  }
}

bool anyPronunciation(const AdaptTriggerUser* user) {
  for (uint32_t k = 0; k < user->enrollmentCount; ++k)
    if (pronunciationOf(user->enrollments[k]) != nullptr) return true;
  return false;
}

bool usable(const AdaptTriggerEnrollData& e) { return e.statsCount > 0 && e.stats != nullptr; }

// A candidate and its alignment on every enrollment taken.
struct Candidate {
  // The cleaned pronunciation, which is also what later candidates are compared with to skip
  // duplicates.
  std::string text;
  // Kept with the candidate because storing the winner's alignments needs its search model again.
  std::unique_ptr<WordSearch> search;
  // Parallel to the list of takes: entry j is the alignment on take j, and is empty when no spot
  // was found.
  std::vector<Alignment> alignments;
  double sum = 0;
};

// A null enrollment array is accepted when the count is 0.
int checkArguments(AdaptObject* adapt, const AdaptTriggerEnrollSettings* settings, const AdaptRecog* recog,
                   const AdaptTriggerUser* user) {
  if (adapt == nullptr || settings == nullptr || recog == nullptr || user == nullptr ||
      (user->enrollmentCount > 0 && user->enrollments == nullptr)) {
    adaptError(adapt, "called enrollmentCheckTrigger() with NULL pointer(s)");
    return ADAPT_ERROR_ARGUMENT;
  }
  return 0;
}

// Internal to this code: both callers turn it into 0, while other non-zero codes are returned as
// they are.
constexpr int kNothingToDo = -1;

// The common start of both searches: enrollments without a pronunciation are their energy span;
// without any pronunciation there is nothing to do; then the recogniser and its net.
int startRecognition(AdaptObject* adapt, const AdaptRecog* recog, AdaptTriggerUser* user, Recogniser* r, Net* net) {
  phraseFromEnergy(user);
  // Comes before the recogniser is checked, so a user without pronunciations succeeds even with an
  // incomplete recogniser.
  if (!anyPronunciation(user)) return kNothingToDo;
  if (int rc = checkRecogniser(adapt, recog, r); rc != 0) return rc;
  return openNet(adapt, r->model, net);
}

// Phoneme recognition of an in-context enrollment up to just past its phrase: the phones
// around the phrase become its pronunciation.
int recognisePhrase(AdaptObject* adapt, const AdaptRecog* recog, const Recogniser& r, Net& net,
                    AdaptTriggerEnrollData* e) {
  // Relies on the phrase bounds that storeAlignment() has just written.
  const auto* loop = static_cast<const PhonerecConst*>(recog->phoneRec);
  const AdaptTriggerFeat* feat = e->featureSetCount > 0 ? e->featureSets : nullptr;
  AdaptTriggerEnrollStats* st = e->stats;
  if (loop == nullptr || feat == nullptr || feat->rows == nullptr) {
    adaptError(adapt, "in processEnrollInContext(),unknown acoustic model");
    return ADAPT_ERROR_INTERNAL;
  }
  // The recogniser scores the names' real states: a net with other outputs would write past
  // its buffers.
  if (net.outputs != r.names->realStateCount) {
    adaptError(adapt, "in processEnrollInContext(), error in search");
    return ADAPT_ERROR_INTERNAL;
  }
  // Decoding starts at frame 0, so the speech before the phrase is recognised as well. A phrase
  // ending at frame 80 gives 105 frames, or fewer if the recording is shorter.
  const uint32_t frames =
      st->phraseEnd + kPhonerecTail < feat->frameCount ? st->phraseEnd + kPhonerecTail : feat->frameCount;
  // The parameter is a base-10 exponent in 1/512 steps: -2560 / 512 = -5, a beam of 0.00001.
  const double beam = std::pow(10.0, static_cast<int32_t>(recog->phoneParams[0]) / 512.0);
  PhonerecVar* rec = phonerecNew(loop, r.names, static_cast<float>(beam));
  int failed = rec == nullptr;
  if (!failed) {
    failed = net.cnn != nullptr
                 ? phonerecDecodeChar(rec, static_cast<int>(frames), feat->rows, net.cnn, nullptr)
                 : phonerecDecodeDeep(rec, static_cast<int>(frames), feat->rows, nullptr, net.dnn, nullptr);
  }
  ResultSeglist* phones = nullptr;
  int32_t score = 0, normScore = 0;
  // Zero phones count as a failure too, so the list below has entries.
  if (!failed && phonerecTraceBack(rec, &phones, &score, &normScore) <= 0) failed = 1;
  phonerecFree(rec);
  if (failed) {
    resultSeglistFree(phones);
    adaptError(adapt, "in processEnrollInContext(), error in search");
    return ADAPT_ERROR_INTERNAL;
  }
  int32_t first = -1, last = -1;
  for (uint32_t k = 0; k < phones->count; ++k) {
    // Two frames of slack at each edge. For a phrase from 50 to 80, a phone ending at 51 is left
    // out and one ending at 52 is the first kept; one beginning at 81 is still kept and one
    // beginning at 82 is not.
    if (first < 0 && phones->ends[k] >= st->phraseBegin + 2) first = static_cast<int32_t>(k);
    if (phones->begins[k] < st->phraseEnd + 2) last = static_cast<int32_t>(k);
  }
  if (traces(adapt) && first >= 0 && last >= first) {
    std::printf("keeping from %.0f to %.0f\n", static_cast<double>(phones->begins[first]),
                static_cast<double>(phones->ends[last]));
  }
  char* text = nullptr;
  int rc = 0;
  if (first < 0 || last < first) {
    // Stored like any other result, and pronunciationOf() then reads the empty text as no
    // pronunciation.
    text = heapText("");  // no phone near the phrase
  } else {
    // Trimmed before the conversion, so pauses outside the kept range play no part in the text.
    resultSeglistTrim(phones, first, last);
    rc = seglistToPronun(adapt, phones, &text, r.framePeriodMs);
  }
  resultSeglistFree(phones);
  // The stored length is 16 bits with the NUL, so 65534 characters is the most that fits. A longer
  // text is refused and the old pronunciation stays.
  if (rc == 0 && std::strlen(text) >= 0xffff) {
    adaptError(adapt, "in processEnrollInContext(), pronunciation too long to store");
    rc = ADAPT_ERROR_INTERNAL;
  }
  if (rc == 0) setText(&st->pronunciationLength, &st->pronunciation, text);
  memFree(text);
  return rc;
}

}  // namespace

extern "C" {

// On success the caller owns `cleaned`. A null pronunciation is no error: it gives ".pau" and zero
// vowels.
int pronunSanitize(AdaptObject* adapt, const AdaptTriggerEnrollSettings* settings, const char* pronunciation,
                   char** cleaned, int32_t* vowels) {
  if (cleaned == nullptr || vowels == nullptr || settings == nullptr) {
    adaptError(adapt, "called pronunSanitize() with NULL pointer(s)");
    return ADAPT_ERROR_ARGUMENT;
  }
  *cleaned = nullptr;
  *vowels = 0;
  if (pronunciation == nullptr) {
    *cleaned = heapText(kPause);
    return 0;
  }
  std::string text = pronunciation;
  // Whole tokens: a phone that merely begins with ".pau" is no frame.
  const std::vector<std::string_view> given = tokens(pronunciation);
  // "t aa" becomes ".pau t aa .pau", while a lone ".pau" passes both tests unchanged. Only one
  // pause is then present, so no stretch is found and the result is ".pau".
  if (given.empty() || given.front() != kPause) text = std::string(kPause) + " " + text;
  if (given.empty() || given.back() != kPause) text += std::string(" ") + kPause;
  // Follows the framing, which guarantees a blank and a token on both sides of each stop. The
  // views made below point into `text`, so it must not change after this.
  dropGlottalStops(adapt, settings->vowels, text);

  const std::string_view stretch = longestStretch(text);
  const std::vector<std::string_view> phones = tokens(stretch);
  size_t first = 0, last = phones.size();
  while (first < last && inList(settings->pauses, phones[first])) ++first;
  while (last > first && inList(settings->pauses, phones[last - 1])) --last;
  // A stretch made only of listed pauses is an error, for example ".pau sil .pau" with "sil"
  // listed. A stretch without any phone goes on and returns ".pau".
  if (!phones.empty() && first == last) {
    adaptError(adapt, "sanitize error: internal inconsistency");
    return ADAPT_ERROR_INTERNAL;
  }
  std::string result;
  if (first < last) {
    // From the blank before the first kept phone to the blank after the last one.
    const size_t begin = static_cast<size_t>(phones[first].data() - stretch.data()) - 1;
    // Each token in the stretch has a blank on either side, so one step outward stays inside it.
    // With "sil" a listed pause, ".pau sil t aa .pau" yields " t aa " with both outer blanks.
    const size_t end = static_cast<size_t>(phones[last - 1].data() + phones[last - 1].size() - stretch.data()) + 1;
    result = std::string(stretch.substr(begin, end - begin));
    // Counts the kept phones only; findBPWith() skips a candidate whose count is 0.
    for (size_t k = first; k < last; ++k) *vowels += inList(settings->vowels, phones[k]) ? 1 : 0;
  }
  if (tokens(result).empty()) {
    if (traces(adapt)) std::printf("nothing left in pronunciation... returning '%s'\n", kPause);
    *vowels = 0;
    *cleaned = heapText(kPause);
    return 0;
  }
  if (traces(adapt)) std::printf("RESULT=(%s)\n\n", result.c_str());
  *cleaned = heapText(result);
  return 0;
}

// Changes the list as well as writing the text: neighbours of a skipped pause get new bounds. The
// caller frees `text`.
int seglistToPronun(AdaptObject* adapt, ResultSeglist* phones, char** text, float framePeriodMs) {
  if (text == nullptr) {
    adaptError(adapt, "passed in NULL pointer for phnOut");
    return ADAPT_ERROR_ARGUMENT;
  }
  *text = nullptr;
  if (phones == nullptr) {
    adaptError(adapt, "attempt to write to NULL phn string");
    return ADAPT_ERROR_ARGUMENT;
  }
  std::string out;
  for (uint32_t k = 0; k < phones->count; ++k) {
    const char* label = phones->labels != nullptr && phones->labels[k] != nullptr ? phones->labels[k] : "";
    const double ms = (static_cast<double>(phones->ends[k]) - phones->begins[k]) * framePeriodMs;
    if (std::strcmp(label, kPause) == 0 && ms < kShortPauseMs) {
      if (traces(adapt)) std::printf("skipping short pause in pronunciation : %.2f ms\n", ms);
      // The neighbours share the skipped pause at its middle: for one from 40 to 50 the phone
      // before now ends at 45 and the phone after begins there. The pause keeps its own entry in
      // the list.
      const auto middle = static_cast<uint16_t>(std::lround((phones->begins[k] + phones->ends[k]) / 2.0));
      if (k > 0) phones->ends[k - 1] = middle;
      if (k + 1 < phones->count) phones->begins[k + 1] = middle;
      continue;
    }
    // The blank is written before a label, not after it, so a skipped pause leaves no doubled
    // blank.
    if (!out.empty()) out += ' ';
    out += label;
  }
  if (traces(adapt)) std::printf("Pronunciation: '%s'\n", out.c_str());
  *text = heapText(out);
  return 0;
}

// Keeps segments `first` to `last`, both included, and leaves the list untouched if the range is
// invalid.
void resultSeglistTrim(ResultSeglist* result, int32_t first, int32_t last) {
  if (result == nullptr || first < 0 || first > last || static_cast<uint32_t>(last) >= result->count) return;
  const auto f = static_cast<uint32_t>(first), l = static_cast<uint32_t>(last);
  const bool owns = result->ownsLabels == 1 && result->labels != nullptr;
  // Labels that fall outside the range are freed only if the list owns them, and before the move
  // below overwrites their pointers.
  for (uint32_t k = 0; owns && k < result->count; ++k) {
    if (k < f || k > l) memFree(const_cast<char*>(result->labels[k])), result->labels[k] = nullptr;
  }
  const uint32_t kept = l - f + 1;
  // Going upwards is needed because the source is never below the target. Keeping 2 to 4 of six
  // segments moves them to 0, 1 and 2.
  for (uint32_t k = 0; k < kept; ++k) {
    const uint32_t from = f + k;
    if (result->begins != nullptr) result->begins[k] = result->begins[from];
    if (result->ends != nullptr) result->ends[k] = result->ends[from];
    if (result->segmentScores != nullptr) result->segmentScores[k] = result->segmentScores[from];
    if (result->stateNumbers != nullptr) result->stateNumbers[k] = result->stateNumbers[from];
    if (result->ids != nullptr) result->ids[k] = result->ids[from];
    if (result->labels != nullptr) result->labels[k] = result->labels[from];
  }
  // Clears the tail, where pointers to labels that were moved down would otherwise remain a second
  // time.
  for (uint32_t k = kept; result->labels != nullptr && k < result->count; ++k) result->labels[k] = nullptr;
  result->count = kept;
}

// Candidates come from the takes' own pronunciations, and each is scored on every take.
// `reuseOutputs` trades memory for running the net once per frame instead of once per candidate,
// and `bestSum` may be null.
int findBPWith(AdaptObject* adapt, const AdaptTriggerEnrollSettings* settings, AdaptRecog* recog,
               AdaptTriggerUser* user, int includeContext, int reuseOutputs, double* bestSum) {
  if (int rc = checkArguments(adapt, settings, recog, user); rc != 0) return rc;
  Recogniser r;
  Net net;
  if (int rc = startRecognition(adapt, recog, user, &r, &net); rc != 0) return rc == kNothingToDo ? 0 : rc;

  std::vector<Take> takes;
  for (uint32_t k = 0; k < user->enrollmentCount; ++k) {
    AdaptTriggerEnrollData& e = user->enrollments[k];
    if (usable(e) && (includeContext || !inContext(e))) takes.push_back(takeEnrollment(&e));
  }
  // Comes before the net sees any row, since a row of another length does not match its inputs.
  if (int rc = checkDimensions(adapt, takes, net); rc != 0) return rc;
  // The net's outputs do not depend on the candidate: computed once, they serve every one.
  if (reuseOutputs)
    for (Take& t : takes) computeOutputs(net, t);

  std::unique_ptr<Candidate> best;
  std::vector<std::string> seen;
  for (const Take& source : takes) {
    const char* proposed = pronunciationOf(*source.enrollment);
    if (proposed == nullptr) continue;
    char* cleaned = nullptr;
    int32_t vowels = 0;
    // A pronunciation that cannot be cleaned costs only that candidate, whereas a failed
    // compilation further down ends the call.
    if (pronunSanitize(adapt, settings, proposed, &cleaned, &vowels) != 0) continue;
    auto candidate = std::make_unique<Candidate>();
    candidate->text = cleaned;
    memFree(cleaned);
    if (vowels == 0) {
      if (adapt->verbosity > 2) std::printf("pronun '%s' contains no vowels; skipping\n", candidate->text.c_str());
      continue;
    }
    bool duplicate = false;
    // Compares cleaned texts, so proposals that differ only in what the cleaning removes are
    // scored once.
    for (const std::string& s : seen) duplicate = duplicate || s == candidate->text;
    if (duplicate) {
      if (adapt->verbosity > 2) std::printf("\tskipping duplicate pronunciation '%s'\n", candidate->text.c_str());
      continue;
    }
    seen.push_back(candidate->text);
    candidate->search = std::make_unique<WordSearch>();
    if (compileCandidate(adapt, settings, recog, r, candidate->text.c_str(), candidate->search.get()) != 0) {
      adaptError(adapt, "in findBP(), error creating search");
      return ADAPT_ERROR_INTERNAL;
    }
    for (const Take& t : takes) {
      Alignment a = spotEnrollment(candidate->search->fast, net, t, reuseOutputs != 0);
      if (a.found()) {
        // The mean of both scores per frame of the energy span, so long enrollments do not
        // dominate: -600 and -300 over 30 frames add -15.
        candidate->sum += (static_cast<double>(a.levels[0]->totalScore) + a.levels[0]->durScore) / 2.0 / t.duration;
        if (int rc = mapSeglistPhones(adapt, r.names, a.levels[1]); rc != 0) return rc;
      } else {
        candidate->sum += kNoSpotScore;
      }
      // Also done for an enrollment without a spot, which keeps the index in step with `takes`.
      candidate->alignments.push_back(std::move(a));
    }
    if (best != nullptr && traces(adapt))
      std::printf("COMPARING CURR SCORE %.0f AGAINST %.0f\n", candidate->sum, best->sum);
    // A later candidate must be strictly better, so the earlier enrollment's proposal wins a tie.
    // The first candidate is taken whatever its sum.
    if (best == nullptr || candidate->sum > best->sum) {
      if (best != nullptr && traces(adapt)) std::printf("CURR SCORE IS MAX! %.0f > %.0f\n", candidate->sum, best->sum);
      best = std::move(candidate);
    }
  }
  if (best == nullptr) {
    adaptError(adapt, "Error probably caused by bad/noisy speech input");
    return ADAPT_ERROR_NO_CANDIDATE;
  }
  if (traces(adapt)) std::printf("BEST PRON: '%s'\n", best->text.c_str());
  // Written before the check below, so it can be set even when the call then fails.
  if (bestSum != nullptr) *bestSum = best->sum;
  // Every enrollment taken must have been found before any is changed.
  for (const Alignment& a : best->alignments) {
    if (!a.found() || a.levels[2]->count == 0) {
      adaptError(adapt, "in findBP(), no recognition results");
      return ADAPT_ERROR_INTERNAL;
    }
  }
  // Includes in-context enrollments that were not scored, because processEnrollInContext()
  // searches them for this text.
  for (uint32_t k = 0; k < user->enrollmentCount; ++k) {
    AdaptTriggerEnrollData& e = user->enrollments[k];
    if (usable(e)) setText(&e.stats->bestPronunciationLength, &e.stats->bestPronunciation, best->text.c_str());
  }
  // Stored one by one: if a later enrollment fails, those before it already carry the new
  // alignment.
  for (size_t j = 0; j < takes.size(); ++j) {
    if (int rc = storeAlignment(adapt, best->search->search, takes[j].enrollment, best->alignments[j], false); rc != 0)
      return rc;
  }
  return 0;
}

int findBP(AdaptObject* adapt, const AdaptTriggerEnrollSettings* settings, AdaptRecog* recog, AdaptTriggerUser* user,
           int includeContext) {
  return findBPWith(adapt, settings, recog, user, includeContext, 1, nullptr);
}

// Meant to follow findBP(), which supplies the best pronunciation; in-context enrollments without
// one are passed over.
int processEnrollInContext(AdaptObject* adapt, const AdaptTriggerEnrollSettings* settings, AdaptRecog* recog,
                           AdaptTriggerUser* user) {
  if (int rc = checkArguments(adapt, settings, recog, user); rc != 0) return rc;
  uint32_t outside = 0;
  for (uint32_t k = 0; k < user->enrollmentCount; ++k) outside += inContext(user->enrollments[k]) ? 0 : 1;
  // A user without enrollments passes this test and returns 0 from the common start.
  if (user->enrollmentCount > 0 && outside == 0) {
    adaptError(adapt, "All enrollments have context; at least one must not.");
    return ADAPT_ERROR_ALL_IN_CONTEXT;
  }
  Recogniser r;
  Net net;
  if (int rc = startRecognition(adapt, recog, user, &r, &net); rc != 0) return rc == kNothingToDo ? 0 : rc;
  const bool recognise = enrollParam(settings, kContextPostprocessParam) != 0;

  for (uint32_t k = 0; k < user->enrollmentCount; ++k) {
    AdaptTriggerEnrollData& e = user->enrollments[k];
    if (!usable(e) || !inContext(e) || e.stats->bestPronunciation == nullptr) continue;
    std::vector<Take> one{takeEnrollment(&e)};
    if (int rc = checkDimensions(adapt, one, net); rc != 0) return rc;
    WordSearch search;
    if (compileCandidate(adapt, settings, recog, r, e.stats->bestPronunciation, &search) != 0) {
      adaptError(adapt, "in processEnrollInContext(), error creating search");
      return ADAPT_ERROR_INTERNAL;
    }
    // The net is run frame by frame here, as each enrollment is searched for one pronunciation
    // only and stored outputs would not be used again.
    Alignment a = spotEnrollment(search.fast, net, one[0], false);
    if (!a.found()) {
      adaptError(adapt, "in processEnrollInContext(), no recognition results");
      return ADAPT_ERROR_INTERNAL;
    }
    // storeAlignment() reads the first and last state segments, so an empty list has to stop here.
    if (a.levels[2]->count == 0) {
      adaptError(adapt, "in processEnrollInContext(), zero-length result");
      return ADAPT_ERROR_INTERNAL;
    }
    if (int rc = mapSeglistPhones(adapt, r.names, a.levels[1]); rc != 0) return rc;
    if (traces(adapt)) std::printf("adding best alignments to enrollment data\n");
    if (int rc = storeAlignment(adapt, search.search, &e, a, true); rc != 0) return rc;
    if (recognise) {
      // Runs after the alignment is stored because it cuts the recognised phones by the new phrase
      // bounds. On failure the alignment stays and later enrollments are not processed.
      if (int rc = recognisePhrase(adapt, recog, r, net, &e); rc != 0) return rc;
    }
  }
  return 0;
}

}  // extern "C"
