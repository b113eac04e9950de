// PCA speaker models on hand-made vectors, users and nets: projection and pooled statistics
// against numpy, the per-phoneme averages, the merge's refusals and cluster-size limit, the
// score's range and the guards against division by zero.

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "common/testing/TestSupport.h"
#include "wakeword/adapt/library/adapt_pca_internal.h"
#include "wakeword/adapt/library/wwe_adapt_pca.h"
#include "wakeword/core/wwe_runtime.h"
#include "wakeword/frontend/features/wwe_feature_builders.h"
#include "wakeword/frontend/wwe_dnn.h"
#include "wakeword/frontend/wwe_fcontext.h"
#include "wakeword/adapt/recog/wwe_adapt_features.h"
#include "wakeword/search/testing/search_testing.h"

namespace {

using velmora::quillwren::testing::TempDir;

// The copy lives in memAlloc memory because the library's own free functions later release what
// the tests hand over. An empty list still gets room for one element, so the pointer refers to a
// real block, and the memcpy is skipped. The bytes are copied raw, so T must be a plain type.
template <typename T>
T* heapCopy(const std::vector<T>& values) {
  auto* out = static_cast<T*>(memAlloc(sizeof(T) * std::max<size_t>(values.size(), 1)));
  if (!values.empty()) std::memcpy(out, values.data(), sizeof(T) * values.size());
  return out;
}

// The caller owns the values and gives them back with adaptFreeFeatBuf, or lets pcaUserFree or
// pcaModelFree do it once the vector sits in a user or a model.
AdaptPcaFeatVec vec(const std::vector<int16_t>& values) {
  return AdaptPcaFeatVec{static_cast<uint32_t>(values.size()), heapCopy(values)};
}

// Two levels of ownership: the array is one block and each vector's values are another. To release
// it by hand, call adaptFreeFeatBuf on each element first, then memFree on the array.
AdaptPcaFeatVec* vecs(const std::vector<std::vector<int16_t>>& list) {
  auto* out = static_cast<AdaptPcaFeatVec*>(memAlloc(sizeof(AdaptPcaFeatVec) * std::max<size_t>(list.size(), 1)));
  for (size_t k = 0; k < list.size(); ++k) out[k] = vec(list[k]);
  return out;
}

std::vector<int16_t> values(const AdaptPcaFeatVec& v) { return std::vector<int16_t>(v.values, v.values + v.count); }

// A phoneme list as this layer writes it: a leading NUL, each name NUL-terminated.
std::string phonemeList(const std::vector<std::string>& names) {
  // The one-character string is the leading NUL. For {"a", "b"} the result is \0 a \0 b \0, five
  // bytes, so the length must travel with the data: strlen would give 0.
  std::string list(1, '\0');
  for (const auto& n : names) list += n + '\0';
  return list;
}

// Fields not set here are zero. A scale and a divisor of 1 leave the results unscaled, so a test
// passes other values just where it checks the scaling itself.
AdaptPcaParams params(uint16_t F, uint16_t scale = 1, uint16_t divisor = 1) {
  AdaptPcaParams p{};
  p.dimension = F;
  p.standardScale = scale;
  p.projectionDivisor = divisor;
  return p;
}

// A net of F inputs whose first output follows z[0] (o0 = sigmoid(w z0), o1 = sigmoid(-w z0)).
DnnCC* stepNet(uint32_t F, float weight) {
  // The input layer has F + 1 units because of its bias, so a row of weights is F + 1 long. With F
  // = 2 there are six weights, and index 3 (F + 1) is input 0 of the second row. The bias weights
  // stay 0, which makes both outputs equal at z0 = 0.
  const uint32_t sizes[] = {F + 1, 2}, kinds[] = {3, 0}, bias[] = {1, 0};
  DnnFC* f = dnnCreateF(2, sizes, kinds, bias, 1);
  for (uint32_t i = 0; i < f->weightCount; ++i) f->weights[i] = 0;
  f->weights[0] = weight;           // row 0, input 0
  f->weights[F + 1] = -weight;      // row 1, input 0
  DnnCC* c = dnnFToC(f);
  dnnFreeF(f);
  return c;
}

// A PCA user with identity statistics, the given recordings (vectors of dimension F), their
// training vectors and index stamps, an optional net.
struct UserSpec {
  // Defaults describe a two-phoneme, two-dimensional user without a net. Stamps shorter than the
  // recordings are filled up with 0, and a trainingCount of 0 means the number of training vectors
  // given.
  std::string name;
  std::string phonemes = phonemeList({"a", "b"});
  uint32_t F = 2;
  std::vector<std::vector<int16_t>> recordings;
  std::vector<int32_t> stamps;
  std::vector<std::vector<int16_t>> training;
  uint16_t trainingCount = 0;
  int32_t seed = 7;
  DnnCC* net = nullptr;
};

// Builds the user field by field in library memory, so that pcaUserFree can take it apart again.
// The net pointer is taken over, not copied: a spec with a net must build one user, and the test
// must not free the net itself.
AdaptPcaUser* makeUser(const UserSpec& s) {
  auto* u = static_cast<AdaptPcaUser*>(memAlloc(sizeof(AdaptPcaUser)));
  std::memset(static_cast<void*>(u), 0, sizeof(AdaptPcaUser));
  if (!s.name.empty()) {
    u->name = heapCopy(std::vector<char>(s.name.begin(), s.name.end() + 1));
    u->name[s.name.size()] = 0;
    // The stored length includes the terminating NUL, so "alice" gives 6.
    u->nameLength = static_cast<uint16_t>(s.name.size() + 1);
  }
  u->phonemes = heapCopy(std::vector<char>(s.phonemes.begin(), s.phonemes.end()));
  u->phonemesLength = static_cast<uint16_t>(s.phonemes.size());
  u->seed = s.seed;
  const std::vector<int16_t> zeros(s.F, 0), ones(s.F, 1);
  // Index 0 holds the identity statistics, mean 0 and deviation 1. Index 1 holds the rotated
  // statistics, those of the projected vectors; the values here are placeholders until
  // pcaRotatedStats or a test overwrites them.
  u->meanCount = 2, u->means = vecs({zeros, zeros});
  u->deviationCount = 2, u->deviations = vecs({ones, std::vector<int16_t>(s.F, 4096)});
  const uint32_t n = static_cast<uint32_t>(s.recordings.size());
  u->recordingCount = u->recordingsAllocated = n;
  u->vectors = vecs(s.recordings);
  // One zeroed alignment per recording: the per-recording arrays run in parallel, so each needs n
  // entries even where a test has no segments to give.
  u->alignments = static_cast<AdaptSeg*>(memAlloc(sizeof(AdaptSeg) * std::max<uint32_t>(n, 1)));
  std::memset(static_cast<void*>(u->alignments), 0, sizeof(AdaptSeg) * std::max<uint32_t>(n, 1));
  std::vector<int32_t> stamps = s.stamps;
  stamps.resize(n, 0);
  // Times and recording ids repeat the stamps. This keeps all three arrays n long, and a recording
  // can be recognised by its stamp after a merge has removed another.
  u->indexStamps = heapCopy(stamps);
  u->times = heapCopy(stamps);
  u->recordingIds = heapCopy(stamps);
  u->trainingVectorCount = static_cast<uint32_t>(s.training.size());
  u->trainingVectors = vecs(s.training);
  // The count can be set apart from the vectors, so a test can claim 40000 training vectors, and
  // so their weight in the pooling, without building them.
  u->trainingCount = s.trainingCount ? s.trainingCount : static_cast<uint16_t>(s.training.size());
  if (s.net != nullptr) {
    u->net = s.net;
    u->netCount = 1;
  }
  return u;
}

// pcaUserFree releases what the user points to, and memFree the struct, which makeUser allocated
// separately. A user on the stack needs just the first call.
void freeUser(AdaptPcaUser* u) {
  pcaUserFree(u);
  memFree(u);
}

// numpy's answer for a case file, as key -> values; empty when numpy is missing.
std::vector<std::vector<double>> reference(const TempDir& dir, const std::string& text, int* status) {
  // The case goes to the script as a text file, and the script answers with one line per result.
  // The key at the start of each answer line is read and dropped, so callers rely on the order of
  // the rows.
  dir.write("case.txt", text);
  const std::string command = "/usr/bin/python3 " + velmora::quillwren::testing::sourceDir() +
                              "/wakeword/adapt/tests/pca_reference.py " + dir.file("case.txt");
  FILE* pipe = popen(command.c_str(), "r");
  std::vector<std::vector<double>> out;
  // An answer line must fit in this buffer with its newline and NUL. fgets would return a longer
  // one in pieces, and the first number of the second piece would be taken for a key.
  char line[1 << 16];
  while (pipe != nullptr && std::fgets(line, sizeof line, pipe) != nullptr) {
    std::istringstream fields(line);
    std::string key;
    fields >> key;
    std::vector<double> row;
    double v = 0;
    while (fields >> v) row.push_back(v);
    out.push_back(row);
  }
  // pclose returns a wait status, not an exit code. If popen failed, rc is -1, which WIFEXITED
  // does not take for a normal exit, so the status becomes -1 and the caller's check for 0 fails.
  const int rc = pipe != nullptr ? pclose(pipe) : -1;
  *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  return out;
}

// Gives each test a fresh adapt object. wweAdaptInstall runs before Adapt_create, and the asserts
// stop a test from running on an object that was not created.
class Pca : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(wweAdaptInstall(), 0);
    ASSERT_EQ(Adapt_create(&adapt), 0);
    adapt->verbosity = 0;
  }
  void TearDown() override { Adapt_destroy(adapt); }
  AdaptObject* adapt = nullptr;
};

