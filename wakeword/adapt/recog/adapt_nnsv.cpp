// Speaker-verification nets: the phrase span of an enrollment, the enrollment of users into a
// speaker net, the per-user split and the score of a recording.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "wakeword/adapt/recog/wwe_adapt_nnsv.h"
#include "wakeword/adapt/model/wwe_adapt_noise_index.h"
#include "wakeword/core/wwe_runtime.h"
#include "wakeword/frontend/wwe_dnn.h"

namespace {

constexpr char kSpanNull[] = "NULL pointer in getBegAndEndFrame";
constexpr char kEnrollNull[] = "nnsvEnroll: invalid NULL pointers";
constexpr char kFewOutputs[] = "nnsvEnroll: not enough outputs in NNSV net";
constexpr char kBadNet[] = "nnsvEnroll: invalid NNSV net";
constexpr char kDimension[] = "nnsvEnroll: enrollment features do not fit the NNSV net";
constexpr char kNoiseReverb[] = "nnsvEnroll: mismatch in noise and reverb";
constexpr char kNoiseRange[] = "nnsvEnroll: noise features not consistent";
constexpr char kBackgroundMethod[] = "nnsvEnroll: data object not compatible with SV method";
constexpr char kBackgroundUnusable[] = "nnsvEnroll: unable to process background data";
constexpr char kThreadsOne[] = "Thread support is required, but not available";
constexpr char kThreadsMany[] = "nnsvEnroll: Thread support is required, but not available";
constexpr char kTrainOne[] = "nnsvEnroll: Error in dnnTrainM";
constexpr char kTrainMany[] = "nnsvEnroll: internal error in training";
constexpr char kSplitNull[] = "called splitNnsv with NULL pointer(s)";
constexpr char kSplitRange[] = "called splitNnsv with uIdx out of range";
constexpr char kSplitBogus[] = "called splitNnsv with bogus DNN";
constexpr char kSplitClone[] = "Error cloning fdnnC object";

constexpr int kNoThreadSupport = 38;  // the adaptation code for a trainer without threads
// A fixed seed makes the noise choices repeatable: the same enrollments and parameters lead to the
// same training rows.
constexpr uint32_t kRanSeed = 42;
// Features are Q12 integers: 4096 stands for 1.0.
constexpr float kQ12 = 4096.0f;
// With fewer frames than this beyond the threshold, a recording gets no score at all.
constexpr int kMinScoredFrames = 6;
// Upper share of the base outputs that may be listed as competing: with 10 outputs the list stops
// at 8.
constexpr double kCompetingCap = 0.8;

bool traces(const AdaptObject* adapt) { return adapt != nullptr && adapt->verbosity > 2; }

// Records the text and hands the code back, so that a check can report and return in one
// statement.
int fail(AdaptObject* adapt, const char* text, int code) {
  adaptError(adapt, text);
  return code;
}

// The float net's layer arithmetic: rows of layer i and where each layer's weights start.
struct FloatLayers {
  const DnnFC* net;
  uint32_t count() const { return net->layerCount; }
  // The top bit of a layer's kind marks a bias unit, which is counted in sizes but has no weight
  // row of its own.
  bool bias(uint32_t i) const { return (net->kinds[i] & 0x80) != 0; }
  uint32_t rows(uint32_t i) const { return net->sizes[i] - (bias(i) ? 1u : 0u); }
  uint32_t inputs() const { return rows(0); }
  // Offset of the first weight of layer i (i >= 1).
  size_t offset(uint32_t i) const {
    size_t at = 0;
    // A row is as wide as the whole previous layer, bias included. With sizes 41 and 17, both with
    // bias, and 5, layer 1 takes 16 x 41 = 656 weights, so layer 2 starts at 656.
    for (uint32_t k = 1; k < i; ++k) at += size_t{rows(k)} * net->sizes[k - 1];
    return at;
  }
};

// A feature set's frame i (the set has been checked to hold it).
const int16_t* frameOf(const AdaptTriggerFeat& set, uint32_t i) {
  if (set.values != nullptr) return set.values + size_t{i} * set.dimension;
  return set.rows[i];
}

// The set holds frameCount frames of `dimension` values that can be read.
bool setFits(const AdaptTriggerFeat& set, uint32_t dimension) {
  // An empty set passes whatever its dimension, since no frame of it is read.
  if (set.frameCount == 0) return true;
  if (set.dimension != dimension) return false;
  // Dividing rather than multiplying keeps large counts from overflowing: 4000 values of dimension
  // 40 hold 100 frames. The max avoids a division by zero.
  if (set.values != nullptr) return set.valueCount / std::max<uint32_t>(dimension, 1) >= set.frameCount;
  return set.rows != nullptr;
}

// Decides who gets an output. The checks and the vote share this test, and outputs are numbered
// over the eligible users alone: with slots 0 and 2 eligible, their labels are 0 and 1.
bool eligible(const AdaptTriggerUser& user) {
  return user.used > 0 && user.internal == 0 && user.enrollmentCount > 0 && user.enrollments != nullptr;
}

// Every set a noise-list entry can name (the index and its replacements).
template <typename Fn>
bool forEachNamedSet(const AdaptParamsNnsv& p, int32_t entry, Fn&& fn) {
  // Stops at the first set for which fn gives false.
  if (!fn(p.noiseIndexes[entry])) return false;
  if (p.reverbCount == 0) return true;
  // Indexing by entry relies on there being one record per noise-list entry, which nnsvEnroll
  // checks beforehand.
  const AdaptNoisyIdxReverb& r = p.reverbs[entry];
  if (r.third == nullptr) return true;
  for (uint16_t k = 0; k < r.count; ++k)
    if (!fn(r.third[k])) return false;
  return true;
}

// The training set under construction: L floats and a label per row.
struct Rows {
  // Values lie row after row, dimension floats each, with one label per row. Adding rows may move
  // the storage, so pointers into it are taken once the set is complete, as train does.
  uint32_t dimension = 0;
  std::vector<float> values;
  std::vector<uint16_t> labels;
  uint32_t count() const { return static_cast<uint32_t>(labels.size()); }
  void add(const int16_t* q12, uint16_t label) {
    for (uint32_t k = 0; k < dimension; ++k) values.push_back(q12[k] / kQ12);
    labels.push_back(label);
  }
};

struct Settings {
  float learnRate, learnRateDecay, minError, dropout, scale, momentum;
  int32_t epochs;
};

// Turns the parameters' thousandths into floats. A fraction in [0, 1) shortens training and raises
// the scale to match: 20 epochs, scale 1.0 and fraction 0.25 give 5 epochs and scale 4.0.
// Fractions below 0.01 count as 0.01, and at least one epoch remains. Other fractions,
// not-a-number included, change nothing.
Settings settingsOf(const AdaptParamsNnsv& p, float fraction) {
  Settings s{p.learnRate / 1000.0f, p.learnRateDecay / 1000.0f, p.minError / 1000.0f, p.dropout / 1000.0f,
             p.scale / 1000.0f,     p.momentum / 1000.0f,       p.epochs};
  if (fraction >= 0.0f && fraction < 1.0f) {
    const float x = std::max(fraction, 0.01f);
    s.epochs = std::max(1, static_cast<int32_t>(std::floor(s.epochs * x)));
    s.scale /= x;
  }
  return s;
}

// Checks the users' enrollments against the parameters before anything is computed: every set
// the noise list (and its reverb tables) can name exists, and every set read has L columns.
int checkEnrollments(AdaptObject* adapt, const AdaptParamsNnsv& p, const AdaptTriggerUserList& list, uint32_t L) {
  for (uint32_t s = 0; s < list.slotCount; ++s) {
    const AdaptTriggerUser& user = list.slots[s];
    if (!eligible(user)) continue;
    for (uint32_t k = 0; k < user.enrollmentCount; ++k) {
      const AdaptTriggerEnrollData& e = user.enrollments[k];
      if (e.featureSets == nullptr || e.featureSetCount == 0) continue;  // getBegAndEndFrame reports it
      // Set 0 is checked whatever the noise list says, because the vote always reads the clean
      // recording.
      if (!setFits(e.featureSets[0], L)) return fail(adapt, kDimension, ADAPT_ERROR_INTERNAL);
      for (int32_t n = 0; n < p.noiseIndexCount; ++n) {
        // The list is used as given, without noiseIndexList, so a negative entry such as
        // ADAPT_NOISE_ALL_NOISY counts as out of range here.
        const bool ok = forEachNamedSet(p, n, [&](int32_t index) {
          return index >= 0 && static_cast<uint32_t>(index) < e.featureSetCount;
        });
        if (!ok) return fail(adapt, kNoiseRange, ADAPT_ERROR_ENROLLMENT_ID);
        // This may index featureSets only because the range test above has already passed for the
        // same entries.
        const bool fits = forEachNamedSet(p, n, [&](int32_t index) { return setFits(e.featureSets[index], L); });
        if (!fits) return fail(adapt, kDimension, ADAPT_ERROR_INTERNAL);
      }
    }
  }
  return ADAPT_OK;
}

void printSettings(const Settings& s, const AdaptParamsNnsv& p) {
  std::printf("NNSV:\n");
  std::printf("\tlrate:           %f\n", s.learnRate);
  std::printf("\tdLearnRate:      %f\n", s.learnRateDecay);
  std::printf("\tminErr:          %f\n", s.minError);
  std::printf("\tepochs:          %d\n", s.epochs);
  std::printf("\tdropout:         %f\n", s.dropout);
  std::printf("\tscale:           %f\n", s.scale);
  std::printf("\tnumNoiseIdx:     %d\n", p.noiseIndexCount);
  std::printf("\tnumNoiseIdxRev:  %d\n", p.reverbCount);
  std::printf("\n");
}

// What the pass over the users leaves: the training rows, each user's assigned base output
// and the base outputs that compete with the users.
struct Votes {
  // Indexed by user label: the base output whose weights the user's new row starts from.
  std::vector<uint16_t> assigned;
  std::vector<uint16_t> competing;
  uint32_t users = 0;
};

// Runs the base net over the phrase of each enrollment's clean recording. The winning outputs vote
// for the user's base output, the summed outputs pick the competing ones, and frames won by an
// output other than 0 become training rows. The noisy copies then contribute the same frame
// positions without being run through the net.
int voteAndCollect(AdaptObject* adapt, const AdaptParamsNnsv& p, const AdaptTriggerUserList& list, DnnNet* handle,
                   uint32_t O, float scale, Rows* rows, Votes* out) {
  std::vector<float> input(rows->dimension), output(O), sums(O);
  std::vector<uint32_t> votes(O);
  std::vector<uint8_t> marks;
  // One generator serves all users, so the order of users, enrollments and list entries decides
  // which copies are picked.
  RanState* generator = ranNew(kRanSeed);
  int rc = ADAPT_OK;
  for (uint32_t s = 0; s < list.slotCount && rc == ADAPT_OK; ++s) {
    const AdaptTriggerUser& user = list.slots[s];
    if (!eligible(user)) continue;
    // This running number is the label of the user's rows and later the index of the user's output
    // row.
    const auto u = static_cast<uint16_t>(out->users++);
    if (traces(adapt)) std::printf("\tuser idx %u, num enrollments: %u\n", s, user.enrollmentCount);
    std::fill(votes.begin(), votes.end(), 0u);
    std::fill(sums.begin(), sums.end(), 0.0f);
    // Output 1 stands in until the user's last enrollment has been counted.
    out->assigned.push_back(1);
    for (uint32_t k = 0; k < user.enrollmentCount; ++k) {
      const AdaptTriggerEnrollData& e = user.enrollments[k];
      uint32_t begin = 0, end = 0;
      rc = getBegAndEndFrame(adapt, &e, &begin, &end);
      if (rc != ADAPT_OK) break;
      // An empty span adds no rows, but the loop body must still run on to the point where the
      // last enrollment settles the assignment.
      const bool skipped = begin >= end;
      const AdaptTriggerFeat& clean = e.featureSets[0];
      if (!skipped) {
        marks.assign(clean.frameCount, 0);
        // The span comes from the enrollment's statistics and may reach past the frames held,
        // hence the limit.
        for (uint32_t i = begin; i < std::min(end, clean.frameCount); ++i) {
          const int16_t* q12 = frameOf(clean, i);
          for (uint32_t d = 0; d < rows->dimension; ++d) input[d] = q12[d] / kQ12;
          DnnVector in{1, input.data()}, result{3, output.data()};
          dnnThink(handle, &in, &result, nullptr);
          // On a tie the lowest output wins, so a frame where output 0 shares the maximum counts
          // for output 0.
          const uint32_t e0 = static_cast<uint32_t>(std::max_element(output.begin(), output.end()) - output.begin());
          ++votes[e0];
          // Summed before frames won by output 0 are dropped, so those frames still weigh in the
          // choice of competing outputs.
          for (uint32_t o = 1; o < O; ++o) sums[o] += output[o];
          if (e0 == 0) continue;
          // Remembers the position so that the noisy copies below supply just the frames kept from
          // the clean recording.
          marks[i] = 1;
          rows->add(q12, u);
        }
      }
      // Votes add up over the user's enrollments and are settled at the last one. Output 0 is left
      // out: votes of 50, 3, 9 and 2 assign output 2. Without votes for outputs 1 and up, the
      // result is 1.
      if (k + 1 == user.enrollmentCount)
        out->assigned.back() = static_cast<uint16_t>(std::max_element(votes.begin() + 1, votes.end()) - votes.begin());
      if (skipped) continue;
      // Base outputs that fire less than the average for this user's frames compete with it.
      float mean = 0.0f;
      for (uint32_t o = 1; o < O; ++o) mean += sums[o];
      mean /= static_cast<float>(O - 1);
      // Repeated after each enrollment with a non-empty span, on sums that keep growing; an output
      // once listed stays listed, and the list is shared by all users. With a mean of 10 and scale
      // 0.5, outputs summing below 5 are added.
      for (uint32_t o = 1; o < O && static_cast<double>(out->competing.size()) / O < kCompetingCap; ++o) {
        if (sums[o] < mean * scale &&
            std::find(out->competing.begin(), out->competing.end(), o) == out->competing.end())
          out->competing.push_back(static_cast<uint16_t>(o));
      }
      for (int32_t n = 0; n < p.noiseIndexCount && rc == ADAPT_OK; ++n) {
        int32_t f = 0;
        rc = pickNoiseIndex(adapt, static_cast<uint32_t>(p.noiseIndexCount), p.noiseIndexes, static_cast<uint32_t>(n),
                            static_cast<uint32_t>(p.reverbCount), p.reverbs, generator, e.featureSetCount, &f);
        if (rc != ADAPT_OK) break;
        const AdaptTriggerFeat& set = e.featureSets[f];
        // Three limits apply: the phrase end, the length of the chosen copy, and the clean length,
        // which is also the size of marks.
        const uint32_t last = std::min({end, set.frameCount, clean.frameCount});
        for (uint32_t i = begin; i < last; ++i)
          if (marks[i] != 0) rows->add(frameOf(set, i), u);
      }
      if (rc != ADAPT_OK) break;
    }
  }
  ranFree(generator);
  return rc;
}

// Adds background vectors as rows of the impostor class. Must not be called without user rows,
// because method 1 divides by the rows per user.
int addBackground(AdaptObject* adapt, const AdaptParamsNnsv& p, int32_t method, float scale, const Votes& votes,
                  Rows* rows) {
  const uint32_t L = rows->dimension;
  const auto V = static_cast<uint32_t>(p.backgroundCount);
  uint32_t stride = 0;
  bool labelled = false;
  // A length that divides by L + 1 is read as labelled, one label before each vector, even if it
  // also divides by L: with L = 40, 1640 values are 40 labelled vectors, not 41 plain ones. A
  // length of zero lands here too and adds nothing.
  if (V % (L + 1) == 0) {
    stride = L + 1;
    labelled = true;
  } else if (V % L == 0) {
    if (method >= 2) return fail(adapt, kBackgroundMethod, ADAPT_ERROR_INTERNAL);
    stride = L;
  } else {
    return fail(adapt, kBackgroundUnusable, ADAPT_ERROR_INTERNAL);
  }
  const uint32_t N = V / stride;
  // The impostor class follows the users' labels 0 to U - 1, the same place rebuildLastLayer gives
  // its row.
  const uint16_t U = static_cast<uint16_t>(votes.users);
  auto vector = [&](uint32_t i) { return p.background + size_t{i} * stride + (labelled ? 1 : 0); };
  uint32_t used = 0;
  if (method == 1) {
    // Every s-th vector, s chosen to keep the impostors in proportion to one user's rows.
    const double perUser = static_cast<double>(rows->count()) / U;
    // With 1000 vectors, scale 1 and 200 rows per user, s is 5, so vectors 0, 5, ... 995 give 200
    // impostor rows. Scale 2 halves that. The lower limit of 1 keeps a vector from being taken
    // twice.
    const double s = std::max(N * static_cast<double>(scale) / perUser, 1.0);
    // Testing the rounded-up position keeps the rounded-down index used below inside the N
    // vectors.
    for (uint32_t i = 0; N > 0 && (i == 0 || std::ceil(i * s) < N); ++i) {
      rows->add(vector(static_cast<uint32_t>(std::floor(i * s))), U);
      ++used;
    }
  } else {
    for (uint32_t i = 0; i < N; ++i) {
      // Without labels the value is -1, which matches no 16-bit output number, so each vector is
      // used.
      const int32_t label = labelled ? p.background[size_t{i} * stride] : -1;
      // Background vectors labelled with a competing output are kept out of the impostor class.
      if (std::find(votes.competing.begin(), votes.competing.end(), label) != votes.competing.end()) continue;
      rows->add(vector(i), U);
      ++used;
    }
  }
  if (traces(adapt)) {
    const uint32_t total = V / (L + 1);
    std::printf("amount of background data used = %u/%u = %f\n", used, total,
                total > 0 ? static_cast<double>(used) / total : 0.0);
  }
  return ADAPT_OK;
}

// Replaces the last layer by one row per user (a copy of its assigned base row) and an
// impostor row made by the SV method.
int rebuildLastLayer(DnnFC* net, const Votes& votes, int32_t method) {
  FloatLayers layers{net};
  const uint32_t last = net->layerCount - 1;
  const uint32_t O = layers.rows(last);
  // The width includes the previous layer's bias unit, so its weight is copied along with each
  // row.
  const uint32_t width = net->sizes[last - 1];
  const size_t at = layers.offset(last);
  const float* base = net->weights + at;
  const size_t oldEnd = at + size_t{O} * width;
  const uint32_t U = votes.users;
  // Layer sizes are 16-bit, so the new output count has to fit.
  if (U + 1 > 0xffff) return ADAPT_ERROR_INTERNAL;
  // Values stored after the last layer's rows are carried over unchanged behind the new rows.
  const size_t trailing = net->weightCount - oldEnd;
  const size_t count = at + size_t{U + 1} * width + trailing;
  auto* weights = static_cast<float*>(memAlloc(count * sizeof(float)));
  if (weights == nullptr) return ADAPT_ERROR_INTERNAL;
  std::memcpy(weights, net->weights, at * sizeof(float));
  float* rows = weights + at;
  // Two users assigned to the same base output start from identical rows.
  for (uint32_t u = 0; u < U; ++u)
    std::memcpy(rows + size_t{u} * width, base + size_t{votes.assigned[u]} * width, width * sizeof(float));
  float* impostor = rows + size_t{U} * width;
  for (uint32_t w = 0; w < width; ++w) {
    double value = 0.0;
    // Method 1 builds the impostor row from base rows that are not a user's assigned one, output 0
    // left out. With one user and 10 outputs this is the mean of 8 rows.
    if (method == 1) {
      for (uint32_t u = 0; u < U; ++u)
        for (uint32_t o = 1; o < O; ++o)
          if (o != votes.assigned[u]) value += base[size_t{o} * width + w];
      // A net with no more outputs than users + 1 leaves no divisor: the sum stands.
      value /= std::max<int64_t>(int64_t{O} - U - 1, 1);
    } else if (method >= 2) {
      // From method 2 on, the impostor starts as the mean of the users' own rows. Any other method
      // but 1 leaves it at zero.
      for (uint32_t u = 0; u < U; ++u) value += base[size_t{votes.assigned[u]} * width + w];
      value /= U;
    }
    impostor[w] = static_cast<float>(value);
  }
  std::memcpy(rows + size_t{U + 1} * width, net->weights + oldEnd, trailing * sizeof(float));
  // The old weights are freed last because base points into them. From here on, pointer, count and
  // layer size change together, so the net stays consistent.
  memFree(net->weights);
  net->weights = weights;
  net->weightCount = static_cast<uint32_t>(count);
  net->sizes[last] = static_cast<uint16_t>(U + 1);
  return ADAPT_OK;
}

// Trains the rebuilt net in place on the collected rows. The trainer gets pointers into
// rows.values, so no row may be added once they are taken.
int train(AdaptObject* adapt, DnnFC* net, const Settings& s, Rows& rows, int32_t v, int32_t threads,
          void* progressUser, trainProgressFn progress) {
  std::vector<float*> pointers(rows.count());
  for (uint32_t i = 0; i < rows.count(); ++i) pointers[i] = rows.values.data() + size_t{i} * rows.dimension;
  TrainData set{};
  set.count = rows.count();
  set.featureDim = rows.dimension;
  set.frames = pointers.data();
  set.labels = rows.labels.data();
  // Two or more threads switch several arguments together: the minimum error is then passed as 0
  // and the training set is handed over a second time.
  const bool many = threads >= 2;
  // Gives "CPUx4" for four threads and "CPUx1" for one or fewer. The string must outlive the call,
  // since the device list only points to it.
  const std::string device = "CPUx" + std::to_string(many ? threads : 1);
  const char* devices[] = {device.c_str()};
  int32_t code = TRAIN_OK;
  const int32_t epochs = dnnTrainM(
      net, TRAIN_CROSS_ENTROPY | TRAIN_CLASS_SCALE, 0, s.epochs, s.learnRate, s.learnRateDecay,
      many ? 0.0f : 0.0001f, many ? 0.0f : s.minError, 0.0, s.dropout, s.momentum, 50.0f, 0.0f, 0.0f, 0.0f, 0, 0,
      nullptr, many ? 16u : 1u, 16u, 0, 0, 0, &set, nullptr, many ? &set : nullptr, nullptr, progressUser,
      progress, nullptr, devices, 1, v - 1, nullptr, &code, nullptr);
  // Missing thread support gets its own code, so callers can tell it from a failed training.
  if (code == TRAIN_ERR_THREADS) return fail(adapt, many ? kThreadsMany : kThreadsOne, kNoThreadSupport);
  if (code != TRAIN_OK || epochs < 0) return fail(adapt, many ? kTrainMany : kTrainOne, ADAPT_ERROR_INTERNAL);
  return ADAPT_OK;
}

}  // namespace

