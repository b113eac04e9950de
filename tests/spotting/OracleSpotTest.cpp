// The spotting chain through the session interface on speech nobody on the team timed:
// libespeak-ng says a sentence, the oracle turns its phoneme times into the scores a perfect
// acoustic model would give over phone set B, and a saved model (decoder, overlap, print and
// callback filters in a bin of their own) spots "hello computer" in them. The spot must land
// on espeak-ng's times, the printed lines must say what the callback read, and a threaded bin
// must say exactly what an unthreaded one says.
//
// usage: wakeword_oracle_spot_tests <phones-b.rec> [gtest options]

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tools/SpotOracle.h"
#include "wakeword/core/wwe_runtime.h"
#include "wakeword/search/grammar/wwe_grammar.h"
#include "wakeword/search/pronun/wwe_pronun.h"
#include "wakeword/core/dataflow_internal.h"
#include "wakeword/core/tests/EngineTestTypes.h"
#include "wakeword/core/wwe.h"
#include "wakeword/frontend/tests/ElementTesting.h"
#include "wakeword/search/tests/SpotterTesting.h"

namespace {

using namespace tools;
using wwe::element::testing::wrap;
using wwe::testing::Owned;
using wwe::testing::Task;
using wwe::testing::configure;
using wwe::testing::pipeline;

std::string g_inventory;  // phone set B, made by the inventories fixture

// Serves as the text spoken alone to learn its phonemes, as the label in the search and as the
// expected spot text. The sentences in the tests spell it out again, so a change here has to be
// made there too.
const char* const kPhrase = "hello computer";

// One utterance with all that a test needs to judge a spot in it. The phoneme times and the scores
// come from the same padded speech, so they share one time line.
struct Spoken {
  speech::Speech speech;             // 16 kHz, padded
  std::vector<int16_t> scores;       // the oracle stream
  int phraseAt = -1;                 // index of the phrase's first phoneme
  // Counted on the phrase spoken alone; the phrase's last phoneme in the sentence is phraseAt +
  // phraseLength - 1.
  size_t phraseLength = 0;
};

// One callback as the application reads it through the session.
struct Spot {
  std::string text;
  double beginMs = 0, endMs = 0, beginSample = 0, endSample = 0, confidence = 0;
};

// A printed segment: "  %02u %4u %4.0fms %4u %4.0fms (%6.2f) %s".
struct Printed {
  // Taken from the last heading such as "phrase:" above the entry, as the entry itself does not
  // name its level.
  std::string level;
  // Frame numbers of 10 ms, or 160 samples at 16 kHz: frame 42 is sample 6720.
  unsigned begin = 0, end = 0;
  double beginMs = 0, endMs = 0, score = 0;
  std::string label;
};

// What is left of one run after its session is released, so every member is a copy.
struct Outcome {
  WweRC rc = WWE_RC_OK;
  std::string detail;
  std::vector<Spot> spots;
  std::string printed;
};

// Holds one copy of the phone set for the whole suite. Each test speaks a sentence with say, feeds
// its scores to run together with the bytes from model, and compares the outcome with espeak-ng's
// phoneme times.
class OracleSpot : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    for (wwsearch::testing::StoredObject& object : wwsearch::testing::readRecords(readAll(g_inventory))) {
      // Only the first phone set is kept, and as a clone, because every stored object is freed in
      // the next step.
      if (names_ == nullptr && object.type == "nn/descript3") names_ = namesClone(static_cast<Names*>(object.data));
      wwsearch::testing::freeStored(object);
    }
  }
  static void TearDownTestSuite() {
    namesFree(names_);
    // The null matters when the suite runs again in one process, as with --gtest_repeat: the
    // set-up loads a phone set only while this is null.
    names_ = nullptr;
  }
  void SetUp() override {
    // GTEST_SKIP returns from here, so without a phone set the search layer is not installed and
    // the test body does not run.
    if (names_ == nullptr) GTEST_SKIP() << "no phone set B at " << g_inventory;
    wwsearch::testing::installSearchLayer();
  }

  // A file that cannot be opened gives an empty string and no error.
  static std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
  }

  // Errors are recorded with EXPECT, so the function still returns what it has. Callers check
  // phraseAt themselves, since only they know whether the phrase should be in the sentence.
  static Spoken say(const std::string& text, uint32_t seed = 1) {
    Spoken out;
    std::string error;
    speech::Speech raw, alone;
    EXPECT_TRUE(speech::speak(text, {}, &raw, &error)) << error;
    EXPECT_TRUE(speech::resample(raw, 16000, &out.speech, &error)) << error;
    // Padding has to come before the scores are made, as both the score stream and the expected
    // times are read from the padded speech.
    speech::pad(&out.speech, 300);
    std::vector<oracle::PhoneStates> states;
    EXPECT_TRUE(oracle::phoneStates(names_, oracle::phonemeNames(out.speech.phonemes), &states, &error)) << error;
    oracle::StreamShape shape;
    // The seed goes into the score stream, so one sentence can be given different streams, and the
    // same seed can be used again to repeat a run.
    shape.seed = seed;
    out.scores = oracle::scoreStream(names_, states, out.speech.phonemes, speech::durationMs(out.speech), shape);
    // The phrase on its own serves only for its phoneme sequence, so it needs neither resampling
    // nor padding.
    EXPECT_TRUE(speech::speak(kPhrase, {}, &alone, &error)) << error;
    // Compares phonemes, not text. espeak-ng may say the words differently inside a sentence, and
    // then the phrase is not found.
    out.phraseAt = oracle::findPhrase(out.speech.phonemes, alone.phonemes);
    out.phraseLength = alone.phonemes.size();
    return out;
  }

  // The saved model: channel "scores" into a bin "spot" (threaded or not) of decoder, overlap,
  // print and callback, the callback's handler published as "^spot".
  static std::string model(bool threaded, SearchModel* search = nullptr) {
    // The phrase's states are used only when no search is passed in. A search that is passed in
    // goes into the task, and the caller does not free it afterwards.
    std::string error;
    speech::Speech alone;
    EXPECT_TRUE(speech::speak(kPhrase, {}, &alone, &error)) << error;
    std::vector<oracle::PhoneStates> states;
    EXPECT_TRUE(oracle::phoneStates(names_, oracle::phonemeNames(alone.phonemes), &states, &error)) << error;

    Task task;
    // The outer task holds just the bin, between the channel "scores" and the output. The four
    // elements go inside the bin so that one setting can move them all to a thread.
    EXPECT_EQ(configure(task, pipeline({{"dataflow-bin", "spot"}}, "scores", "out")), 0) << task.text();
    DataFlow* bin = task.find("spot");
    // The order of the chain matters: the print filter stands before the callback, so each spot is
    // printed on its way to the handler. The maps give the bin settings of its own, so names and
    // rate are set once from outside.
    EXPECT_EQ(configure(bin, pipeline({{"decoder-spotter", "d"}, {"spotfilter-overlap", "ov"},
                                       {"spotfilter-print", "pr"}, {"spotfilter-callback", "cb"}})
                                 .map("names", "names", {})
                                 .map("rate", "sample-rate", {})
                                 .map("^spot", "callback", {"cb.callback"})),
              0)
        << task.text();
    // The handler's name is raised twice, from cb to the bin and from the bin to the task, because
    // the session sets "^spot" at the top level.
    EXPECT_EQ(dfSettingMap(task, "^spot", "callback", "spot.^spot"), 0) << task.text();
    DataFlow* d = nullptr;
    DataFlow* ov = nullptr;
    DataFlow* pr = nullptr;
    DataFlow* cb = nullptr;
    dfFind(bin, "d", &d);
    dfFind(bin, "ov", &ov);
    dfFind(bin, "pr", &pr);
    dfFind(bin, "cb", &cb);
    // A clone goes in, so names_ stays with the fixture for the next model.
    EXPECT_EQ(dfSetObject(bin, "names", wrap("nn/descript3", namesClone(names_))), 0) << task.text();
    // Must agree with the 16000 that say resamples to, or the samples reported would not match the
    // expected ones.
    EXPECT_EQ(dfSetInt(bin, "rate", 16000), 0) << task.text();
    EXPECT_EQ(dfSetInt(bin, "threaded", threaded ? 1 : 0), 0) << task.text();
    // The leading dot refers to the bin's own setting, so the decoder works with the phone set
    // stored just above. The callback finds its sample rate the same way through ".rate".
    EXPECT_EQ(dfSetString(d, "names-key", ".names"), 0) << task.text();
    // Without a given search, the model spots a plain chain of the phrase's states, labelled as a
    // whole with kPhrase.
    if (search == nullptr) search = wwsearch::testing::buildSearch(oracle::phraseChain(names_, states, kPhrase));
    EXPECT_EQ(dfSetObject(d, "config", wrap("usearch/searchfC16", search)), 0)
        << task.text();
    // Kept as a table so that a refused setting is reported with its key. The phrase chain and the
    // compiled grammars run under the same numbers.
    const std::pair<const char*, double> decoder[] = {{"abs-beam", 200}, {"rel-beam", 100}, {"short-penalty", 0.5},
                                                      {"long-penalty", 0.5}, {"score-offset", 0}};
    for (const auto& [key, value] : decoder) EXPECT_EQ(dfSetDouble(d, key, value), 0) << key << ": " << task.text();
    EXPECT_EQ(dfSetInt(d, "delay", 300), 0) << task.text();
    // Nothing reads the state mask here: the decoder must not wait for a consumer.
    EXPECT_EQ(dfSetInt(d, "use-state-mask", 0), 0) << task.text();
    EXPECT_EQ(dfSetInt(ov, "delay", 50), 0) << task.text();
    // Everything but print-model is set to 1. Pass-through has to be on here, as the callback is
    // next in the chain; the first test also counts on there being no model lines when it sorts
    // the printed entries.
    for (const char* key : {"pass-through", "print-phrase", "print-word", "print-phone", "print-model"})
      EXPECT_EQ(dfSetInt(pr, key, std::strcmp(key, "print-model") != 0 ? 1 : 0), 0) << key << ": " << task.text();
    EXPECT_EQ(dfSetString(cb, "sample-rate-setting", ".rate"), 0) << task.text();
    // The callback is the last element and the tests read nothing from the task's output, so spots
    // end here.
    EXPECT_EQ(dfSetInt(cb, "pass-through", 0), 0) << task.text();
    wwe::testing::header(task, "task-type", "phrasespot");
    Owned<ByteStream> sink(wweStreamFromBuffer(4096, 1u << 28));
    // Saving to bytes makes every run load the model as an application would, and nothing of this
    // task is shared between runs.
    EXPECT_EQ(dfSave(task, DF_SAVE_MODEL, sink), 0) << task.text();
    return wwe::testing::drainStream(sink);
  }

  // The data pointer is the spots vector that run hands to wweCallback. Setting names follow the
  // nesting: "spot.cb.text" is the text of element cb in the bin spot.
  static WweRC onSpot(WweSession s, const char*, void* data) {
    auto* spots = static_cast<std::vector<Spot>*>(data);
    Spot spot;
    const char* text = nullptr;
    // The text is copied into the Spot, which is read long after the session is released.
    if (wweGetString(s, "spot.cb.text", &text) == WWE_RC_OK && text != nullptr) spot.text = text;
    wweGetDouble(s, "spot.cb.begin-ms", &spot.beginMs);
    wweGetDouble(s, "spot.cb.end-ms", &spot.endMs);
    wweGetDouble(s, "spot.cb.begin-sample", &spot.beginSample);
    wweGetDouble(s, "spot.cb.end-sample", &spot.endSample);
    wweGetDouble(s, "spot.cb.confidence-score", &spot.confidence);
    spots->push_back(spot);
    // Returning OK lets the run go on, so a stream with two phrases can report both.
    return WWE_RC_OK;
  }

  // Each run has a new session, so no state carries over from an earlier stream.
  // WWE_RC_END_OF_INPUT is the result the tests expect, since the scores simply run out.
  static Outcome run(const std::string& modelBytes, const std::vector<int16_t>& scores) {
    Outcome o;
    WweSession s = nullptr;
    EXPECT_EQ(wweNew(&s, WWE_VERSION), WWE_RC_OK);
    // The memory streams read from these local strings, which must stay alive and unchanged until
    // wweRelease. Each score takes two bytes, so 100 scores make a 200-byte input.
    std::string bytes = modelBytes;
    std::string input(reinterpret_cast<const char*>(scores.data()), scores.size() * sizeof(int16_t));
    EXPECT_EQ(wweLoad(s, wweStreamFromMemory(bytes.data(), bytes.size(), 0)), WWE_RC_OK) << wweErrorDetail(s);
    EXPECT_EQ(wweSetStream(s, "->scores", wweStreamFromMemory(input.data(), input.size(), 0)), WWE_RC_OK)
        << wweErrorDetail(s);
    // The handler has to be in place before wweRun, which calls it while the scores go through.
    EXPECT_EQ(wweSetHandler(s, "^spot", wweCallback(onSpot, nullptr, &o.spots)), WWE_RC_OK) << wweErrorDetail(s);
    ::testing::internal::CaptureStdout();
    // Only the run itself is captured, so the text holds what the model printed and nothing from
    // loading.
    o.rc = wweRun(s);
    o.printed = ::testing::internal::GetCapturedStdout();
    // Copied before the release, as the detail is asked from the session.
    o.detail = wweErrorDetail(s);
    wweRelease(s);
    return o;
  }

  // Turns the captured text into entries and fails the test on a line of no known form, so a
  // changed print format shows up at once.
  static std::vector<Printed> parsePrinted(const std::string& text) {
    static const std::regex header1(R"(totalScore = +-?\d+\.\d\d, durScore = +-?\d+\.\d\d, svScore= *-?\d+\.\d\d)");
    static const std::regex header2(R"(SNR = -?\d+\.\d{6}, signalEnergy = -?\d+\.\d{6}, noiseEnergy = -?\d+\.\d{6})");
    static const std::regex level(R"((phrase|word|phone|model):)");
    // The groups are number, begin frame, begin ms, end frame, end ms, score and label. "  01   30
    // 300ms   95  950ms (  1.25) hello computer" gives frames 30 and 95, times 300 and 950, and
    // score 1.25.
    static const std::regex entry(R"(  (\d\d+) +(\d+) +(-?\d+)ms +(\d+) +(-?\d+)ms \( *(-?\d+\.\d\d)\) (.*))");
    std::vector<Printed> out;
    std::istringstream lines(text);
    std::string line, current;
    std::smatch m;
    while (std::getline(lines, line)) {
      if (std::regex_match(line, header1) || std::regex_match(line, header2)) continue;
      if (std::regex_match(line, m, level)) {
        // Stays in force for all entries up to the next heading.
        current = m[1];
      } else if (std::regex_match(line, m, entry)) {
        // Printed lists both frames before both times, while the line alternates them, hence
        // groups 2, 4, 3, 5.
        out.push_back({current, static_cast<unsigned>(std::stoul(m[2])), static_cast<unsigned>(std::stoul(m[4])),
                       std::stod(m[3]), std::stod(m[5]), std::stod(m[6]), m[7]});
      } else {
        ADD_FAILURE() << "a printed line in no known format: \"" << line << "\"";
      }
    }
    return out;
  }

  // Null until the suite's set-up finds a phone set; the tests read it and put only clones into
  // models.
  static Names* names_;
};