// Projects 24 values through a 24-row matrix and wants exactly the integers the script computes.
// Scale 3 and divisor 7 have no common factor, so leaving out either one or rounding differently
// shows in the result.
TEST_F(Pca, ProjectionEqualsNumpysProductScaleAndDivisor) {
  std::mt19937 random(11);
  std::uniform_int_distribution<int> value(-3000, 3000), weight(-4096, 4096);
  const uint32_t count = 24, F = 6;
  const AdaptPcaParams p = params(F, 3, 7);
  std::vector<int16_t> v(count);
  for (auto& x : v) x = static_cast<int16_t>(value(random));
  // Rows are two entries longer than the dimension F. The extra columns hold random weights too,
  // so the projection must stop at F = 6 and return n = 6.
  std::vector<std::vector<int16_t>> rowValues(count, std::vector<int16_t>(F + 2));
  for (auto& row : rowValues)
    for (auto& w : row) w = static_cast<int16_t>(weight(random));
  AdaptPcaFeatVec* rows = vecs(rowValues);
  std::vector<int16_t> out(count);
  uint32_t n = 0;
  ASSERT_EQ(pcaProject(adapt, &p, count, rows, count, v.data(), &n, out.data()), 0);
  ASSERT_EQ(n, F);

  std::ostringstream text;
  text << "project 3 7 " << F << "\nvalues";
  for (int16_t x : v) text << ' ' << x;
  for (const auto& row : rowValues) {
    text << "\nrow";
    for (int16_t w : row) text << ' ' << w;
  }
  TempDir dir;
  int status = 0;
  const auto expected = reference(dir, text.str() + "\n", &status);
  // The matrix is freed before the skip and the asserts, since each of these can leave the test
  // early.
  for (uint32_t k = 0; k < count; ++k) adaptFreeFeatBuf(&rows[k]);
  memFree(rows);
  // Exit code 77 from the script means numpy is missing. That skips the test, whereas another
  // nonzero code fails it.
  if (status == 77) GTEST_SKIP() << "numpy is not installed for /usr/bin/python3";
  ASSERT_EQ(status, 0);
  ASSERT_EQ(expected.size(), 1u);
  ASSERT_EQ(expected[0].size(), F);
  for (uint32_t i = 0; i < F; ++i) EXPECT_EQ(out[i], expected[0][i]) << "dimension " << i;
}