extern "C" {

// Intersects the energy and phrase spans, then trims both ends to frames with a positive phone.
// Energy 10 to 80 and phrase 20 to 95 give 20 to 80; positive phones from frame 23 to 70 narrow
// that to 23 to 71, the end being exclusive. Spans that do not overlap still return ADAPT_OK with
// begin at or past end, which callers must treat as empty.
int getBegAndEndFrame(AdaptObject* adapt, const AdaptTriggerEnrollData* enrollment, uint32_t* begin,
                      uint32_t* end) {
  if (enrollment == nullptr || begin == nullptr || end == nullptr || enrollment->stats == nullptr ||
      enrollment->statsCount == 0 || enrollment->featureSets == nullptr || enrollment->featureSetCount == 0)
    return fail(adapt, kSpanNull, ADAPT_ERROR_ARGUMENT);
  const AdaptTriggerEnrollStats& st = *enrollment->stats;
  uint32_t b = std::max(st.energyBegin, st.phraseBegin);
  uint32_t e = std::min(st.energyEnd, st.phraseEnd);
  const AdaptTriggerFeat& clean = enrollment->featureSets[0];
  // A missing phone list, or one longer than the recording, is ignored and the plain intersection
  // stands.
  if (clean.phones != nullptr && clean.labelCount <= clean.frameCount) {
    const uint32_t n = clean.labelCount;
    for (uint32_t i = b; i < n; ++i) {
      if (clean.phones[i] > 0) {
        b = i;
        break;
      }
    }
    // Only frames the phone list covers can move the end.
    if (e > 0 && b < e - 1) {
      for (uint32_t i = std::min(e - 1, n > 0 ? n - 1 : 0); n > 0 && i > b; --i) {
        if (clean.phones[i] > 0) {
          e = i + 1;
          break;
        }
      }
    }
  }
  *begin = b;
  *end = e;
  return ADAPT_OK;
}

// Checks its inputs, collects rows, rebuilds the last layer and trains, in that order. The net is
// first changed by rebuildLastLayer, so an earlier failure leaves it as it was, while a training
// failure leaves it with the new outputs.
int nnsvEnroll(AdaptObject* adapt, const AdaptParamsNnsv* params, const AdaptTriggerUserList* users, DnnFC* net,
               float fraction, int32_t v, int32_t method, int32_t threads, void* progressUser,
               trainProgressFn progress) {
  if (params == nullptr || users == nullptr || net == nullptr || (users->slotCount > 0 && users->slots == nullptr) ||
      (params->noiseIndexCount > 0 && params->noiseIndexes == nullptr) ||
      (params->reverbCount > 0 && params->reverbs == nullptr))
    return fail(adapt, kEnrollNull, ADAPT_ERROR_ARGUMENT);
  const AdaptTriggerUser* lastUser = nullptr;
  for (uint32_t s = 0; s < users->slotCount; ++s)
    if (eligible(users->slots[s])) lastUser = &users->slots[s];
  // With nobody to enroll, the call succeeds and the net keeps its outputs.
  if (lastUser == nullptr) return ADAPT_OK;

  const Settings settings = settingsOf(*params, fraction);
  if (traces(adapt)) printSettings(settings, *params);
  if (dnnCheckF(net) != 0 || net->layerCount < 2) return fail(adapt, kBadNet, ADAPT_ERROR_INTERNAL);
  FloatLayers layers{net};
  const uint32_t last = net->layerCount - 1;
  if (layers.bias(last)) return fail(adapt, kBadNet, ADAPT_ERROR_INTERNAL);
  const uint32_t O = layers.rows(last);
  // Output 0 is never assigned to a user, so three outputs are the least that leave a choice
  // between two.
  if (O <= 2) return fail(adapt, kFewOutputs, ADAPT_ERROR_INTERNAL);

  const AdaptTriggerEnrollData& first = lastUser->enrollments[0];
  if (first.featureSets == nullptr || first.featureSetCount == 0) return fail(adapt, kSpanNull, ADAPT_ERROR_ARGUMENT);
  const uint32_t L = first.featureSets[0].dimension;
  if (L == 0 || L != layers.inputs()) return fail(adapt, kDimension, ADAPT_ERROR_INTERNAL);
  // Reverb records are looked up by noise-list position, so the two counts must agree unless there
  // are no records.
  if (params->reverbCount != 0 && params->reverbCount != params->noiseIndexCount)
    return fail(adapt, kNoiseReverb, ADAPT_ERROR_INTERNAL);
  if (params->backgroundCount < 0 || (params->backgroundCount > 0 && params->background == nullptr))
    return fail(adapt, kBackgroundUnusable, ADAPT_ERROR_INTERNAL);
  if (const int rc = checkEnrollments(adapt, *params, *users, L); rc != ADAPT_OK) return rc;

  Rows rows;
  rows.dimension = L;
  Votes votes;
  DnnNet* handle = dnnInitF(net);
  if (handle == nullptr) return fail(adapt, kBadNet, ADAPT_ERROR_INTERNAL);
  int rc = voteAndCollect(adapt, *params, *users, handle, O, settings.scale, &rows, &votes);
  // The handle was opened on this net, so it is freed before rebuildLastLayer replaces the
  // weights.
  dnnFree(handle);
  if (rc != ADAPT_OK) return rc;
  if (rows.count() > 0) {
    rc = addBackground(adapt, *params, method, settings.scale, votes, &rows);
    if (rc != ADAPT_OK) return rc;
  }
  // Also done when no rows were collected: the net then has its user and impostor outputs, but
  // they remain untrained.
  rc = rebuildLastLayer(net, votes, method);
  if (rc != ADAPT_OK) return fail(adapt, kBadNet, rc);
  if (rows.count() == 0) return ADAPT_OK;
  return train(adapt, net, settings, rows, v, threads, progressUser, progress);
}

// Maps the mean margin from [-1, 1] to 0 to 1024: a mean of 0 scores 512, a mean of 0.5 scores
// 768. The threshold is in 1/1024 units, and margins whose size does not exceed it are left out of
// the mean.
int16_t nnsvScoreMargins(const float* margins, int32_t count, int32_t threshold) {
  if (margins == nullptr) return NNSV_NO_SCORE;
  const double least = threshold / 1024.0;
  double sum = 0.0;
  int32_t counted = 0;
  for (int32_t i = 0; i < count; ++i) {
    // A not-a-number margin fails this comparison and is skipped.
    if (std::fabs(margins[i]) > least) {
      sum += margins[i];
      ++counted;
    }
  }
  if (counted < kMinScoredFrames) return NNSV_NO_SCORE;
  // A net without probability outputs gives margins outside [-1, 1]: the score saturates.
  const double score = (0.5 + (sum / counted) * 0.5) * 1024.0;
  // Infinite margins of opposite sign can still make the sum not-a-number, which must not reach
  // the integer cast.
  if (std::isnan(score)) return NNSV_NO_SCORE;
  return static_cast<int16_t>(std::clamp(score, -32768.0, 32767.0));
}

// Scores frames first to end - 1. Each margin is output 0 minus the last output, which for a net
// from splitNnsv is the user against the impostor.
int16_t nnsvScore(const DnnCC* net, int16_t* const* frames, int32_t first, int32_t end, int32_t threshold) {
  if (net == nullptr || frames == nullptr || first < 0 || end <= first) return NNSV_NO_SCORE;
  DnnNet* handle = dnnInitC(net);
  if (handle == nullptr) return NNSV_NO_SCORE;
  const uint32_t outputs = dnnNumOutputs(handle);
  if (outputs < 2) {
    dnnFree(handle);
    return NNSV_NO_SCORE;
  }
  std::vector<float> output(outputs), margins;
  margins.reserve(static_cast<size_t>(end - first));
  for (int32_t i = first; i < end; ++i) {
    DnnVector in{0, frames[i]}, result{3, output.data()};
    dnnThink(handle, &in, &result, nullptr);
    margins.push_back(output[0] - output[outputs - 1]);
  }
  dnnFree(handle);
  return nnsvScoreMargins(margins.data(), static_cast<int32_t>(margins.size()), threshold);
}

// Cuts one user's net out of a multi-user net: the shared layers plus two outputs, user u first
// and the impostor second. The input net is not changed, and the caller owns the result.
DnnCC* splitNnsv(AdaptObject* adapt, const DnnFC* net, int32_t u) {
  if (net == nullptr) {
    adaptError(adapt, kSplitNull);
    return nullptr;
  }
  if (dnnCheckF(net) != 0 || net->layerCount < 2 || net->sizes[net->layerCount - 2] == 0 ||
      (net->kinds[net->layerCount - 1] & 0x80) != 0) {
    adaptError(adapt, kSplitBogus);
    return nullptr;
  }
  FloatLayers layers{net};
  const uint32_t last = net->layerCount - 1;
  const uint32_t outputs = layers.rows(last);
  // The last row is the impostor, so u must lie before it: with 4 outputs, 0 to 2 are valid.
  if (u < 0 || static_cast<uint32_t>(u) + 1 >= outputs) {
    adaptError(adapt, kSplitRange);
    return nullptr;
  }
  DnnFC* pair = dnnCopyF(net);
  if (pair == nullptr) {
    adaptError(adapt, kSplitClone);
    return nullptr;
  }
  // Rows u and the impostor row move to the front; the trailing values follow them.
  const uint32_t width = net->sizes[last - 1];
  float* rows = pair->weights + layers.offset(last);
  const size_t oldEnd = layers.offset(last) + size_t{outputs} * width;
  const size_t trailing = net->weightCount - oldEnd;
  // The move stays within the copy; for u = 0 source and target are the same row.
  std::memmove(rows, rows + static_cast<size_t>(u) * width, width * sizeof(float));
  // Read from the original net, because the moves in the copy may already have overwritten the
  // source.
  std::memmove(rows + width, net->weights + layers.offset(last) + size_t{outputs - 1} * width, width * sizeof(float));
  std::memmove(rows + 2 * size_t{width}, net->weights + oldEnd, trailing * sizeof(float));
  // Count and layer size must shrink together with the rows before the conversion, which works
  // from them.
  pair->weightCount = static_cast<uint32_t>(layers.offset(last) + 2 * size_t{width} + trailing);
  pair->sizes[last] = 2;
  DnnCC* result = dnnFToC(pair);
  dnnFreeF(pair);
  if (result == nullptr) adaptError(adapt, kSplitClone);
  return result;
}

}  // extern "C"