Names* OracleSpot::names_ = nullptr;

TEST_F(OracleSpot, SpotsThePhraseOnceAtEspeakTimesAndPrintsWhatTheCallbackReads) {
  const Spoken said = say("well, hello computer, play something");
  // A failure here means the sentence is unsuitable, not that the spotter missed; the indexing
  // below needs a valid start.
  ASSERT_GE(said.phraseAt, 0) << "espeak-ng says the phrase otherwise inside the sentence";
  const Outcome o = run(model(false), said.scores);
  EXPECT_EQ(o.rc, WWE_RC_END_OF_INPUT) << o.detail;
  ASSERT_EQ(o.spots.size(), 1u) << o.printed;
  const Spot& spot = o.spots[0];
  const auto& phones = said.speech.phonemes;
  const speech::Phoneme& first = phones[static_cast<size_t>(said.phraseAt)];
  EXPECT_EQ(spot.text, kPhrase);
  // At 16 samples per ms, a phoneme starting at 700 ms is expected at sample 11200. The margin of
  // 160 samples is one 10 ms frame.
  EXPECT_NEAR(spot.beginSample, first.startMs * 16.0, 160);
  EXPECT_NEAR(spot.endSample, phones[static_cast<size_t>(said.phraseAt) + said.phraseLength - 1].endMs * 16.0, 160);

  const std::vector<Printed> printed = parsePrinted(o.printed);
  std::vector<Printed> phrase, words, phoneLines;
  // Whatever is neither phrase nor word counts as a phone, which holds because print-model is off.
  for (const Printed& p : printed)
    (p.level == "phrase" ? phrase : p.level == "word" ? words : phoneLines).push_back(p);
  ASSERT_EQ(phrase.size(), 1u) << o.printed;
  EXPECT_EQ(phrase[0].label, spot.text);
  EXPECT_DOUBLE_EQ(phrase[0].beginMs, spot.beginMs);
  // Printed frames and callback samples describe the same spot, so they must agree without a
  // margin.
  EXPECT_DOUBLE_EQ(phrase[0].begin * 160.0, spot.beginSample);
  // There is one word entry for a phrase of two words, because the chain carries the whole phrase
  // as a single label.
  ASSERT_EQ(words.size(), 1u);
  EXPECT_EQ(words[0].label, kPhrase);
  ASSERT_EQ(phoneLines.size(), said.phraseLength) << o.printed;
  for (size_t k = 0; k < phoneLines.size(); ++k) {
    const speech::Phoneme& event = phones[static_cast<size_t>(said.phraseAt) + k];
    SCOPED_TRACE("phoneme " + std::to_string(k) + " " + event.name);
    // Names are mapped to units first, because the printed label and espeak-ng's name may differ
    // in spelling and still stand for one unit.
    EXPECT_EQ(oracle::unitOfPhoneme(names_, event.name), oracle::unitOfPhoneme(names_, phoneLines[k].label));
    // Phoneme times are divided by 10 to get frames, with one frame allowed either way for
    // rounding.
    EXPECT_NEAR(phoneLines[k].begin, event.startMs / 10.0, 1.0);
    EXPECT_NEAR(phoneLines[k].end, event.endMs / 10.0, 1.0);
  }
}

