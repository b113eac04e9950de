// DSP export: the target table and value formats, the writers' outputs for every target
// compiled as C and compared with the binary form, their refusals, and "convert-embed".

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "common/testing/TestSupport.h"
#include "wakeword/core/dataflow_internal.h"
#include "wakeword/core/export/wwe_export.h"
#include "wakeword/core/tests/EngineTestTypes.h"
#include "wakeword/frontend/tests/ElementTesting.h"
#include "wakeword/search/testing/search_testing.h"

namespace {

namespace fs = std::filesystem;
using wwe::testing::drainStream;
using wwe::testing::Owned;

// Holds the two forms an export writer can fill. Both streams are owned here, so a test that makes
// a fresh pair for a case compares that case's output alone.
struct Streams {
  Owned<ByteStream> binary{wweStreamFromBuffer(1024, 1 << 24)};
  Owned<ByteStream> source{wweStreamFromBuffer(1024, 1 << 24)};
};

// Looks a platform up for tests that expect it to exist. A miss is reported with EXPECT, because
// gtest's ASSERT macros cannot be used in a function that returns a value, so the caller then goes
// on with a record that started out zeroed.
DspTarget target(const char* name) {
  DspTarget t{};
  EXPECT_EQ(dspTargetFind(name, &t), 0) << name;
  return t;
}

TEST(DspTargets, TableListsAndFindsEveryPlatform) {
  size_t count = 0;
  const char* const* names = dspTargetList(&count);
  ASSERT_EQ(count, 120u);
  // A set drops duplicates, so finding 120 entries in it as well shows that no platform name is
  // listed twice.
  std::set<std::string> unique(names, names + count);
  EXPECT_EQ(unique.size(), 120u);
  for (size_t k = 0; k < count; ++k) {
    DspTarget t{};
    ASSERT_EQ(dspTargetFind(names[k], &t), 0) << names[k];
    // The family code packs the first two letters of the name, first letter in the high byte. For
    // "pc38" that is 0x70 and 0x63, giving 0x7063.
    EXPECT_EQ(t.family, (static_cast<unsigned>(names[k][0]) << 8) | static_cast<unsigned>(names[k][1]));
  }
  // A literal check that does not lean on the formula above: 'a' is 97, and 97 * 256 + 97 = 24929.
  EXPECT_EQ(target("aa38").family, 24929);
  DspTarget none{};
  // An unknown number and a known name in capitals both return 1, so the lookup is case-sensitive
  // and does not fall back to a near match.
  EXPECT_EQ(dspTargetFind("pc39", &none), 1);
  EXPECT_EQ(dspTargetFind("PC38", &none), 1);
  const DspTarget pc38 = target("pc38");
  EXPECT_EQ(pc38.flavour, 1);
  EXPECT_EQ(pc38.addressUnit, 8);
  EXPECT_TRUE(pc38.generation1 && pc38.generation2 && !pc38.generation3);
  // The names differ by the trailing x alone, and the lookup must keep them apart as two entries
  // with different memory settings.
  EXPECT_TRUE(target("np34x").externalMemory && !target("np34").externalMemory);
}

TEST(DspTargets, ValuesAndOffsetsTakeTheTargetsWordFormat) {
  // 4660 is 0x1234, which shows the byte order and width: 34 12 on pc38, 12 34 on cr38, four bytes
  // on cc38 and three on wn38. Offsets are split into two 16-bit halves unless the target has
  // 24-bit values: pc38 puts the low half first, mi38 the high half, so 0x12345 becomes 1 and then
  // 0x2345 = 9029. On ca38 the byte offset 1000 is written as 500, because it counts 16-bit units.
  struct Case {
    const char* platform;
    bool offset;
    uint32_t value;
    // The expected bytes are built with an explicit length, since many contain zeros and a plain
    // literal would be cut at the first one.
    std::string bytes;
    std::string line;
  } cases[] = {
      {"pc38", false, 4660, std::string("\x34\x12", 2), " 4660,\t // 0x1234\n"},
      {"cr38", false, 4660, std::string("\x12\x34", 2), " 4660,\t // 0x1234\n"},
      {"cc38", false, 4660, std::string("\x00\x00\x12\x34", 4), "        4660,\t // 0x00001234\n"},
      {"wn38", false, 4660, std::string("\x34\x12\x00", 3), "     4660,\t // 0x001234\n"},
      {"ca38", true, 1000, std::string("\xf4\x01\x00\x00", 4), "  500, \t // 0x01f4\n    0, \t // 0x0000\n"},
      {"pc38", true, 1000, std::string("\xe8\x03\x00\x00", 4), " 1000, \t // 0x03e8\n    0, \t // 0x0000\n"},
      {"mi38", true, 0x12345, std::string("\x00\x01\x23\x45", 4), "    1, \t // 0x0001\n 9029, \t // 0x2345\n"},
      {"wn38", true, 1000, std::string("\xe8\x03\x00", 3), "     1000, \t // 0x0003e8\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.platform) + (c.offset ? " offset" : " value"));
    Streams s;
    const DspTarget t = target(c.platform);
    // The two return values mean different things. An offset reports its size in bytes, 3 on
    // 24-bit targets and otherwise 4, while a single value reports 1 even on cc38, where it fills
    // four bytes.
    if (c.offset) EXPECT_EQ(dspWriteOffset(&t, c.value, s.binary, s.source), t.values24 ? 3 : 4);
    else EXPECT_EQ(dspWriteShort(&t, static_cast<uint16_t>(c.value), s.binary, s.source), 1);
    EXPECT_EQ(drainStream(s.binary), c.bytes);
    EXPECT_EQ(drainStream(s.source), c.line);
  }
  Streams s;
  // Without a target the value is written as two bytes, low byte first, and a null source stream
  // means that no text form is wanted.
  EXPECT_EQ(dspWriteShort(nullptr, 4660, s.binary, nullptr), 1);
  EXPECT_EQ(drainStream(s.binary), std::string("\x34\x12", 2));
}

TEST(DspTargets, PhraseIndexAndLabels) {
  const char* words[] = {"hello", "", "stop"};
  // Phrase numbers start at 1 and an empty word takes none, so "stop" is 2 although it sits at
  // array index 2 behind the empty entry. "*nota" gets the next number after the phrases, 3, and a
  // word not in the list gives -1.
  EXPECT_EQ(dspPhraseIndex("hello", words, 3), 1);
  EXPECT_EQ(dspPhraseIndex("stop", words, 3), 2);
  EXPECT_EQ(dspPhraseIndex("*nota", words, 3), 3);
  EXPECT_EQ(dspPhraseIndex("go", words, 3), -1);
  char out[32];
  // Characters are replaced one for one, so the length does not change: the space, the slash and
  // the star become X, while letters, digits, the hyphen and the underscore stay.
  dspSanitizeLabel("net label-1_x/*", out, sizeof out);
  EXPECT_STREQ(out, "netXlabel-1_xXX");
}

// A small task: a seeded deep net with one speaker-verification net, a char net, a
// constant-feature record, a context and a search chain with its tuning.
struct Task {
  std::vector<wwe::dnn::testing::OwnedF> keep;
  DnnCC* net = wwe::element::testing::seededNet({24, 17, 9}, 5);
  DnnCC* sv = wwe::element::testing::seededNet({24, 13, 2}, 6);
  SearchModel* search = nullptr;
  // The view borrows the search built in the constructor. Changing search after construction, as
  // the test without priors does, is therefore seen by the writers through the view.
  FastSearchView view{};
  ImfccddC features{};
  MelFilterC filter{};
  FcontextDef* context = wwe::element::testing::contextDef(13, 2, 3, {});
  CnnC shallow{};
  // Backing store for the raw pointers in shallow. The vectors must not grow once the pointers are
  // set, and a Task must not be copied, because the copy would point into the first object and
  // both destructors would free the same nets.
  std::vector<int8_t> shallowWeights;
  std::vector<uint16_t> shallowScales;
  // Large enough for the flavour-13 source to be cut into two arrays (over 32767 values).
  CnnC bigShallow{};
  std::vector<int8_t> bigWeights;
  std::vector<uint16_t> bigScales;
  std::vector<std::string> wordTexts;
  std::vector<const char*> words;
  // A 4-bit net (log-sigmoid outputs: 4-bit nets take no softmax) and a one-codebook PQ
  // configuration naming the first word.
  DnnNC2* net4 = nullptr;
  Names* outputNames = wwsearch::testing::buildNames(wwsearch::testing::phoneInventory({"aa", "bb"}));
  DnnCC* codebook = wwe::element::testing::seededNet({12, 6, 2}, 8);
  NnpqPqiC3 pq{};
  // The values above 65535 sit beside small ones, so a table cut to 16 bits would show up in the
  // comparison. The lengths go with the counts set in the constructor: two entries beside
  // streamCount 2 and three beside normCount 3.
  std::vector<uint32_t> meanLimits{70000, 5}, scales{65536, 70000, 3}, wordOffsets{0}, phraseStarts{0};
  std::vector<uint16_t> countCaps{9, 10}, offsets{1, 2, 65535}, thresholds{1000};
  std::string pool;

  // The default first phrase is chosen to be awkward: it contains the sequence that ends a C
  // comment and a letter that takes two bytes in UTF-8. Both must survive in the generated header
  // without breaking it.
  explicit Task(std::vector<std::string> phraseWords = {"hi */ \xc3\xa9", "stop"}) {
    wwsearch::testing::SearchSpec spec = wwsearch::testing::randomSpec(12, 5, 7, true);
    spec.words = phraseWords;
    spec.framePeriodMs = 15.0f;
    // One prior for each start state. The writer places them right after the header values, which
    // SearchHeaderFollowsTheGeneration checks both with and without them.
    spec.entryScores.assign(spec.starts.size(), -40);
    search = wwsearch::testing::buildSearch(spec);
    view.search = search;
    view.maxBeam = 640;
    view.absFloor = -3200;
    view.shortPenalty = -16;
    view.longPenalty = -48;
    view.delayFrames = 20;
    features.flags = 5;
    filter.energyNorm = 5494;
    shallow.sizes[0] = 11;
    shallow.sizes[1] = 7;
    shallow.sizes[2] = 5;
    // One scale for each hidden and output unit: 7 + 5 = 12. The larger nets below follow the same
    // rule, with 255 + 5 = 260 and 128 + 5 = 133.
    shallow.scaleCount = 12;
    shallow.weightCount = 11 * 7 + 7 * 5;
    // Gives a repeatable spread of weights from -127 to 127, never -128. The subtraction runs in
    // unsigned arithmetic and wraps for small remainders, and the cast to int8_t brings the value
    // back: k = 0 gives -127, and k = 7 gives 259 % 255 - 127 = -123.
    for (uint32_t k = 0; k < shallow.weightCount; ++k) shallowWeights.push_back(static_cast<int8_t>(k * 37 % 255 - 127));
    for (uint32_t k = 0; k < shallow.scaleCount; ++k) shallowScales.push_back(static_cast<uint16_t>(1000 + k * 911));
    // The pointers are taken after the loops have finished, because push_back may move the
    // storage.
    shallow.weights = shallowWeights.data();
    shallow.scales = shallowScales.data();
    bigShallow.sizes[0] = 255;
    bigShallow.sizes[1] = 255;
    bigShallow.sizes[2] = 5;
    bigShallow.scaleCount = 260;
    // This makes 65025 + 1275 = 66300 weights, which at two to a 16-bit value is 33150 values,
    // past the 32767 that force a second array. The hidden part of 65025 bytes stays just under
    // the 65536 at which the shallow writer refuses, so the sizes cannot be raised freely.
    bigShallow.weightCount = 255 * 255 + 255 * 5;
    for (uint32_t k = 0; k < bigShallow.weightCount; ++k) bigWeights.push_back(static_cast<int8_t>(k * 13 % 255 - 127));
    bigScales.assign(260, 4000);
    bigShallow.weights = bigWeights.data();
    bigShallow.scales = bigScales.data();
    // The words are read back from the built search, so their number and order match what the
    // writers will look up rather than what the specification listed.
    for (uint32_t k = 0; k < search->wordCount; ++k) wordTexts.emplace_back(searchLabel(search, k));
    // A second loop is needed here. Growing wordTexts moves its strings, and a short string keeps
    // its characters inside the object, so pointers taken during the first loop could be left
    // dangling.
    for (const std::string& w : wordTexts) words.push_back(w.c_str());
    // The last activation code is 1, which the 4-bit form accepts. The refusal test builds a
    // similar net ending in code 4 to get the activation error.
    auto f = wwe::dnn::testing::seeded({24, 19, 9}, {3, 0, 1}, {1, 1, 0}, 9);
    net4 = dnnFToN(f.get());
    // The terminating zero is added as a real character so that size() counts it. An eight-byte
    // word gives a poolSize of 9, and the pool holds a complete C string at offset 0, where
    // wordOffsets points.
    pool = wordTexts[0] + '\0';
    pq.nets = codebook;
    pq.netCount = 1;
    pq.meanLimits = meanLimits.data();
    pq.countCaps = countCaps.data();
    pq.streamCount = 2;
    pq.scales = scales.data();
    pq.offsets = offsets.data();
    pq.normCount = 3;
    pq.featureCount = 3;
    pq.phraseCount = 1;
    pq.wordOffsets = wordOffsets.data();
    pq.phraseStarts = phraseStarts.data();
    pq.wordCount = 1;
    pq.textPool = pool.data();
    pq.poolSize = static_cast<uint32_t>(pool.size());
    pq.thresholds = thresholds.data();
    pq.vectorLength = 4;
    pq.moments = 2;
    pq.flags[1] = pq.flags[2] = pq.flags[7] = 1;
  }
  // Frees what the raw pointers own; the vectors, and the structures that merely point into them,
  // need nothing. The context's blocks go first because their address is read from the context
  // itself.
  ~Task() {
    dnnFreeN(net4);
    dnnFreeC(codebook);
    namesFree(outputNames);
    dnnFreeC(net);
    dnnFreeC(sv);
    searchFree(search);
    memFree(context->blocks);
    memFree(context);
  }

  // Builds a complete input for one platform. A null stream leaves that output unwritten, so
  // callers choose the forms they want. The result points into this Task, which must outlive its
  // use.
  DspSearchInput searchInput(const char* platform, ByteStream* binary, ByteStream* source, ByteStream* header) {
    DspSearchInput in{};
    in.handle = &view;
    in.grammarLabel = "grammarLabel";
    in.netLabel = "netLabel";
    in.comment = " * test task\n";
    in.frameConstant = 3000.0;
    // The first and third durations are set and the second stays 0, so a test can tell a converted
    // value from an absent one.
    in.durations[0] = -1000;
    in.durations[2] = -1000;
    in.source = source;
    in.binary = binary;
    in.header = header;
    in.platform = platform;
    // Takes the generation from the digits in the platform name, so "pc62u" gives 62 and a name
    // with none of the listed numbers gives 36. That makes "pc39" arrive with a generation the
    // writer knows, and the refusal must come from the platform name.
    in.generation = std::string(platform).find("62") != std::string::npos   ? 62
                    : std::string(platform).find("60") != std::string::npos ? 60
                    : std::string(platform).find("40") != std::string::npos ? 40
                    : std::string(platform).find("38") != std::string::npos ? 38
                    : std::string(platform).find("34") != std::string::npos ? 34
                                                                            : 36;
    // A nonzero listen window raises the version the search needs to 6.2.0, which the test over
    // the whole table expects for each target.
    in.listenWindow = 3;
    in.callFlags = 24;
    in.words = words.data();
    in.wordCount = static_cast<uint32_t>(words.size());
    in.windowConstant = 400;
    in.durationLimit = 300;
    in.epqFactor = 256;
    in.svThreshold = 4096;
    return in;
  }

  // The acoustic-model writer a target takes: V20 with constant features, the modular V20,
  // or the shallow file; -1 when none applies without PQ codebooks.
  int writeNet(const DspTarget& t, ByteStream* binary, ByteStream* source, char* version) {
    const std::string g = t.name;
    // Tested first because a target may take both kinds of net, as pc38 does. The shallow writer
    // at the end is therefore reached just by targets that have neither of the later generations.
    if (t.generation2)
      return deepOutputDnn(t.name, " * test net\n", net, sv, 1, nullptr, binary, source, &features, 3, version);
    if (t.generation3) {
      // Generation 60 takes a PQ configuration, 62 none; pc6x targets without unpacked weights
      // take the 4-bit net.
      const bool withPq = g.find("60") != std::string::npos;
      // A prefix test, then a look at the fifth character if there is one: "pc62" takes the 4-bit
      // net, "pc62u" does not, and "ks62" does not because its family differs. The length check
      // keeps g[4] from being read on four-letter names.
      const bool fourBit = g.rfind("pc6", 0) == 0 && g.size() > 4 ? g[4] != 'u' : g.rfind("pc6", 0) == 0;
      DspModularFrontEnd front{&filter, 1, context, withPq ? &pq : nullptr, outputNames, 0, words.data(),
                               static_cast<uint32_t>(words.size())};
      // The writer gets either the char net or the 4-bit net and a null for the other, the same
      // pairing the refusal test uses.
      return deepOutputDnnModular(t.name, " * test net\n", fourBit ? nullptr : net, sv, 1, fourBit ? net4 : nullptr,
                                  binary, source, &front, 3, version);
    }
    return deepOutputCnn(t.flavour == 13 ? &bigShallow : &shallow, "netLabel", " * test net\n", source, binary, 14, t.name,
                         3, &features, version);
  }
};

std::string readAll(ByteStream* s) { return drainStream(s); }

void writeFile(const fs::path& path, const std::string& bytes) {
  // The temporary stream is closed at the end of the statement, so the bytes are on disk before
  // the script starts. Binary mode keeps them unchanged.
  std::ofstream(path, std::ios::binary) << bytes;
}

// The outputs of one target: the phrase header, the search and (when written) the net, each
// in C source and binary form.
struct TargetFiles {
  // Empty net strings mean that no net was written for the target. checkWithGcc tests the source
  // string and then leaves out both net files.
  std::string header, searchBinary, searchSource, netBinary, netSource;
};

// Writes the outputs of every target, compiles each target's C source with gcc against the
// stub headers and compares it with the binary form (dsp_check.py).
void checkWithGcc(const std::vector<std::string>& words, const std::vector<std::pair<DspTarget, TargetFiles>>& all) {
  // mkdtemp fills in the X characters in place, so the pattern has to be a writable array and not
  // a pointer to a literal.
  char pattern[] = "/tmp/dsp-export-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const fs::path root(pattern);
  std::string json = "{\"words\": [";
  for (size_t k = 0; k < words.size(); ++k) {
    json += k == 0 ? "\"" : ", \"";
    // Words travel as hex digits so that quotes, slashes and non-ASCII bytes need no JSON
    // escaping; "hi" becomes 6869. Reading them as unsigned char matters, because a negative char
    // would be widened to eight digits and cut off by the small buffer.
    for (unsigned char c : words[k]) {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%02x", c);
      json += hex;
    }
    json += "\"";
  }
  json += "], \"targets\": [";
  for (size_t k = 0; k < all.size(); ++k) {
    const auto& [t, files] = all[k];
    const fs::path dir = root / t.name;
    fs::create_directories(dir);
    writeFile(dir / "header.h", files.header);
    writeFile(dir / "search.bin", files.searchBinary);
    writeFile(dir / "search.c", files.searchSource);
    if (!files.netSource.empty()) {
      writeFile(dir / "net.bin", files.netBinary);
      writeFile(dir / "net.c", files.netSource);
    }
    char entry[256];
    // Passes on the value width, byte order and address unit of the target, which the script needs
    // to interpret the binary file. The comma is put before each entry but the first, since JSON
    // allows none after the last.
    std::snprintf(entry, sizeof entry,
                  "%s{\"name\": \"%s\", \"values24\": %d, \"values32\": %d, \"bigEndian\": %d, \"addressUnit\": %d}",
                  k == 0 ? "" : ", ", t.name, t.values24, t.values32, t.bigEndian, t.addressUnit);
    json += entry;
  }
  // Closes the array and the outer object while writing. The file is made last, when the folders
  // of the targets it names are complete.
  writeFile(root / "targets.json", json + "]}");
  const std::string here = velmora::quillwren::testing::sourceDir() + "/wakeword/core/export/tests";
  const std::string command = "/usr/bin/python3 " + here + "/dsp_check.py " + root.string() + " " + here + "/stubs";
  // EXPECT rather than ASSERT, so that a failed comparison still reaches the removal of the
  // temporary folder.
  EXPECT_EQ(std::system(command.c_str()), 0);
  fs::remove_all(root);
}

// The shell returns 0 only if gcc can be started, and its output is discarded to keep the test log
// readable. Callers skip the comparison when it is absent.
bool haveGcc() { return std::system("gcc --version > /dev/null 2>&1") == 0; }

TEST(DspExport, EveryTargetsSourceCompilesAndMatchesItsBinaryForm) {
  if (!haveGcc()) GTEST_SKIP() << "gcc is not installed";
  Task task;
  size_t count = 0;
  const char* const* names = dspTargetList(&count);
  std::vector<std::pair<DspTarget, TargetFiles>> all;
  for (size_t k = 0; k < count; ++k) {
    const DspTarget t = target(names[k]);
    SCOPED_TRACE(t.name);
    Streams search, net;
    Owned<ByteStream> header(wweStreamFromBuffer(1024, 1 << 20));
    char version[DSP_VERSION_SIZE];
    // Two separate calls write the binary and the source form, so their agreement also shows that
    // the writer gives the same result when called again. The phrase header has a single form and
    // is asked for just once.
    DspSearchInput in = task.searchInput(t.name, search.binary, nullptr, header);
    ASSERT_EQ(deepOutputFastUSearch(&in, version), 0);
    in = task.searchInput(t.name, nullptr, search.source, nullptr);
    ASSERT_EQ(deepOutputFastUSearch(&in, version), 0);
    EXPECT_STREQ(version, "6.2.0");
    TargetFiles files{readAll(header), readAll(search.binary), readAll(search.source), "", ""};
    const int rc = task.writeNet(t, net.binary, net.source, version);
    // A negative result means that no net applies to the target, and the two net strings stay
    // empty. Any positive code is a refusal and fails the test with its text.
    if (rc >= 0) {
      ASSERT_EQ(rc, 0) << dspNetCodeText(rc);
      files.netBinary = readAll(net.binary);
      files.netSource = readAll(net.source);
      // These targets were given bigShallow, and the array name ending in 1 shows that the table
      // was really cut in two. The second part must also carry the storage keyword of the target's
      // memory.
      if (t.flavour == 13) {
        EXPECT_NE(files.netSource.find(t.externalMemory ? "_EXTMEM u16 _dnn_netLabel1[] = {" : "NDATA u16 _dnn_netLabel1[] = {"),
                  std::string::npos);
      }
    }
    all.emplace_back(t, files);
  }
  checkWithGcc(task.wordTexts, all);
}

TEST(DspExport, PhraseHeaderCarriesExactBytesAndASafeComment) {
  Task task;
  Streams s;
  Owned<ByteStream> header(wweStreamFromBuffer(1024, 1 << 20));
  char version[DSP_VERSION_SIZE];
  DspSearchInput in = task.searchInput("pc38", s.binary, nullptr, header);
  ASSERT_EQ(deepOutputFastUSearch(&in, version), 0);
  const std::string text = readAll(header);
  EXPECT_NE(text.find("#define PHRASE_0 \"SILENCE\"\t/* Legacy system phrase */\n"), std::string::npos);
  // The macro spells the phrase as one hex escape per byte, so the compiled string has exactly the
  // bytes of the word. The comment beside it is for reading: the star and slash are separated so
  // they cannot close it, and the two bytes of the accented letter become two question marks.
  EXPECT_NE(text.find("#define PHRASE_1 \"\\x68\\x69\\x20\\x2A\\x2F\\x20\\xC3\\xA9\"\t/* Phrase: hi * / ?? */\n"),
            std::string::npos)
      << text;
  // The two words of the task take numbers 1 and 2, so this phrase gets 3, in step with what
  // dspPhraseIndex returns for "*nota".
  EXPECT_NE(text.find("#define PHRASE_3 \"nota\"\t/* Legacy system phrase */\n"), std::string::npos);
  EXPECT_NE(text.find("extern u32 gs_grammarLabel;\n#ifndef NETLABEL\n#define NETLABEL\nextern u32 dnn_netLabel;\n"),
            std::string::npos);
}

// Header value n (1-based) of a little-endian search file.
uint16_t headerValue(const std::string& bytes, int n) {
  // Value n occupies bytes 2n - 2 and 2n - 1, so value 14 is read from bytes 26 and 27. The casts
  // to uint8_t keep bytes above 127 from being sign-extended into the other half. The caller must
  // pass at least 2n bytes.
  return static_cast<uint16_t>(static_cast<uint8_t>(bytes[2 * (n - 1)]) | static_cast<uint8_t>(bytes[2 * n - 1]) << 8);
}

TEST(DspExport, SearchHeaderFollowsTheGeneration) {
  struct Case {
    const char* platform;
    int generation;
    // Both platforms get the same -1000, 0, -1000 from searchInput, yet the stored numbers differ,
    // which shows that the conversion depends on the generation. The 0 in the middle stays 0 in
    // both.
    uint16_t durations[3];
  } cases[] = {{"pc38", 38, {32, 0, 32}}, {"pc36", 36, {4096, 0, 16}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.platform);
    Task task;
    Streams s;
    char version[DSP_VERSION_SIZE];
    DspSearchInput in = task.searchInput(c.platform, s.binary, nullptr, nullptr);
    in.generation = c.generation;
    ASSERT_EQ(deepOutputFastUSearch(&in, version), 0);
    const std::string bytes = readAll(s.binary);
    EXPECT_EQ(headerValue(bytes, 1), c.generation);
    for (int k = 0; k < 3; ++k) EXPECT_EQ(headerValue(bytes, 7 + k), c.durations[k]);
    EXPECT_EQ(headerValue(bytes, 14), 27);   // the window value of 400
    EXPECT_EQ(headerValue(bytes, 15), 200);  // 3000 / 15
    // Header value 37 is a byte offset: 51 values of two bytes end at 102.
    EXPECT_EQ(headerValue(bytes, 37), 102);  // priors right after the 51 header values
  }
  // Without priors the pool starts where they would.
  Task task;
  // Dropping the count alone is enough to remove the priors from the file. Their offset becomes 0
  // and the pool offset, value 38, moves up to 102.
  task.search->entryScoreCount = 0;
  Streams s;
  char version[DSP_VERSION_SIZE];
  DspSearchInput in = task.searchInput("pc38", s.binary, nullptr, nullptr);
  // With neither priors nor a listen window the file asks for nothing recent, and the reported
  // version falls from 6.2.0 to 3.4.0.
  in.listenWindow = 0;
  ASSERT_EQ(deepOutputFastUSearch(&in, version), 0);
  const std::string bytes = readAll(s.binary);
  EXPECT_EQ(headerValue(bytes, 37), 0);
  EXPECT_EQ(headerValue(bytes, 38), 102);
  EXPECT_STREQ(version, "3.4.0");
}

// With the names objects of the search: attributes capped by unit name, the pause flag, the
// pause state in the header, and the output map with the unit durations of the phone
// outputs; an output no unit names is refused with 41, as is an output map shorter than the
// final states.
TEST(DspExport, SearchWithUnitNamesCarriesTheirDurations) {
  Names* names = wwsearch::testing::buildNames(wwsearch::testing::phoneInventory({"aa", "bb"}));
  const Names* tables[] = {names};
  // The rows change one thing at a time from the first: a phone missing from the inventory, two
  // final states for a map of one entry, and no output map at all. The last is accepted and simply
  // leaves the map out.
  struct Case {
    const char* phone;
    std::vector<uint16_t> outputMap;
    std::vector<uint32_t> finals;
    int rc;
  } cases[] = {{"aa", {7}, {0}, 0}, {"zz", {7}, {0}, 41}, {"aa", {7}, {0, 1}, 41}, {"aa", {}, {0}, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.phone);
    wwsearch::testing::SearchSpec spec = wwsearch::testing::chainSpec(4, 3, true);
    spec.words = {"hello"};
    spec.phones = {c.phone};
    // Gives state 2 an output label, which ties it to the phone of the case. The duration checks
    // further down find 30 and 120 for this state and 0 for state 1.
    spec.states[2].labels.push_back(1);
    spec.durationWeights = c.outputMap;
    spec.finals = c.finals;
    spec.framePeriodMs = 15.0f;
    SearchModel* search = wwsearch::testing::buildSearch(spec);
    FastSearchView view{};
    view.search = search;
    view.names = tables;
    view.namesCount = 1;
    const char* words[] = {"hello"};
    Streams s;
    DspSearchInput in{};
    in.handle = &view;
    in.grammarLabel = "g";
    in.netLabel = "n";
    in.binary = s.binary;
    in.platform = "pc38";
    in.generation = 38;
    in.words = words;
    in.wordCount = 1;
    char version[DSP_VERSION_SIZE];
    // A refusal prints an error line, which is captured here and dropped. Every capture must be
    // ended by GetCapturedStdout before the next begins, as gtest allows one at a time.
    testing::internal::CaptureStdout();
    EXPECT_EQ(deepOutputFastUSearch(&in, version), c.rc);
    testing::internal::GetCapturedStdout();
    // Freed before the early continue so that refused cases release it too. The output is already
    // in the stream, and nothing below reads the search.
    searchFree(search);
    if (c.rc != 0) continue;
    const std::string bytes = readAll(s.binary);
    // Reads a 16-bit value at a byte offset, for following the offsets that the header stores.
    // headerValue counts values from 1 instead, so the two are not interchangeable.
    auto at = [&](uint32_t byte) {
      return static_cast<uint16_t>(static_cast<uint8_t>(bytes[byte]) | static_cast<uint8_t>(bytes[byte + 1]) << 8);
    };
    const bool map = !c.outputMap.empty();
    EXPECT_EQ((headerValue(bytes, 2) & 64) != 0, map);
    EXPECT_EQ(headerValue(bytes, 29), names->units[names->pauseUnit].centerState);
    EXPECT_EQ(headerValue(bytes, 25), 2);  // attribute pairs (1, 62) and (1, 63) for ".pau"
    // Value 51 holds the byte offset of the node records, which are ten bytes each, so state 1
    // starts at nodes + 10. Bit 2 of a record's first value is the pause flag.
    const uint32_t nodes = headerValue(bytes, 51);
    EXPECT_EQ(at(nodes + 10 * 1) & 2, 2);  // state 1 runs ".pau-C"
    EXPECT_EQ(at(nodes + 10 * 2) & 2, 0);
    if (map) {
      EXPECT_EQ(at(headerValue(bytes, 48)), 7);
      // The table has two 16-bit values for each state, four bytes in all, so state 2 is found at
      // bytes 8 and 10.
      const uint32_t unitValues = headerValue(bytes, 49);
      EXPECT_EQ(at(unitValues + 4 * 2), 30);  // state 2's phone output "aa"
      EXPECT_EQ(at(unitValues + 4 * 2 + 2), 120);
      EXPECT_EQ(at(unitValues + 4 * 1), 0);
    }
  }
  // The names are shared by all cases through tables and are released once, after the last search
  // that was written with them.
  namesFree(names);
}

// Three nodes entered from the same two states and two nodes leading to the same three: an
// equal list placed earlier is shared, except the one at pool position 0.
TEST(DspExport, SearchPoolSharesEqualListsExceptAtPositionZero) {
  wwsearch::testing::SearchSpec spec = wwsearch::testing::chainSpec(5, 3, true);
  // The links of the chain are removed first, so the pool holds no lists beyond those set up
  // below.
  for (auto& state : spec.states) state.successors.clear();
  spec.states[3].successors = {0, 1, 2};
  spec.states[4].successors = {0, 1, 2};
  spec.starts = {3, 4};
  spec.entryScores = {0, 0};
  spec.words = {"hello"};
  spec.framePeriodMs = 15.0f;
  SearchModel* search = wwsearch::testing::buildSearch(spec);
  FastSearchView view{};
  view.search = search;
  const char* words[] = {"hello"};
  Streams s;
  DspSearchInput in{};
  in.handle = &view;
  in.binary = s.binary;
  in.platform = "pc38";
  in.generation = 38;
  in.words = words;
  in.wordCount = 1;
  char version[DSP_VERSION_SIZE];
  ASSERT_EQ(deepOutputFastUSearch(&in, version), 0);
  searchFree(search);
  const std::string bytes = readAll(s.binary);
  // Cuts the file at the start of record n and reads value k of it, counting from 1. Value 4
  // refers to the states that lead into the node and value 5 to the states it leads to.
  auto node = [&](int n, int k) { return headerValue(bytes.substr(headerValue(bytes, 51) + 10 * n), k); };
  // Node 0 places {3, 4} at position 0, which is not reused, so node 1 places it again at 2 and
  // node 2 shares that copy. Nodes 3 and 4 share {0, 1, 2} at 4. The pool therefore ends at 2 + 2
  // + 3 = 7.
  EXPECT_EQ(headerValue(bytes, 19), 7);  // {3, 4} twice, {0, 1, 2} once
  // A list reference is the pool position with the top bit set, so 0x8002 means position 2. A node
  // without a list has 65535 instead.
  EXPECT_EQ(node(0, 4), 0x8000);
  EXPECT_EQ(node(1, 4), 0x8002);
  EXPECT_EQ(node(2, 4), 0x8002);
  EXPECT_EQ(node(3, 5), 0x8004);
  EXPECT_EQ(node(4, 5), 0x8004);
  EXPECT_EQ(node(0, 5), 65535);  // no successor state
}

TEST(DspExport, WritersRefuseWithTheirCodes) {
  Task task;
  char version[DSP_VERSION_SIZE];
  {
    Streams s;
    DspSearchInput in = task.searchInput("pc39", s.binary, nullptr, nullptr);
    testing::internal::CaptureStdout();
    EXPECT_EQ(deepOutputFastUSearch(&in, version), 5);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "ERROR: UNKNOWN TARGET\ndeepOutputFastUSearch err = 5\n");
    in = task.searchInput("pc38", s.binary, nullptr, nullptr);
    // The platform is known here, so just the summary line with code 7 is printed, without the
    // line about an unknown target.
    in.generation = 33;
    testing::internal::CaptureStdout();
    EXPECT_EQ(deepOutputFastUSearch(&in, version), 7);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "deepOutputFastUSearch err = 7\n");
    in = task.searchInput("pc38", s.binary, nullptr, nullptr);
    // The word list lacks the first phrase of the search. A word of the search that cannot be
    // found in the caller's list is refused with 10.
    const char* missing[] = {"stop"};
    in.words = missing;
    in.wordCount = 1;
    testing::internal::CaptureStdout();
    EXPECT_EQ(deepOutputFastUSearch(&in, version), 10);
    testing::internal::GetCapturedStdout();
  }
  {
    // 21 layer sizes: refused before anything is written.
    std::vector<uint32_t> sizes(21, 4);
    DnnCC* deep = wwe::element::testing::seededNet(sizes, 3);
    Streams s;
    EXPECT_EQ(deepOutputDnn("pc38", "", deep, nullptr, 0, nullptr, s.binary, s.source, &task.features, 0, version),
              DSP_NET_TOO_MANY_LAYERS);
    EXPECT_EQ(readAll(s.binary), "");
    EXPECT_EQ(readAll(s.source), "");
    dnnFreeC(deep);
  }
  struct Case {
    const char* platform;
    int rc;
    const char* version;
  } deep[] = {{"pc38", 0, "3.8.0"}, {"pc40", 0, "4.0.0"}, {"pc62", DSP_NET_NO_DEEP, ""}, {"pc99", DSP_NET_UNKNOWN_TARGET, ""},
              {"pc34", DSP_NET_NO_DEEP, ""}};
  for (const Case& c : deep) {
    Streams s;
    EXPECT_EQ(deepOutputDnn(c.platform, "", task.net, nullptr, 0, nullptr, s.binary, nullptr, &task.features, 0, version), c.rc)
        << c.platform;
    // The buffer is shared by all the cases and still holds "4.0.0" when the first refusal comes,
    // so an empty string shows that a refusal clears it.
    EXPECT_STREQ(version, c.version) << c.platform;
  }
  // The same argument 14 gives a V12 file on pc34 and a V14 file on pc38, so the platform has a
  // say in the format. An unknown platform is reported by this writer as a write error, not with
  // the code the deep writer uses.
  struct Shallow {
    const char* platform;
    int rc;
    const char* head;
  } shallow[] = {{"pc34", 0, "V12"}, {"pc38", 0, "V14"}, {"pc40", DSP_NET_NO_SHALLOW, ""}, {"pc99", DSP_NET_WRITE, ""}};
  for (const Shallow& c : shallow) {
    Streams s;
    EXPECT_EQ(deepOutputCnn(&task.shallow, "netLabel", "", s.source, s.binary, 14, c.platform, 0, nullptr, version), c.rc)
        << c.platform;
    if (c.rc == 0) EXPECT_NE(readAll(s.source).find(std::string("Neural Net file ") + c.head), std::string::npos) << c.platform;
  }
  {
    // The modular file: PQ by generation, 4-bit nets by platform and activation, PQ codebooks
    // that must name a word of the search, the context's ranges; and the version each needs.
    auto f = wwe::dnn::testing::seeded({8, 5, 3}, {3, 0, 4}, {1, 1, 0}, 2);
    DnnNC2* softmax4 = dnnFToN(f.get());
    const char* otherWords[] = {"other"};
    FcontextDef* wide = wwe::element::testing::contextDef(13, 2, 3, {});
    wide->blockCount = 3;
    // Each row switches on what differs from a plain char net on the platform. Leaving out the
    // mean subtraction raises the needed version from 6.0.0 to 6.1.0 and a 4-bit net raises it to
    // 6.6.0. PQ must be present on pc60 and absent on pc62, and "ks62" and "pc62u" refuse the
    // 4-bit format, in line with the choice in writeNet.
    struct Modular {
      const char* platform;
      bool pq, fourBit, softmax, otherWord, wideContext, noMeanSub;
      int rc;
      const char* version;
    } modular[] = {
        {"pc62", false, false, false, false, false, false, 0, "6.0.0"},
        {"pc62", false, false, false, false, false, true, 0, "6.1.0"},
        {"pc62", false, true, false, false, false, false, 0, "6.6.0"},
        {"pc62", true, false, false, false, false, false, DSP_NET_PQ_REQUIRED_ABSENT, ""},
        {"pc60", false, false, false, false, false, false, DSP_NET_PQ_REQUIRED, ""},
        {"pc60", true, false, false, true, false, false, DSP_NET_INVALID_PQ, ""},
        {"ks62", false, true, false, false, false, false, DSP_NET_4BIT_FORMAT, ""},
        {"pc62u", false, true, false, false, false, false, DSP_NET_4BIT_FORMAT, ""},
        {"pc62", false, true, true, false, false, false, DSP_NET_4BIT_ACTIVATION, ""},
        {"pc62", false, false, false, false, true, false, DSP_NET_INVALID, ""},
        {"pc40", false, false, false, false, false, false, DSP_NET_NO_MODULAR, ""},
    };
    for (const Modular& c : modular) {
      DspModularFrontEnd front{&task.filter, 0, c.wideContext ? wide : task.context, c.pq ? &task.pq : nullptr,
                               task.outputNames, c.noMeanSub ? 1 : 0, c.otherWord ? otherWords : task.words.data(),
                               c.otherWord ? 1u : static_cast<uint32_t>(task.words.size())};
      Streams s;
      // The softmax flag wins over fourBit, as both kinds are 4-bit nets. A null result means the
      // char net is passed in its place.
      const DnnNC2* four = c.softmax ? softmax4 : c.fourBit ? task.net4 : nullptr;
      EXPECT_EQ(deepOutputDnnModular(c.platform, "", four != nullptr ? nullptr : task.net, nullptr, 0, four, s.binary,
                                     nullptr, &front, 0, version),
                c.rc)
          << c.platform;
      EXPECT_STREQ(version, c.version) << c.platform;
      // A refused file must leave the stream untouched, so the checks have to come before the
      // first byte is written.
      if (c.rc != 0) EXPECT_EQ(readAll(s.binary), "") << c.platform;
    }
    dnnFreeN(softmax4);
    memFree(wide);
  }
  // The shallow table limit: 65536 bytes of hidden weights or more.
  CnnC big = task.shallow;
  // Makes 256 * 128 = 32768 hidden weights. On "pc38u", where the weights are not packed, they
  // take two bytes each and reach exactly the 65536 bytes that are refused.
  big.sizes[0] = 256;
  big.sizes[1] = 128;
  std::vector<int8_t> weights(256 * 128 + 128 * 5, 1);
  std::vector<uint16_t> scales(133, 1);
  big.weights = weights.data();
  big.scales = scales.data();
  big.weightCount = static_cast<uint32_t>(weights.size());
  big.scaleCount = 133;
  Streams s;
  EXPECT_EQ(deepOutputCnn(&big, "netLabel", "", s.source, s.binary, 14, "pc38u", 0, nullptr, version), DSP_NET_TOO_LARGE);
  EXPECT_EQ(readAll(s.binary), "");
  EXPECT_STREQ(dspNetCodeText(DSP_NET_TOO_LARGE), "acoustic model size is too large for this target");
}