// Merging must weight each speaker by the number of training vectors. For dimension 0 the pooled
// mean should be near (1500 x -400 + 2500 x 700) / 4000 = 287.5, not the plain middle of 150. The
// pooled variance also needs the distance between the centres: 1710000 within plus about 283594
// between gives a deviation near 1412.
TEST_F(Pca, PooledRotatedMeansAndSdsEqualNumpyOverTheUnion) {
  // Two speakers' training vectors with different centres and spreads, their rotated
  // statistics from their own vectors, then merged.
  const uint32_t F = 5;
  std::mt19937 random(5);
  // Each dimension is shifted by a further 100, so swapped or repeated dimensions would give wrong
  // means.
  auto draw = [&](uint32_t count, double centre, double spread) {
    std::normal_distribution<double> d(centre, spread);
    std::vector<std::vector<int16_t>> out(count, std::vector<int16_t>(F));
    for (auto& row : out)
      for (uint32_t i = 0; i < F; ++i) row[i] = static_cast<int16_t>(std::lround(d(random) + 100.0 * i));
    return out;
  };
  UserSpec a{"alice"}, b{"bob"};
  a.F = b.F = F;
  a.training = draw(1500, -400, 900);
  b.training = draw(2500, 700, 1500);
  a.recordings = {std::vector<int16_t>(F, 0)};
  b.recordings = {std::vector<int16_t>(F, 0)};
  AdaptPcaUser* ua = makeUser(a);
  AdaptPcaUser* ub = makeUser(b);
  // This must come before the merge, which pools the statistics stored at index 1. Without it the
  // merge would combine the placeholders from makeUser instead of statistics of these vectors.
  ASSERT_EQ(wwe_adapt_pca::pcaRotatedStats(adapt, ua, F), 0);
  ASSERT_EQ(wwe_adapt_pca::pcaRotatedStats(adapt, ub, F), 0);
  const AdaptPcaParams p = params(F);
  AdaptPcaUser* merged = nullptr;
  // With an output pointer the merge builds a new user that the caller must free, next to the two
  // inputs. The null in third place means no continuous-adaptation parameters, so no limit on
  // recordings applies.
  ASSERT_EQ(pcaUserUpdate(adapt, &p, nullptr, ua, ub, &merged), 0);
  ASSERT_NE(merged, nullptr);
  EXPECT_STREQ(merged->name, "alice+bob");
  EXPECT_EQ(merged->trainingCount, 4000);
  EXPECT_EQ(merged->recordingCount, 2u);
  EXPECT_EQ(merged->trainingVectorCount, 4000u);
  EXPECT_EQ(merged->netState, ADAPT_PCA_NET_STATE_RESET);
  EXPECT_EQ(ua->trainingCount, 1500) << "with an output the first user stays as it was";

  std::ostringstream text;
  text << "pool " << F;
  for (const auto& row : a.training) {
    text << "\na";
    for (int16_t x : row) text << ' ' << x;
  }
  for (const auto& row : b.training) {
    text << "\nb";
    for (int16_t x : row) text << ' ' << x;
  }
  TempDir dir;
  int status = 0;
  const auto expected = reference(dir, text.str() + "\n", &status);
  // The results are copied out first, so all three users can be freed before the skip and the
  // asserts.
  const std::vector<int16_t> mean = values(merged->means[1]), sd = values(merged->deviations[1]);
  freeUser(merged);
  freeUser(ua);
  freeUser(ub);
  if (status == 77) GTEST_SKIP() << "numpy is not installed for /usr/bin/python3";
  ASSERT_EQ(status, 0);
  ASSERT_EQ(expected.size(), 2u);
  for (uint32_t i = 0; i < F; ++i) {
    // A difference of 1 is allowed because the merge starts from means and deviations already
    // rounded to 16-bit integers, while the script works on the raw vectors.
    EXPECT_LE(std::fabs(mean[i] - expected[0][i]), 1.0) << "mean " << i << ": " << mean[i] << " vs " << expected[0][i];
    EXPECT_LE(std::fabs(sd[i] - expected[1][i]), 1.0) << "sd " << i << ": " << sd[i] << " vs " << expected[1][i];
  }
}

// Follows one alignment through averaging and then standardising, where a missing phoneme has to
// stay recognisable in between. The value -32768 is the mark for missing, so an input of -32768
// counts as -32767 in the average and cannot produce the mark by itself.
TEST_F(Pca, PhonemeAveragesMarkMissingPhonemesAndPullInTheLastSegment) {
  // Frames of dimension 3; block 1..2 is averaged. Phonemes a, b, c; c never occurs, and the
  // alignment's last segment runs past the 6 frames.
  const std::vector<std::vector<int16_t>> rows = {{9, 10, -32768}, {9, 20, 4}, {9, 1, 1},
                                                  {9, 2, 2},       {9, 3, 3},  {9, 5, -6}};
  // These pointers lead into the rows' own storage, so rows must outlive the calls and must not be
  // resized.
  std::vector<const int16_t*> frames;
  for (const auto& r : rows) frames.push_back(r.data());
  const std::string list = phonemeList({"a", "b", "c"});
  // Ends are inclusive: 0..1 covers two frames. The second segment, 2..9, is cut to 2..5, which
  // gives (1 + 2 + 3 + 5) / 4 = 2.75, rounded to 3, and (1 + 2 + 3 - 6) / 4 = 0.
  std::vector<uint16_t> begins = {0, 2}, ends = {1, 9}, ids = {0, 1};
  AdaptSeg seg{2, begins.data(), ends.data(), ids.data(), nullptr};
  uint32_t n = 0;
  int16_t* out = nullptr;
  // Without a names object the segment ids are positions in the phoneme list, so 0 is a and 1 is
  // b. The output holds two values per listed phoneme, hence six, and belongs to the caller.
  ASSERT_EQ(adjustPhnAlignments(adapt, &seg, nullptr, 6, 3, frames.data(), 1, 2, list.data(),
                                static_cast<uint32_t>(list.size()), nullptr, 0, &n, &out), 0);
  ASSERT_EQ(n, 6u);
  // a: (10 + 20) / 2, (-32767 + 4) / 2 rounded away from zero; b: frames 2..5.
  EXPECT_EQ(std::vector<int16_t>(out, out + n), (std::vector<int16_t>{15, -16382, 3, 0, -32768, -32768}));
  EXPECT_EQ(ends[1], 9) << "the caller's alignment is not changed";

  // The missing block standardises to 0, the others by scale x (v - mean) / sd.
  const AdaptPcaParams p = params(6, 2);
  // With scale 2 the first value is 2 x (15 - 5) / 10 = 2 and the second is 2 x -16382 / 1 =
  // -32764, just inside 16 bits. The third has a value of 3 but a deviation of 0, and the guard
  // gives 0 instead of dividing. The last two are the missing phoneme's marks.
  AdaptPcaFeatVec mean = vec({5, 0, 0, 0, 0, 0}), sd = vec({10, 1, 0, 1, 1, 1});
  std::vector<int16_t> standard(n);
  uint32_t m = 0;
  ASSERT_EQ(pcaStandardize(adapt, &p, &mean, &sd, n, out, &m, standard.data()), 0);
  EXPECT_EQ(standard, (std::vector<int16_t>{2, -32764, 0, 0, 0, 0}));
  memFree(out);

  // Segments pulled back before a last one that starts beyond the frames cannot all fit.
  std::vector<uint16_t> b2 = {0, 1, 2}, e2 = {0, 1, 40}, i2 = {0, 1, 2};
  AdaptSeg tight{3, b2.data(), e2.data(), i2.data(), nullptr};
  EXPECT_EQ(adjustPhnAlignments(adapt, &tight, nullptr, 2, 3, frames.data(), 0, 3, list.data(),
                                static_cast<uint32_t>(list.size()), nullptr, 0, &n, &out), 3);
  EXPECT_STREQ(adapt->lastError, "error: can't adjust phn alignments");
  adaptFreeFeatBuf(&mean);
  adaptFreeFeatBuf(&sd);
}