TEST_F(OracleSpot, StaysQuietOnAnUnrelatedSentence) {
  const Spoken said = say("turn the music up a little");
  // Makes sure the sentence really lacks the phrase, so that silence is the right answer.
  ASSERT_LT(said.phraseAt, 0);
  const Outcome o = run(model(false), said.scores);
  EXPECT_EQ(o.rc, WWE_RC_END_OF_INPUT) << o.detail;
  EXPECT_TRUE(o.spots.empty()) << o.printed;
  // Not even the score header lines may appear when nothing was spotted.
  EXPECT_EQ(o.printed, "");
}

// The same stream, twice over, through a threaded and an unthreaded bin: the same spots, the
// same lines, in the same order.
TEST_F(OracleSpot, ThreadedAndUnthreadedBinsAgree) {
  const Spoken first = say("well, hello computer, play something", 3);
  const Spoken second = say("hello computer", 4);
  // The scores are joined end to end into one stream for one session, so the spotter has to be
  // ready again after its first spot.
  std::vector<int16_t> scores = first.scores;
  scores.insert(scores.end(), second.scores.begin(), second.scores.end());
  const Outcome plain = run(model(false), scores);
  const Outcome threaded = run(model(true), scores);
  EXPECT_EQ(plain.rc, WWE_RC_END_OF_INPUT) << plain.detail;
  EXPECT_EQ(threaded.rc, plain.rc) << threaded.detail;
  // One spot for each utterance. The equality with the threaded count below also keeps the
  // indexing in the loop valid.
  ASSERT_EQ(plain.spots.size(), 2u) << plain.printed;
  ASSERT_EQ(threaded.spots.size(), plain.spots.size()) << threaded.printed;
  for (size_t k = 0; k < plain.spots.size(); ++k) {
    EXPECT_EQ(threaded.spots[k].text, plain.spots[k].text);
    // No margin of frames here: both bins get the same scores and the same search, so a thread may
    // not change any number.
    EXPECT_DOUBLE_EQ(threaded.spots[k].beginSample, plain.spots[k].beginSample);
    EXPECT_DOUBLE_EQ(threaded.spots[k].endSample, plain.spots[k].endSample);
    EXPECT_DOUBLE_EQ(threaded.spots[k].confidence, plain.spots[k].confidence);
  }
  EXPECT_EQ(threaded.printed, plain.printed);
}