TEST(ConvertEmbed, RefusesBadTargetsAndReadsBeforeConfiguration) {
  wwe::element::testing::installLayer();
  ASSERT_EQ(wweExportInstall(), 0);
  ASSERT_EQ(dfRegisterAll(), 0);
  // Eleven settings and two end entries.
  ASSERT_NE(wwe::df::findType("convert-embed"), nullptr);
  EXPECT_EQ(wwe::df::findType("convert-embed")->settingCount, 13u);
  DataFlow* e = nullptr;
  ASSERT_EQ(dfInstantiate(nullptr, "convert-embed", "conv", &e), 0);
  rcRetain(e);
  void* stream = nullptr;
  EXPECT_EQ(dfGetRcPtr(e, "acmodel-stream", &stream), DF_RC_CONFIG_MISSING);
  EXPECT_NE(std::string(dfErrorDetail(e)).find("Configuration for \"target\" not found."), std::string::npos);
  // The error is cleared after each expected failure, so that the next check sees its own message
  // and not one left from before.
  dfClearRC(e);
  EXPECT_EQ(dfGetRcPtr(e, "search-stream", &stream), DF_RC_CONFIG_MISSING);
  dfClearRC(e);
  // Covers an unknown platform bare and behind a prefix, wrong case, a prefix with no platform,
  // and an unknown prefix. The message has to quote the whole string as it was given.
  for (const char* bad : {"pc39", "src:pc39", "bin:PC38", "src:", "xsrc:pc38"}) {
    EXPECT_EQ(dfSetString(e, "target", bad), DF_RC_INVALID_ARGUMENT) << bad;
    EXPECT_NE(std::string(dfErrorDetail(e)).find("Unsupported DSP target platform \"" + std::string(bad) + "\"."),
              std::string::npos);
    dfClearRC(e);
  }
  for (const char* good : {"pc38", "src:pc38", "bin:wn62"}) EXPECT_EQ(dfSetString(e, "target", good), 0) << good;
  // With a target in place the complaint moves on to the next setting, so the model output needs
  // both target and "prefer-shallow" before it can be read.
  EXPECT_EQ(dfGetRcPtr(e, "acmodel-stream", &stream), DF_RC_CONFIG_MISSING);
  EXPECT_NE(std::string(dfErrorDetail(e)).find("\"prefer-shallow\""), std::string::npos);
  dfClearRC(e);
  EXPECT_EQ(dfSetInt(e, "prefer-shallow", 2), DF_RC_OUT_OF_RANGE);
  EXPECT_NE(std::string(dfErrorDetail(e)).find("prefer-shallow value must be 0 or 1, not 2."), std::string::npos)
      << dfErrorDetail(e);
  dfClearRC(e);
  // Starts as a non-null marker so that the null found afterwards must have been written by the
  // call. Asking for the version before any output exists succeeds and yields null.
  void* version = reinterpret_cast<void*>(1);
  EXPECT_EQ(dfGetRcPtr(e, "t-slice-version", &version), 0);
  EXPECT_EQ(version, nullptr);
  rcRelease(e);
}

}  // namespace