// Bad input must come back as an error code, not a crash. In these cases 6 stands for missing
// parameters, 3 for arguments that do not fit together or lack something required, and 4 for a
// model without features.
TEST_F(Pca, RefusalsAndGuards) {
  const AdaptPcaParams p = params(2);
  int16_t v[2] = {1, 2}, out[4];
  uint32_t n = 0;
  // One value where two are needed. It serves as the short mean and deviation and also as the
  // single projection row for two values.
  AdaptPcaFeatVec one = vec({1});
  struct Case {
    const char* what;
    int rc;
    int expected;
  };
  uint32_t first = 0, width = 0, delta = 0;
  AdaptPca pca{};
  UserSpec s{"x"};
  s.recordings = {{0, 0}};
  s.training = {{0, 0}};
  AdaptPcaUser* a = makeUser(s);
  // Both lists are five bytes long, so comparing lengths would let them through. The merge has to
  // compare the contents, because the averaged blocks of the two users would stand for different
  // phonemes.
  s.phonemes = phonemeList({"a", "c"});  // one character apart
  AdaptPcaUser* b = makeUser(s);
  AdaptPcaUser* merged = nullptr;
  AdaptPcaUser copy{};
  // The calls run while this array is being filled, in the order written. The loop below just
  // compares the codes, so one wrong code does not hide the others.
  const Case cases[] = {
      {"standardise without parameters", pcaStandardize(adapt, nullptr, nullptr, nullptr, 2, v, &n, out), 6},
      {"standardise with a short mean", pcaStandardize(adapt, &p, &one, &one, 2, v, &n, out), 3},
      {"project without parameters", pcaProject(adapt, nullptr, 0, nullptr, 2, v, &n, out), 6},
      {"project with one row for two values", pcaProject(adapt, &p, 1, &one, 2, v, &n, out), 3},
      {"feature info with task name and model", getPcaFeatureInfo(adapt, "t", &pca, &first, &width, &delta), 3},
      {"feature info with neither", getPcaFeatureInfo(adapt, nullptr, nullptr, &first, &width, &delta), 3},
      {"feature info of a model without features", getPcaFeatureInfo(adapt, nullptr, &pca, &first, &width, &delta), 4},
      {"merge of phoneme lists one character apart", pcaUserUpdate(adapt, &p, nullptr, a, b, &merged), 3},
      {"score without a net", [&] {
         int32_t f = 0, l = 0, sc = 0;
         return pcaUserScore(adapt, &p, a, 1, 2, v, &f, &l, &sc);
       }(), 3},
      {"copy that is not full", pcaUserCopy(adapt, &copy, a, 0), 3},
  };
  for (const Case& c : cases) EXPECT_EQ(c.rc, c.expected) << c.what;
  // A refused merge must leave the output pointer untouched, so the caller has nothing to free.
  EXPECT_EQ(merged, nullptr);
  // The refused partial copy left the struct usable for a full one. The copy sits on the stack, so
  // pcaUserFree alone releases it, and it can be freed independently of a.
  EXPECT_EQ(pcaUserCopy(adapt, &copy, a, 1), 0);
  EXPECT_EQ(copy.recordingCount, 1u);
  EXPECT_EQ(copy.netState, ADAPT_PCA_NET_STATE_RESET);
  pcaUserFree(&copy);
  freeUser(a);
  freeUser(b);
  adaptFreeFeatBuf(&one);
}

// The score is (first - last) / 2 + 512. Outputs of 1024 and 0 give 1024, outputs of 0 and 1024
// give 0, and equal outputs give 512. The case limits leave a margin of 24 at the ends and 12 in
// the middle.
TEST_F(Pca, ScoreStaysWithinItsRangeWhateverTheNet) {
  // A steep net drives the probabilities to 0 and 1: the score saturates at 0 and 1024, and a
  // point on the boundary scores 512.
  const AdaptPcaParams p = params(2);
  UserSpec s{"x"};
  s.net = stepNet(2, 60.0f);
  s.recordings = {{0, 0}};
  AdaptPcaUser* u = makeUser(s);
  struct Case {
    int16_t z0;
    int32_t low, high;
  } cases[] = {{8000, 1000, 1024}, {-8000, 0, 24}, {0, 500, 524}};
  for (const Case& c : cases) {
    int16_t v[2] = {c.z0, 0};
    int32_t first = 0, last = 0, score = -1;
    ASSERT_EQ(pcaUserScore(adapt, &p, u, 0, 2, v, &first, &last, &score), 0);
    EXPECT_GE(score, c.low) << c.z0;
    EXPECT_LE(score, c.high) << c.z0;
    // Ties the score to the two outputs the call also returns, so the three cannot drift apart.
    EXPECT_EQ(score, (first - last) / 2 + 512);
  }
  freeUser(u);
}