// A grammar compiled by the grammar compiler over phone set B, each word pronounced as
// libespeak-ng says it alone (directly, or through text to phones): each phrase is spotted in
// its own speech and not in the other's.
std::string espeakUnits(const Names* names, const std::string& word) {
  speech::Speech alone;
  std::string why, text;
  EXPECT_TRUE(speech::speak(word, {}, &alone, &why)) << why;
  for (const std::string& phoneme : oracle::phonemeNames(alone.phonemes)) {
    // Phonemes with no unit in the phone set are left out. The rest are joined with single spaces,
    // the form the pronunciation compiler and the dictionary take.
    const uint16_t unit = oracle::unitOfPhoneme(names, phoneme);
    if (unit != NAMES_NONE) text += std::string(text.empty() ? "" : " ") + namesUnitName(names, unit);
  }
  return text;
}

// With `viaTextToPhones`, each word goes through a pronunciation model built from espeak-ng's
// phonemes of the words (its boundary phones "." dropped, as the enrollment path drops them).
SearchModel* compileGrammar(const Names* names, const char* grammar, const std::vector<std::string>& words,
                            bool viaTextToPhones = false) {
  // Parses the grammar, compiles one pronunciation per word, joins them into a graph, expands that
  // to states, minimizes it and turns it into a search. One error object serves all steps, and its
  // text goes into each failure message.
  CompileError error;
  GrammarGraph* parsed = grammarParse(grammar, 0, nullptr, nullptr, &error);
  EXPECT_NE(parsed, nullptr) << error.text;
  // The list starts with the boundary phone, which espeakUnits does not supply.
  std::string dictionary, phoneList = ".";
  for (const std::string& word : words) {
    const std::string units = espeakUnits(names, word);
    // One dictionary line per word: the word, a dash and its units, separated by tabs.
    dictionary += word + "\t-\t" + units + "\n";
    phoneList += " " + units;
  }
  PronunModel* model = pronunModelBuild(dictionary.c_str(), phoneList.c_str(), "", &error);
  EXPECT_NE(model, nullptr) << error.text;
  PronunVar* ttp = pronunCreateVar(model, nullptr, nullptr, &error);
  std::vector<GrammarGraph*> pronunciations;
  for (const std::string& word : words) {
    std::string text = espeakUnits(names, word);
    // The pronunciation model is built either way, but only this branch replaces the direct units
    // with what it answers.
    if (viaTextToPhones) {
      char* phones = textToPhones(ttp, word.c_str(), "", 0, 1, nullptr);
      EXPECT_NE(phones, nullptr) << word;
      std::istringstream tokens(phones != nullptr ? phones : "");
      text.clear();
      // An answer of ". a b ." becomes "a b".
      for (std::string token; tokens >> token;)
        if (token != ".") text += (text.empty() ? "" : " ") + token;
      memFree(phones);
    }
    pronunciations.push_back(grammarCompilePronun(text.c_str(), word.c_str(), names, 0, &error));
    EXPECT_NE(pronunciations.back(), nullptr) << word << ": " << text << ": " << error.text;
  }
  GrammarGraph* g = grammarBuildGraph(parsed, pronunciations.data(), static_cast<uint32_t>(pronunciations.size()), 0,
                                      0, &error);
  EXPECT_NE(g, nullptr) << error.text;
  const Names* list[] = {names};
  grammarExpandToStates(g, list, 1, 0, 320, &error);
  // The expansion's return value is not looked at, so the error code is what tells whether it
  // worked.
  EXPECT_EQ(error.code, 0) << error.text;
  grammarMinimize(g, list, 1, 1);
  SearchModel* search =
      grammarToSearch(g, list, 1, 0, 10.0f, 0, 0, nullptr, nullptr, SEARCH_FINAL_SHORT_PENALTY, 0, 0, 0, 0, 0, &error);
  EXPECT_NE(search, nullptr) << error.text;
  // The returned search is the only thing that outlives this function. The pronunciation variable
  // goes before the model it was created from.
  for (GrammarGraph* p : pronunciations) grammarFree(p);
  pronunFreeVar(ttp);
  pronunModelFree(model);
  grammarFree(g);
  grammarFree(parsed);
  return search;
}