namespace {

using wwe::element::testing::wrap;

// A test element that only holds what the converter reads of the acoustic model and the
// feature extractor: "config" (any of their containers), "names" and "nnsv-config".
int registerHolder() {
  static const char* const kConfigs[] = {"dnn/cC", "dnn/cAlignedC", "dnn/nC2", "mfccdd/iconstant6", "fcontext/def",
                                         nullptr};
  static const char* const kNames[] = {"nn/descript3", nullptr};
  static const char* const kNets[] = {"dnn/cC/array", nullptr};
  // The count of 4 passed below includes the closing entry of this table, as the 13 settings of
  // "convert-embed" include its end entries. The tables are static, so they remain valid after
  // this function returns.
  static const DataFlowSettingEntry kSettings[] = {{15, kConfigs}, {164, kNames}, {165, kNets}, {-1, nullptr}};
  return dfRegister(30, "export-test-holder", "holds model settings", nullptr, 4, kSettings,
                    [](DataFlow*) { return 0; }, [](DataFlow*, int) { return 0; }, [](DataFlow*) { return 0; },
                    [](DataFlow*, DataFlowPort*, DataFlowPort*) { return 0; },
                    [](DataFlow*, const char*, DataFlowSetting*) { return 0; });
}

// A task bin with "convert-embed" beside a "decoder-spotter" named "search"; the acoustic
// model's, feature extractor's and context's settings and the task's own values are held by
// the bin's setting map under the keys the converter reads.
class ConvertTask : public ::testing::Test {
 protected:
  // The order matters: the types are installed and registered before the graph names them, and the
  // settings are in place before dfInitialize. A failed ASSERT here makes gtest skip the body of
  // the test.
  void SetUp() override {
    wwe::element::testing::installLayer();
    ASSERT_EQ(wweExportInstall(), 0);
    ASSERT_EQ(wweSearchInstall(), 0);
    ASSERT_EQ(dfRegisterAll(), 0);
    ASSERT_EQ(registerHolder(), 0);
    wwe::testing::Graph graph = wwe::testing::pipeline({{"decoder-spotter", "search"}});
    graph.element("convert-embed", "conv").element("export-test-holder", "net").element("export-test-holder", "fex");
    graph.map("names", "names", {}).map("task-name", "config-object", {});
    graph.map("listen-window", "config-int32", {}).map("epq", "config-int32", {});
    graph.map("sv-threshold", "config-double", {}).map("epq-min-snr", "config-double", {});
    ASSERT_EQ(wwe::testing::configure(task, graph), 0) << task.text();
    conv = task.find("conv");
    DataFlow* d = task.find("search");
    Names* names = wwsearch::testing::buildNames(wwsearch::testing::phoneInventory({"aa", "bb", "cc", "dd"}));
    ASSERT_EQ(dfSetObject(task, "names", wrap("nn/descript3", names)), 0);
    ASSERT_EQ(dfSetObject(net(), "names", wrap("nn/descript3", wwsearch::testing::buildNames(
                                                                     wwsearch::testing::phoneInventory({"aa"})))),
              0);
    wwsearch::testing::SearchSpec spec = wwsearch::testing::chainSpec(4, 4, true);
    spec.words = {"hi */ \xc3\xa9"};
    spec.framePeriodMs = 15.0f;
    ASSERT_EQ(dfSetString(d, "names-key", ".names"), 0);
    ASSERT_EQ(dfSetObject(d, "config", wrap("usearch/searchfC16", wwsearch::testing::buildSearch(spec))), 0);
    // The first entry spells out std::pair so that the element type of the list can be deduced;
    // the plain braces after it take the same type.
    for (auto [key, value] : {std::pair{"abs-beam", 100.0}, {"rel-beam", 20.0}, {"short-penalty", 0.5},
                              {"long-penalty", 0.5}, {"score-offset", 0.0}})
      ASSERT_EQ(dfSetDouble(d, key, value), 0) << key;
    ASSERT_EQ(dfSetInt(d, "delay", 300), 0);
    ASSERT_EQ(dfSetObject(net(), "config", wrap("dnn/cC", wwe::element::testing::seededNet({24, 17, 9}, 5))), 0);
    auto* features = static_cast<ImfccddC*>(memAlloc(sizeof(ImfccddC)));
    // The block is cleared before flags is set, so no other field holds whatever the memory
    // contained before.
    std::memset(features, 0, sizeof *features);
    features->flags = 5;
    ASSERT_EQ(dfSetObject(fex(), "config", wrap("mfccdd/iconstant6", features)), 0);
    ASSERT_EQ(dfSetString(task, "task-name", "spot-test"), 0);
    ASSERT_EQ(dfSetInt(task, "listen-window", 3000), 0);
    ASSERT_EQ(dfSetInt(task, "epq", 1), 0);
    ASSERT_EQ(dfSetDouble(task, "epq-min-snr", 30.0), 0);
    ASSERT_EQ(dfSetDouble(task, "sv-threshold", 0.5), 0);
    ASSERT_EQ(dfInitialize(task), 0) << task.text();
  }