// With oldVsBad at 1024 the coin must fall on the oldest recording, and at 0 on the one with the
// lowest score, so both outcomes are certain and no random draw has to be predicted.
TEST_F(Pca, ClusterLimitRemovesTheOldestOrTheWorstByTheCoin) {
  // Four recordings (two from each side) in a limit of three. Stamps: A's 5 and 9, B's 7 and 3
  // (3 is the oldest). On the step net, the recording with z0 = -900 scores lowest.
  const AdaptPcaParams p = params(2);
  struct Case {
    uint16_t oldVsBad;
    int32_t removedStamp;
  } cases[] = {{1024, 3}, {0, 9}};
  for (const Case& c : cases) {
    // The specs are built anew in each pass because the net made here passes to the user, and the
    // merge then drops it.
    UserSpec sa{"a"}, sb{"b"};
    sa.net = stepNet(2, 2.0f);
    sa.recordings = {{500, 0}, {-900, 0}};
    sa.stamps = {5, 9};
    sa.training = {{1, 1}, {2, 2}, {3, 3}, {4, 4}};
    sb.recordings = {{400, 0}, {300, 0}};
    sb.stamps = {7, 3};
    sb.training = {{5, 5}, {6, 6}, {7, 7}, {8, 8}};
    AdaptPcaUser* a = makeUser(sa);
    AdaptPcaUser* b = makeUser(sb);
    AdaptContAdaptParams ca{};
    ca.maxDataInCluster = 3;
    ca.oldVsBad = c.oldVsBad;
    // A null output means the merge happens in place: a takes in b's data, and b is still the
    // caller's to free. The first user's net is the one that scores, as b has none.
    ASSERT_EQ(pcaUserUpdate(adapt, &p, &ca, a, b, nullptr), 0) << c.oldVsBad;
    ASSERT_EQ(a->recordingCount, 3u);
    std::vector<int32_t> stamps(a->indexStamps, a->indexStamps + 3);
    EXPECT_EQ(std::count(stamps.begin(), stamps.end(), c.removedStamp), 0) << "old vs bad " << c.oldVsBad;
    // Eight training vectors belong to four recordings, two to each. Removing a recording takes
    // its share along, which leaves six, and trainingCount has to follow.
    EXPECT_EQ(a->trainingVectorCount, 6u);
    EXPECT_EQ(a->trainingCount, 6);
    EXPECT_EQ(a->netCount, 0) << "the net is dropped after a change";
    freeUser(a);
    freeUser(b);
  }
}

// The training count has 16 bits, and a total of 65535 is already refused while 65534 is pooled. A
// total of 1 is too small for a deviation, where a divisor of n - 1 would be 0.
TEST_F(Pca, CountsAtTheLimitOrOfOneLeaveTheStatisticsUnpooled) {
  const AdaptPcaParams p = params(2);
  struct Case {
    uint16_t nA, nB;
    bool meansPooled, sdsPooled;
  } cases[] = {{40000, 25535, false, false}, {40000, 25534, true, true}, {1, 0, true, false}};
  for (const Case& c : cases) {
    UserSpec sa{"a"}, sb{"b"};
    sa.trainingCount = c.nA;
    sb.trainingCount = c.nB ? c.nB : 0;
    sa.recordings = sb.recordings = {{0, 0}};
    AdaptPcaUser* a = makeUser(sa);
    AdaptPcaUser* b = makeUser(sb);
    b->trainingCount = c.nB;
    // Different values at index 1 make pooling visible as a change in a. For 40000 and 25534 the
    // mean moves from 100 to about 178.
    a->means[1].values[0] = 100, b->means[1].values[0] = 300;
    a->deviations[1].values[0] = 50, b->deviations[1].values[0] = 70;
    ASSERT_EQ(pcaUserUpdate(adapt, &p, nullptr, a, b, nullptr), 0);
    const bool meanMoved = a->means[1].values[0] != 100;
    const bool sdMoved = a->deviations[1].values[0] != 50;
    // With nB = 0 the second user has no weight: (1 x 100 + 0 x 300) / 1 is 100 again. The mean is
    // pooled but does not move, hence the extra condition.
    EXPECT_EQ(meanMoved, c.meansPooled && c.nB > 0) << c.nA << "+" << c.nB;
    EXPECT_EQ(sdMoved, c.sdsPooled) << c.nA << "+" << c.nB;
    EXPECT_LE(a->trainingCount, 65534);
    freeUser(a);
    freeUser(b);
  }
}

// The variance of seven equal vectors is 0. If it is formed as a difference of large squares,
// rounding can push it just below 0, and the square root would then be NaN. The mean must still
// come out exactly, also for the negative value.
TEST_F(Pca, RotatedSdOfEqualVectorsIsZeroNotNan) {
  UserSpec s{"x"};
  s.recordings = {{0, 0}};
  s.training = std::vector<std::vector<int16_t>>(7, {12345, -3});
  AdaptPcaUser* u = makeUser(s);
  ASSERT_EQ(wwe_adapt_pca::pcaRotatedStats(adapt, u, 2), 0);
  EXPECT_EQ(values(u->means[1]), (std::vector<int16_t>{12345, -3}));
  EXPECT_EQ(values(u->deviations[1]), (std::vector<int16_t>{0, 0}));
  freeUser(u);
}

// The net's classes of the phones said in the wake word's name ("kw-v", "kw_v" in a names object)
// are their phones to a list of plain phones; a list or a mapping that names a class itself is
// followed as it says.
TEST_F(Pca, KeywordClassesStandForTheirPhones) {
  const std::string plain = phonemeList({"h", "eI", "v", "E"});
  const std::string withClass = phonemeList({"h", "kw_v", "v"});
  const std::string none;
  // A mapping is a run of pairs, name NUL target NUL, and an empty target maps the name away. The
  // explicit lengths are needed because the string constructor would otherwise stop at the first
  // NUL.
  const std::string mapAway = std::string("kw_v\0\0", 6);
  const std::string mapToH = std::string("kw_E\0h\0", 7);
  const std::string mapPlain = std::string("E\0h\0", 4);
  // The full name is tried before its prefix is taken off. That is why a listed kw_v gives 1 and
  // not v's 2, and a mapped kw_E gives 0 and not E's 3. Once the prefix is off, the plain phone
  // still goes through the mapping: kw_E becomes E, then h, which is 0.
  const struct {
    const char* why;
    const std::string& list;
    const std::string& mapping;
    const char* name;
    int32_t index;
  } cases[] = {
      {"names object's class", plain, none, "kw_v", 2},
      {"net's class", plain, none, "kw-E", 3},
      {"plain phone", plain, none, "v", 2},
      {"class of a phone not listed", plain, none, "kw_k", -1},
      {"prefix alone", plain, none, "kw_", -1},
      {"no separator", plain, none, "kwv", -1},
      {"other prefix", plain, none, "xw_v", -1},
      {"listed class", withClass, none, "kw_v", 1},
      {"mapped away", plain, mapAway, "kw_v", -1},
      {"mapped to another phone", plain, mapToH, "kw_E", 0},
      {"class then the mapping of its phone", plain, mapPlain, "kw_E", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pcaPhoneIndex(c.list.data(), static_cast<uint32_t>(c.list.size()), c.mapping.data(),
                            static_cast<uint32_t>(c.mapping.size()), c.name),
              c.index)
        << c.why << ": " << c.name;
  }
}