TEST_F(OracleSpot, CompiledGrammarSpotsEachPhraseInItsOwnSpeechOnly) {
  const char* grammar = "g = hello computer | good morning ;";
  // Each case names the phrase to speak and a word found only in the other phrase, which must not
  // turn up in the spot's text.
  struct Case {
    const char* spoken;
    const char* other;
    bool viaTextToPhones;
  } cases[] = {{"good morning", "computer", false}, {"hello computer", "morning", false},
               {"good morning", "computer", true}};
  for (const Case& c : cases) {
    const std::string spoken = c.spoken, other = c.other;
    // Compiled anew for each case, because the search is handed over to the model that run loads.
    SearchModel* search = compileGrammar(names_, grammar, {"hello", "computer", "good", "morning"}, c.viaTextToPhones);
    ASSERT_NE(search, nullptr);
    const Spoken said = say(spoken);
    const Outcome o = run(model(false, search), said.scores);
    EXPECT_EQ(o.rc, WWE_RC_END_OF_INPUT) << o.detail;
    ASSERT_EQ(o.spots.size(), 1u) << spoken << ": " << o.printed;
    // Looks for the second word only: for "good morning" the text must contain "morning" and must
    // not contain "computer".
    EXPECT_NE(o.spots[0].text.find(spoken.substr(spoken.find(' ') + 1)), std::string::npos) << o.spots[0].text;
    EXPECT_EQ(o.spots[0].text.find(other), std::string::npos) << o.spots[0].text;
  }
}


}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // InitGoogleTest has already taken its own options out of argv, so the first argument left is
  // the inventory path.
  if (argc > 1) g_inventory = argv[1];
  return RUN_ALL_TESTS();
}