  // The bytes of a stream result, or the rc and error text.
  std::string read(const char* key, int* rc) {
    void* stream = nullptr;
    *rc = dfGetRcPtr(conv, key, &stream);
    if (*rc != 0) {
      std::string text = dfErrorDetail(conv);
      dfClearRC(task);
      return text;
    }
    return drainStream(static_cast<ByteStream*>(stream));
  }
  // Gives an empty string when no output has been made yet and the element reports a null version.
  std::string version() {
    void* text = nullptr;
    EXPECT_EQ(dfGetRcPtr(conv, "t-slice-version", &text), 0);
    return text != nullptr ? static_cast<const char*>(text) : "";
  }

  DataFlow* net() { return task.find("net"); }
  DataFlow* fex() { return task.find("fex"); }

  wwe::testing::Task task;
  DataFlow* conv = nullptr;
};

TEST_F(ConvertTask, WritesEveryOutputInBothFormsAndReportsTheNewerVersion) {
  int rc = 0;
  ASSERT_EQ(dfSetString(conv, "target", "src:pc38"), 0);
  ASSERT_EQ(dfSetInt(conv, "prefer-shallow", 0), 0);
  const std::string header = read("header-stream", &rc);
  ASSERT_EQ(rc, 0) << header;
  EXPECT_NE(header.find("#define PHRASE_1 \"\\x68\\x69\\x20\\x2A\\x2F\\x20\\xC3\\xA9\"\t/* Phrase: hi * / ?? */"),
            std::string::npos)
      << header;
  const std::string searchSource = read("search-stream", &rc);
  ASSERT_EQ(rc, 0) << searchSource;
  EXPECT_NE(searchSource.find("HMM Grammar file V38 for pc38 platform"), std::string::npos);
  const std::string netSource = read("acmodel-stream", &rc);
  ASSERT_EQ(rc, 0) << netSource;
  EXPECT_NE(netSource.find("DNN data file V20 for pc38 platform"), std::string::npos);
  // The listen window of 3000 ms becomes 3 s: version 6.2.0 of the search beats 3.8.0.
  EXPECT_EQ(version(), "6.2.0");

  // Changing the target on the running element is enough to get the other form; the task is not
  // initialized again.
  ASSERT_EQ(dfSetString(conv, "target", "bin:pc38"), 0);
  const std::string searchBinary = read("search-stream", &rc);
  ASSERT_EQ(rc, 0);
  EXPECT_EQ(headerValue(searchBinary, 1), 38);
  EXPECT_EQ(headerValue(searchBinary, 32), 3);      // the listen window in seconds
  // SetUp asks for a minimum SNR of 30 dB, which is above 24 and so gets the highest factor.
  EXPECT_EQ(headerValue(searchBinary, 33), 64304);  // EPQ factor of 24 dB and above
  // The threshold is stored in steps of 1/8192: 0.5 * 8192 = 4096.
  EXPECT_EQ(headerValue(searchBinary, 35), 4096);   // speaker-verification threshold 0.5
  const std::string netBinary = read("acmodel-stream", &rc);
  ASSERT_EQ(rc, 0);
  EXPECT_EQ(headerValue(netBinary, 1), 20);
  // A window of 120 or less is already in seconds.
  ASSERT_EQ(dfSetInt(task, "listen-window", 120), 0);
  EXPECT_EQ(headerValue(read("search-stream", &rc), 32), 120);

  // A shallow net where the net converts to one (it does not here: not three char layers).
  ASSERT_EQ(dfSetInt(conv, "prefer-shallow", 1), 0);
  EXPECT_EQ(headerValue(read("acmodel-stream", &rc), 1), 20);
}

// Through the element: the deep net with a speaker-verification net where the target takes deep
// nets, else the same task with a net that converts to a shallow one.
TEST_F(ConvertTask, EveryTargetsOutputsCompileAndMatchTheirBinaryForm) {
  if (!haveGcc()) GTEST_SKIP() << "gcc is not installed";
  DnnCC* deep = wwe::element::testing::seededNet({24, 17, 9}, 5);
  DnnCC* speaker = wwe::element::testing::seededNet({24, 13, 2}, 6);
  // The element is given a copy, because the deep net is set again later in the loop and is freed
  // once at the end.
  ASSERT_EQ(dfSetObject(net(), "config", wrap("dnn/cC", dnnCopyC(deep))), 0);
  ASSERT_EQ(dfSetObject(net(), "nnsv-config", wrap("dnn/cC/array", wwe::element::testing::netArray({speaker}))), 0);
  Task small;
  // Builds a char net from the small shallow one, so that the converter can turn it back into a
  // shallow net for the targets that take no deep one.
  DnnCC* shallowNet = cnnCToDnnC(&small.shallow);
  ASSERT_NE(shallowNet, nullptr);
  size_t count = 0;
  const char* const* names = dspTargetList(&count);
  std::vector<std::pair<DspTarget, TargetFiles>> all;
  // Remembers which net the element holds, so it is replaced only when a target needs the other
  // kind. It starts as true because the deep net was set just above.
  bool deepSet = true;
  for (size_t k = 0; k < count; ++k) {
    const DspTarget t = target(names[k]);
    SCOPED_TRACE(t.name);
    const bool wantDeep = t.generation2 != 0;
    if (wantDeep != deepSet) {
      ASSERT_EQ(dfSetObject(net(), "config", wrap("dnn/cC", wantDeep ? dnnCopyC(deep) : dnnCopyC(shallowNet))), 0);
      // The speaker-verification net belongs to the deep setup. It is set together with the deep
      // net and removed again when the shallow net takes its place.
      if (wantDeep) ASSERT_EQ(dfSetObject(net(), "nnsv-config", wrap("dnn/cC/array", wwe::element::testing::netArray({speaker}))), 0);
      else ASSERT_EQ(dfUnset(net(), "nnsv-config"), 0);
      deepSet = wantDeep;
    }
    ASSERT_EQ(dfSetInt(conv, "prefer-shallow", wantDeep ? 0 : 1), 0);
    TargetFiles files;
    int rc = 0;
    for (const char* form : {"bin:", "src:"}) {
      ASSERT_EQ(dfSetString(conv, "target", (std::string(form) + t.name).c_str()), 0);
      const bool source = form[0] == 's';
      std::string& search = source ? files.searchSource : files.searchBinary;
      search = read("search-stream", &rc);
      ASSERT_EQ(rc, 0) << search;
      files.header = read("header-stream", &rc);
      // Search and header are still collected for these targets. The net strings stay empty, which
      // makes checkWithGcc compare the search alone.
      if (!t.generation1 && !t.generation2) continue;  // modular front ends take their own task
      std::string& model = source ? files.netSource : files.netBinary;
      model = read("acmodel-stream", &rc);
      ASSERT_EQ(rc, 0) << model;
    }
    // Matching just "V1" accepts both the V12 and the V14 heading, since the number depends on the
    // target.
    if (t.generation1 && !t.generation2) EXPECT_NE(files.netSource.find("Neural Net file V1"), std::string::npos);
    all.emplace_back(t, files);
  }
  dnnFreeC(shallowNet);
  dnnFreeC(deep);
  dnnFreeC(speaker);
  checkWithGcc({"hi */ \xc3\xa9"}, all);
}

TEST_F(ConvertTask, RefusesWhatTheTargetCannotTake) {
  int rc = 0;
  ASSERT_EQ(dfSetString(conv, "target", "pc38"), 0);
  wwsearch::testing::SearchSpec spec = wwsearch::testing::chainSpec(4, 4, true);
  // A frame period of 20 ms stops the search output. The bad search stays configured for the rest
  // of the test and does not disturb the acoustic-model checks, as that output is made separately.
  spec.framePeriodMs = 20.0f;
  ASSERT_EQ(dfSetObject(task.find("search"), "config", wrap("usearch/searchfC16", wwsearch::testing::buildSearch(spec))), 0);
  std::string frame = read("search-stream", &rc);
  EXPECT_EQ(rc, DF_RC_OUT_OF_RANGE);
  EXPECT_NE(frame.find("Frame size of 20.0ms is not supported (must be 15.0 or 30.0)"), std::string::npos) << frame;

  ASSERT_EQ(dfSetInt(conv, "prefer-shallow", 0), 0);
  // The net is a deep one and shallow is not preferred, so the writer itself refuses. Its code
  // text is appended to the element's message, under the general failure code.
  ASSERT_EQ(dfSetString(conv, "target", "pc34"), 0);
  std::string text = read("acmodel-stream", &rc);
  EXPECT_EQ(rc, DF_RC_FAILED);
  EXPECT_NE(text.find("Failed to create embedded acoustic model: target does not support deep nets"), std::string::npos)
      << text;
  ASSERT_EQ(dfSetString(conv, "target", "pc38"), 0);
  // The deep file for pc38 takes constant features, so a context definition in their place is
  // refused before conversion, and the message names the container type.
  ASSERT_EQ(dfSetObject(fex(), "config", wrap("fcontext/def", wwe::element::testing::contextDef(13, 1, 1, {}))), 0);
  text = read("acmodel-stream", &rc);
  EXPECT_EQ(rc, DF_RC_INVALID_ARGUMENT);
  EXPECT_NE(text.find("Cannot convert, model uses a feature type not supported by this DSP target (fcontext/def)."),
            std::string::npos)
      << text;
  // The context definition is still configured, but with this task name the converter looks for a
  // description of the feature extractor first and stops there, so the message changes from the
  // feature type to the setting it lacks.
  ASSERT_EQ(dfSetString(task, "task-name", "spot-fex-1"), 0);
  text = read("acmodel-stream", &rc);
  EXPECT_NE(rc, 0);
  EXPECT_NE(text.find("Setting \".fex.description\" not found."), std::string::npos) << text;
}

}  // namespace