TEST_F(Pca, PhonemeListsFromNamesAndMappings) {
  const std::string list = phonemeList({"h", "eI", "k"});
  const std::string mapping = std::string("h-C\0h\0.pau-C\0\0", 14);
  EXPECT_EQ(pcaPhonemeCount(list.data(), static_cast<uint32_t>(list.size())), 3u);
  EXPECT_EQ(pcaPhoneIndex(list.data(), static_cast<uint32_t>(list.size()), mapping.data(),
                          static_cast<uint32_t>(mapping.size()), "h-C"), 0);
  EXPECT_EQ(pcaPhoneIndex(list.data(), static_cast<uint32_t>(list.size()), nullptr, 0, "k"), 2);
  // Names must match in full: "e" is the start of "eI" but is not in the list.
  EXPECT_EQ(pcaPhoneIndex(list.data(), static_cast<uint32_t>(list.size()), nullptr, 0, "e"), -1);
  EXPECT_STREQ(pcaMapPhoneme(mapping.data(), static_cast<uint32_t>(mapping.size()), ".pau-C"), "");
  EXPECT_STREQ(pcaPhonemeName(list.data(), static_cast<uint32_t>(list.size()), 1), "eI");
  // A list whose last name lacks its NUL never hands that name out as text.
  const std::string cut = std::string("\0a\0bc", 5);
  EXPECT_EQ(pcaPhonemeCount(cut.data(), 5), 2u);
  EXPECT_EQ(pcaPhonemeName(cut.data(), 5, 1), nullptr);
}

}  // namespace

namespace {

// A small PCA model over 8-channel filter banks: phonemes a and b, identity statistics, a
// projection onto 4 components, one background user and a second of noise.
struct TinyModel {
  // Owns the adapt object, the feature configuration and the model, and frees them in its
  // destructor. wweAdaptInstall must have run before one is built.
  AdaptObject* adapt = nullptr;
  AdaptFeatureObC* config = nullptr;
  AdaptPca pca{};
  std::vector<int16_t> recording;
  std::vector<uint16_t> begins = {10, 30}, ends = {29, 49}, ids = {0, 1};

  explicit TinyModel(uint16_t useDelta, uint32_t noiseSamples = 16000) {
    Adapt_create(&adapt);
    adapt->verbosity = 0;
    config = static_cast<AdaptFeatureObC*>(memAlloc(sizeof(AdaptFeatureObC)));
    std::memset(config, 0, sizeof(AdaptFeatureObC));
    wwe::features::FbankParams fbank;
    fbank.channels = 8;
    config->fbank = wwe::features::buildFbank(fbank);
    config->fbankCount = 1;
    config->context = static_cast<FcontextDef*>(memAlloc(sizeof(FcontextDef)));
    *config->context = FcontextDef{8, 0, 0, 8, 0, nullptr};
    config->contextCount = 1;
    pca.featureObs = createRecog(adapt, config);
    pca.featureObCount = 1;
    // Deltas triple the 8 channels to 24. An averaged vector holds one block per phoneme, so with
    // two phonemes it has 16 values, or 48 with deltas, and the means, deviations and projection
    // rows must all match that number.
    const uint32_t width = useDelta ? 24 : 8, dims = 2 * width, F = 4;
    AdaptPcaParams p = params(F, 1, 16);
    p.useDelta = useDelta;
    // The Q10 fields hold the value times 1024, so both SNR limits are 20. A sub-length of 500 ms
    // is 8000 samples at 16 kHz, which fits into the default 16000 samples of noise. The noise
    // count of 3 is also the number of training vectors an enrollment yields.
    p.noiseSubLengthMs = 500, p.noiseCount = 3, p.minSnrQ10 = 20 * 1024, p.maxSnrQ10 = 20 * 1024;
    p.randScaleQ10 = 1024, p.inClassCount = 20, p.outClassCount = 20;
    p.learnRate = 100, p.learnRateDecay = 1000, p.maxIterations = 3;
    pca.paramCount = 1, pca.params = heapCopy(std::vector<AdaptPcaParams>{p});
    pca.meanCount = 1, pca.means = vecs({std::vector<int16_t>(dims, 0)});
    pca.deviationCount = 1, pca.deviations = vecs({std::vector<int16_t>(dims, 1)});
    std::vector<std::vector<int16_t>> rows(dims, std::vector<int16_t>(F, 0));
    // Input j feeds component j % 4, so without deltas component 0 adds up inputs 0, 4, 8 and 12
    // before the divisor of 16 applies.
    for (uint32_t j = 0; j < dims; ++j) rows[j][j % F] = 1;
    pca.projectionCount = dims, pca.projection = vecs(rows);
    const std::string list = phonemeList({"a", "b"});
    pca.phonemesLength = static_cast<uint32_t>(list.size());
    pca.phonemes = heapCopy(std::vector<char>(list.begin(), list.end()));
    std::mt19937 random(4);
    std::uniform_int_distribution<int> v(-3000, 3000);
    std::vector<int16_t> noise(noiseSamples);
    for (auto& s : noise) s = static_cast<int16_t>(v(random) / 4);
    pca.valueCount = noiseSamples, pca.values = heapCopy(noise);
    pca.backgroundUserCount = 1;
    // The background user needs just its recordings here. The memset leaves the other pointers
    // null and the counts 0, so no stray pointer is left in the fields that are not filled in.
    pca.backgroundUsers = static_cast<AdaptPcaUser*>(memAlloc(sizeof(AdaptPcaUser)));
    std::memset(static_cast<void*>(pca.backgroundUsers), 0, sizeof(AdaptPcaUser));
    std::vector<std::vector<int16_t>> background(2, std::vector<int16_t>(dims));
    for (auto& b : background)
      for (auto& x : b) x = static_cast<int16_t>(v(random));
    pca.backgroundUsers[0].recordingCount = 2, pca.backgroundUsers[0].vectors = vecs(background);
    // 0.6 s: two tones in turn over a low hiss.
    recording.resize(9600);
    for (size_t i = 0; i < recording.size(); ++i)
      recording[i] = static_cast<int16_t>(4000 * std::sin(i * (i < 4800 ? 0.11 : 0.37)) + v(random) / 30);
  }
  // Both model frees take the adapt object as an argument, so it has to be destroyed last.
  ~TinyModel() {
    pcaModelFree(adapt, &pca);
    destoryFeatureObC(adapt, config);
    Adapt_destroy(adapt);
  }
  // Enrolls the user from the one recording under id 42. The user is zeroed here, so callers may
  // pass an uninitialised struct, but one that is already filled must be freed first or its memory
  // is lost.
  int enroll(AdaptPcaUser* user) {
    float rate = 16000.0f;
    CntrWave wave{static_cast<uint32_t>(recording.size()), recording.data(), 1, &rate};
    AdaptSeg seg{2, begins.data(), ends.data(), ids.data(), nullptr};
    const CntrWave* waves[] = {&wave};
    const AdaptSeg* segs[] = {&seg};
    const int32_t id = 42;
    std::memset(static_cast<void*>(user), 0, sizeof(AdaptPcaUser));
    return pcaEnrollUser(adapt, 5, &pca, nullptr, 1, &id, waves, segs, user);
  }
};

// A range of SNRs that is empty or reversed must not break the random draw, so these enrollments
// succeed. Noise of 8000 samples is exactly the 500 ms sub-length and leaves no choice of where to
// start, which is refused with 3.
TEST(PcaEnroll, NoiseDrawsWithoutASpanAndDeltaFeatures) {
  ASSERT_EQ(wweAdaptInstall(), 0);
  struct Case {
    const char* what;
    uint16_t useDelta;
    int32_t minSnr, maxSnr;
    uint32_t noiseSamples;
    int expected;
  } cases[] = {
      {"minimum SNR equal to the maximum", 0, 20 * 1024, 20 * 1024, 16000, 0},
      {"minimum SNR above the maximum", 0, 30 * 1024, 10 * 1024, 16000, 0},
      {"an SNR range", 0, 10 * 1024, 30 * 1024, 16000, 0},
      {"deltas widen the blocks", 1, 10 * 1024, 30 * 1024, 16000, 0},
      {"noise no longer than the sub-length", 0, 10 * 1024, 30 * 1024, 8000, 3},
  };
  for (const Case& c : cases) {
    TinyModel model(c.useDelta, c.noiseSamples);
    model.pca.params->minSnrQ10 = c.minSnr, model.pca.params->maxSnrQ10 = c.maxSnr;
    uint32_t first = 9, width = 0, delta = 0;
    ASSERT_EQ(getPcaFeatureInfo(model.adapt, nullptr, &model.pca, &first, &width, &delta), 0);
    EXPECT_EQ(width, c.useDelta ? 24u : 8u) << c.what;
    AdaptPcaUser user;
    ASSERT_EQ(model.enroll(&user), c.expected) << c.what << ": " << (model.adapt->lastError ? model.adapt->lastError : "");
    if (c.expected != 0) continue;
    EXPECT_EQ(user.trainingVectorCount, 3u) << c.what;
    EXPECT_EQ(user.recordingIds[0], 42);
    // Two phoneme blocks of the width that getPcaFeatureInfo reported: 16 values, or 48 with
    // deltas.
    EXPECT_EQ(user.vectors[0].count, 2 * width);
    EXPECT_EQ(user.netCount, 1);
    // The draws are seeded from the recording: a second enrollment gives the same vectors.
    AdaptPcaUser again;
    ASSERT_EQ(model.enroll(&again), 0);
    for (uint32_t t = 0; t < 3; ++t)
      EXPECT_EQ(values(user.trainingVectors[t]), values(again.trainingVectors[t])) << c.what << " vector " << t;
    pcaUserFree(&user);
    pcaUserFree(&again);
  }
  // Clearing the pointer after the free matters, because the model's destructor would otherwise
  // free the same noise again.
  TinyModel silent(0);
  memFree(silent.pca.values);
  silent.pca.values = nullptr, silent.pca.valueCount = 0;
  int16_t** frames = nullptr;
  int count = 0, dim = 0;
  EXPECT_EQ(pcaNoiseFeatures(silent.adapt, &silent.pca, silent.recording.data(),
                             static_cast<uint32_t>(silent.recording.size()), nullptr, 0, 0, &frames, &count, &dim), 6);
}

// A voice B lying beyond user A as seen from the background (or off it altogether): A's net,
// trained against the background alone, is a half-space that takes B in. Trained against B's
// mean as well it keeps A and turns B away; a user of A's own voice split off by clustering
// (its mean on A's) is no other voice and leaves the net as the background alone makes it.
TEST(PcaEnroll, AUserTrainedAgainstTheOthersTurnsAwayAVoiceBeyondIt) {
  // Needed before the model is built, since this test does not use the fixture that installs the
  // library.
  ASSERT_EQ(wweAdaptInstall(), 0);
  TinyModel model(0);
  AdaptPcaParams& p = *model.pca.params;
  // More examples and iterations than the tiny model's defaults, so the nets settle clearly enough
  // for the score limits of 900 and 300 below.
  p.inClassCount = 240, p.outClassCount = 480, p.maxIterations = 30, p.learnRate = 300;
  AdaptPcaUser a, b, split;
  // All three enrollments use the same recording and the same seeded draws, so they start out
  // equal. That puts split's mean on A's, while b is changed by hand below.
  ASSERT_EQ(model.enroll(&a), 0) << model.adapt->lastError;
  ASSERT_EQ(model.enroll(&b), 0);
  ASSERT_EQ(model.enroll(&split), 0);
  const uint32_t dims = a.vectors[0].count, F = p.dimension;
  // B's recording: A's moved on away from the background's mean by three times A's offset.
  std::vector<int16_t> background(dims, 0), mine = values(a.vectors[0]), beyond(dims);
  const AdaptPcaUser& bg = model.pca.backgroundUsers[0];
  for (uint32_t i = 0; i < dims; ++i) {
    background[i] = static_cast<int16_t>((bg.vectors[0].values[i] + bg.vectors[1].values[i]) / 2);
    // With a background of 100 and A at 300, B lands at 300 + 3 x 200 = 900, on the same side as A
    // but further out. The clamp keeps the result within 16 bits.
    beyond[i] = static_cast<int16_t>(std::clamp(mine[i] + 3 * (mine[i] - background[i]), -32000, 32000));
  }
  std::vector<int16_t> projectedA(F), projectedB(F);
  uint32_t n = 0;
  ASSERT_EQ(pcaProject(model.adapt, &p, a.projectionCount, a.projection, dims, mine.data(), &n, projectedA.data()), 0);
  ASSERT_EQ(pcaProject(model.adapt, &p, a.projectionCount, a.projection, dims, beyond.data(), &n, projectedB.data()), 0);
  // B's statistics and training vectors: A's, moved by the offset of B's projection.
  for (uint32_t k = 0; k < F; ++k) {
    // Means at index 1 and training vectors are already projected, so the shift has to be taken
    // between the two projections and not between the raw recordings.
    const int shift = projectedB[k] - projectedA[k];
    b.means[1].values[k] = static_cast<int16_t>(std::clamp(a.means[1].values[k] + shift, -32768, 32767));
    for (uint32_t t = 0; t < b.trainingVectorCount; ++t)
      b.trainingVectors[t].values[k] =
          static_cast<int16_t>(std::clamp(a.trainingVectors[t].values[k] + shift, -32768, 32767));
  }
  // ASSERT macros cannot be used in a lambda that returns a value, so a failed call is recorded by
  // EXPECT and -1 is returned.
  const auto score = [&](const AdaptPcaUser& user, const std::vector<int16_t>& v) {
    int32_t first = 0, last = 0, s = -1;
    EXPECT_EQ(pcaUserScore(model.adapt, &p, &user, 0, dims, v.data(), &first, &last, &s), 0);
    return s;
  };
  // The baseline: A's net trained against the background alone. Each later training replaces this
  // net, so both scores are kept now for the comparison at the end.
  ASSERT_EQ(enrollPCA(model.adapt, &model.pca, &a, -1, -1, -1), 0);
  const int32_t ownAlone = score(a, mine), beyondAlone = score(a, beyond);
  EXPECT_GE(beyondAlone, 900) << "the background alone leaves a half-space (own " << ownAlone << ")";

  const AdaptPcaUser* others[] = {&b};
  ASSERT_EQ(enrollPCAAgainst(model.adapt, &model.pca, &a, others, 1), 0) << model.adapt->lastError;
  EXPECT_GE(score(a, mine), 900);
  EXPECT_LE(score(a, beyond), 300) << "alone " << beyondAlone;

  const AdaptPcaUser* sameVoice[] = {&split};
  // Exact equality is right here: split is too close to A to count as another voice, so the
  // training data are the same as for the baseline, and the training gives the same net again.
  ASSERT_EQ(enrollPCAAgainst(model.adapt, &model.pca, &a, sameVoice, 1), 0);
  EXPECT_EQ(score(a, mine), ownAlone);
  EXPECT_EQ(score(a, beyond), beyondAlone);

  // How far apart the users' means lie, in the background's spread: clustering takes users
  // closer than 0.2 for one voice, and trains users 0.3 or more apart against each other.
  double spreads = -1;
  ASSERT_EQ(pcaUsersApart(model.adapt, &model.pca, &a, &split, &spreads), 0);
  EXPECT_GE(spreads, 0.0);
  EXPECT_LT(spreads, 0.2);
  ASSERT_EQ(pcaUsersApart(model.adapt, &model.pca, &a, &b, &spreads), 0);
  EXPECT_GE(spreads, 0.3);
  pcaUserFree(&a);
  pcaUserFree(&b);
  pcaUserFree(&split);
}

}  // namespace

namespace {

TEST(PcaNames, PhonemeSetsStatesAndAlignmentsOverANamesObject) {
  // States "h-C", "eI-C", "k-C", ".pau-C" and the specials; the mapping names "h-C" as "h" and
  // maps "k-C" away.
  Names* names = wwsearch::testing::buildNames(wwsearch::testing::phoneInventory({"h", "eI", "k"}));
  const std::string mapping = std::string("h-C\0h\0k-C\0\0", 11);
  const auto mlen = static_cast<uint32_t>(mapping.size());
  char* list = nullptr;
  uint32_t length = 0;
  // "h-C" is listed under its mapped name, "k-C" drops out through its empty target, and "eI-C"
  // keeps its own name because no pair mentions it. The pause and the special states are left out
  // without a mapping. The list is the caller's to free.
  ASSERT_EQ(phnSetCheck(nullptr, names, mapping.data(), mlen, &list, &length), 0);
  EXPECT_EQ(std::string(list, length), phonemeList({"h", "eI-C"}));
  uint16_t* states = nullptr;
  uint32_t count = 0;
  // The way back from a list position to the states behind it: position 0 is "h", and the mapping
  // leads that to the state "h-C". Position 5 lies beyond the two entries and is refused with 3.
  ASSERT_EQ(phnListFind(nullptr, list, length, mapping.data(), mlen, names, 0, &states, &count), 0);
  ASSERT_EQ(count, 1u);
  EXPECT_STREQ(namesStateName(names, states[0]), "h-C");
  memFree(states);
  EXPECT_EQ(phnListFind(nullptr, list, length, mapping.data(), mlen, names, 5, &states, &count), 3);
  char* none = nullptr;
  uint32_t noneLength = 0;
  EXPECT_EQ(phnSetCheck(nullptr, nullptr, nullptr, 0, &none, &noneLength), 3) << "no names object";

  // Alignment IDs are states: "k-C" is mapped away and ".pau-C" is in no list.
  const uint16_t h = namesIndexOf(names, "h-C"), e = namesIndexOf(names, "eI-C"), k = namesIndexOf(names, "k-C"),
                 pau = namesIndexOf(names, ".pau-C");
  // One frame per segment, and frame values of different size, so the output shows which frames
  // were used. Given a names object, the ids are looked up as states and go through the mapping,
  // which leaves 20 for h and 300 for eI-C.
  std::vector<uint16_t> begins = {0, 1, 2, 3}, ends = {0, 1, 2, 3}, ids = {pau, h, e, k};
  const AdaptSeg seg{4, begins.data(), ends.data(), ids.data(), nullptr};
  const std::vector<std::vector<int16_t>> rows = {{1}, {20}, {300}, {4000}};
  std::vector<const int16_t*> frames;
  for (const auto& r : rows) frames.push_back(r.data());
  char* userList = nullptr;
  ASSERT_EQ(phnSetCheck(nullptr, names, mapping.data(), mlen, &userList, &length), 0);
  uint32_t n = 0;
  int16_t* out = nullptr;
  ASSERT_EQ(adjustPhnAlignments(nullptr, &seg, names, 4, 1, frames.data(), 0, 1, userList, length, mapping.data(), mlen,
                                &n, &out), 0);
  EXPECT_EQ(std::vector<int16_t>(out, out + n), (std::vector<int16_t>{20, 300}));
  memFree(out);
  memFree(list);
  memFree(userList);
  namesFree(names);
}

}  // namespace
