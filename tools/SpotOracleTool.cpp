// wwe-oracle: synthetic speech with the scores a perfect acoustic model would give it, for
// testing the phrase spotter without a trained net.
//
//   wwe-oracle --text "well hello computer" (--names names.rec | --phones h,@,l,oU)
//              -o speech.wav [--scores scores.npy] [--phrase "hello computer" --search search.rec
//              [--label Hello_Computer]] [--phrase "hi computer" [--label Hi_Computer]]...
//              [--voice en-us --rate 175 --pitch 50] [--pad-ms 300]
//              [--high 0 --low -4096 --noise 256 --garbage -1024 --seed 1]
//   wwe-oracle --batch list.txt [--pad-ms 300]
//
// A batch writes the speech of many texts in one process (a corpus pays the start once): one a
// line, "<voice>\t<rate>\t<pitch>\t<text>\t<output wav>" as wwe-speak's batch takes them, each
// as alone with -o (no scores, phrases or search), its lines printed after a line "file <output>".
//
// speech.wav: 16 kHz, 16-bit mono, with --pad-ms of silence at either end. scores.npy: int16,
// one row of Q10 log scores per 10 ms frame over the names object's real states and its three
// specials (".garbage" first, held at --garbage): the states of the phone spoken at the frame's
// middle at --high, the others at --low, plus uniform noise in [-noise, noise]. search.rec: a
// continuous search ("usearch/searchfC16") of one chain per phrase side by side, each a word of
// its own labelled by the --label in the same place, by default the phrase; a spot needs every
// phone of its phrase heard. A phrase between slashes ("/eI v E l m o@ r @/") is its phonemes by
// name, for a way of saying it that the voice does not speak (an accent's dropped h, say).
//
// Standard output: "rate 16000", one line "<phoneme> <start ms> <end ms>" per phoneme of the
// padded audio (pauses left out; libespeak-ng's events), and per --phrase "phrase <index of
// its first phoneme in the text, or -1> <phonemes>".
#include <CLI/CLI.hpp>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "tools/FileBytes.h"
#include "tools/NpyArray.h"
#include "tools/SpeechBatch.h"
#include "tools/SpotOracle.h"

namespace {

using namespace tools;

Names* loadNames(const std::string& path) {
  Names* names = nullptr;
  for (wwsearch::testing::StoredObject& object : wwsearch::testing::readRecords(readFile(path))) {
    if (names == nullptr && object.type == "nn/descript3") {
      names = namesClone(static_cast<Names*>(object.data));
    }
    wwsearch::testing::freeStored(object);
  }
  if (names == nullptr) throw std::runtime_error(path + ": no names object");
  return names;
}

// The chains side by side in one search: each keeps its states, models and labels, moved past
// the ones before it; the words come first among the labels (one per chain), then the phones.
wwsearch::testing::SearchSpec sideBySide(const std::vector<wwsearch::testing::SearchSpec>& chains) {
  wwsearch::testing::SearchSpec all = chains.front();
  all.states.clear();
  all.models.clear();
  all.words.clear();
  all.phones.clear();
  all.starts.clear();
  all.finals.clear();
  all.entryScores.clear();
  for (const auto& chain : chains) all.words.push_back(chain.words.at(0));
  // Start states in descending order: the last chain's first.
  for (size_t c = chains.size(); c-- > 0;) {
    const auto& chain = chains[c];
    uint32_t offset = 0;
    for (size_t k = 0; k < c; ++k) offset += static_cast<uint32_t>(chains[k].states.size());
    all.starts.push_back(offset + chain.starts.at(0));
    all.entryScores.push_back(chain.entryScores.at(0));
  }
  for (size_t c = 0; c < chains.size(); ++c) {
    const auto& chain = chains[c];
    const auto offset = static_cast<uint32_t>(all.states.size());
    const auto models = static_cast<uint16_t>(all.models.size());
    const auto phones = static_cast<uint32_t>(all.words.size() + all.phones.size());
    all.models.insert(all.models.end(), chain.models.begin(), chain.models.end());
    all.phones.insert(all.phones.end(), chain.phones.begin(), chain.phones.end());
    for (wwsearch::testing::StateSpec state : chain.states) {
      state.model = static_cast<uint16_t>(state.model + models);
      for (uint32_t& s : state.successors) s += offset;
      for (uint32_t& label : state.labels) label = label == 0 ? static_cast<uint32_t>(c) : label - 1 + phones;
      all.states.push_back(state);
    }
    all.finals.push_back(offset + chain.finals.at(0));
  }
  return all;
}

struct NamesHolder {
  Names* p = nullptr;
  ~NamesHolder() { namesFree(p); }
};

// A phrase written as its phonemes between slashes: true, and the phonemes (without times).
bool spelledPhonemes(const std::string& phrase, std::vector<speech::Phoneme>* phonemes) {
  if (phrase.size() < 3 || phrase.front() != '/' || phrase.back() != '/') return false;
  phonemes->clear();
  size_t at = 1;
  while (at < phrase.size() - 1) {
    const size_t end = std::min(phrase.find(' ', at), phrase.size() - 1);
    if (end > at) phonemes->push_back({phrase.substr(at, end - at), 0, 0});
    at = end + 1;
  }
  if (phonemes->empty()) throw std::runtime_error("the phrase " + phrase + " spells no phoneme");
  return true;
}

void run(const std::string& text, const speech::Voice& voice, int padMs, const std::string& namesPath,
         const std::vector<std::string>& phoneList, const std::string& wavPath, const std::string& scoresPath,
         const std::vector<std::string>& phrases, const std::vector<std::string>& labels, const std::string& searchPath,
         const oracle::StreamShape& shape) {
  NamesHolder names;
  names.p = namesPath.empty() ? wwsearch::testing::buildNames(wwsearch::testing::phoneInventory(phoneList))
                              : loadNames(namesPath);
  std::string error;
  speech::Speech raw, said;
  if (!speech::speak(text, voice, &raw, &error) || !speech::resample(raw, 16000, &said, &error))
    throw std::runtime_error(error);
  speech::pad(&said, padMs);
  if (!speech::writeWav(wavPath, said, &error)) throw std::runtime_error(error);

  std::printf("rate %d\n", said.rate);
  for (const speech::Phoneme& p : said.phonemes) std::printf("%s %d %d\n", p.name.c_str(), p.startMs, p.endMs);

  if (!scoresPath.empty()) {
    std::vector<oracle::PhoneStates> states;
    if (!oracle::phoneStates(names.p, oracle::phonemeNames(said.phonemes), &states, &error))
      throw std::runtime_error(error);
    const std::vector<int16_t> scores =
        oracle::scoreStream(names.p, states, said.phonemes, speech::durationMs(said), shape);
    NpyArray array;
    array.descr = "<i2";
    const size_t width = oracle::outputWidth(names.p);
    array.shape = {scores.size() / width, width};
    array.data.assign(reinterpret_cast<const char*>(scores.data()), scores.size() * sizeof(int16_t));
    writeFile(scoresPath, WriteNpy(array));
  }
  std::vector<wwsearch::testing::SearchSpec> chains;
  for (size_t k = 0; k < phrases.size(); ++k) {
    speech::Speech alone;
    if (!spelledPhonemes(phrases[k], &alone.phonemes) && !speech::speak(phrases[k], voice, &alone, &error))
      throw std::runtime_error(error);
    std::vector<oracle::PhoneStates> states;
    if (!oracle::phoneStates(names.p, oracle::phonemeNames(alone.phonemes), &states, &error))
      throw std::runtime_error(error);
    std::string spelled;
    for (const speech::Phoneme& p : alone.phonemes) spelled += " " + p.name;
    std::printf("phrase %d%s\n", oracle::findPhrase(said.phonemes, alone.phonemes), spelled.c_str());
    chains.push_back(oracle::phraseChain(names.p, states, k < labels.size() ? labels[k] : phrases[k]));
  }
  if (!searchPath.empty() && !chains.empty()) {
    SearchModel* model = wwsearch::testing::buildSearch(chains.size() == 1 ? chains[0] : sideBySide(chains));
    const std::string record = wwsearch::testing::packRecord("usearch/searchfC16", model);
    searchFree(model);
    if (record.empty()) throw std::runtime_error("the search model cannot be written");
    writeFile(searchPath, record);
  }
}

// The speech of each line of a batch file, as a single run with -o writes it.
void runBatch(const std::string& list, int padMs, const oracle::StreamShape& shape) {
  speech::forEachBatchTake(readFile(list), list, [&](const speech::BatchTake& t) {
    std::printf("file %s\n", t.output.c_str());
    run(t.text, t.voice, padMs, "", {}, t.output, "", {}, {}, "", shape);
  });
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"wwe-oracle: synthetic speech with oracle phone scores and a phrase search"};
  speech::Voice voice;
  std::string text, namesPath, wavPath, scoresPath, searchPath;
  std::vector<std::string> phones, phrases, labels;
  int padMs = 300;
  oracle::StreamShape shape;
  std::string batch;
  auto* textOption = app.add_option("--text", text);
  auto* namesOption = app.add_option("--names", namesPath, "names object record file");
  app.add_option("--phones", phones, "centre-state inventory of these phones")->delimiter(',')->excludes(namesOption);
  app.add_option("-o", wavPath)->needs(textOption);
  textOption->needs("-o");
  app.add_option("--batch", batch, "texts to speak, one a line")->excludes(textOption)->excludes(namesOption);
  app.add_option("--scores", scoresPath);
  // Each --phrase one value, so that a phrase's words stay together.
  app.add_option("--phrase", phrases)->allow_extra_args(false);
  app.add_option("--search", searchPath)->needs(app.get_option("--phrase"));
  app.add_option("--label", labels, "the word label of the phrase in the same place (default: the phrase)")
      ->allow_extra_args(false)
      ->needs(app.get_option("--search"));
  app.add_option("--voice", voice.name);
  app.add_option("--rate", voice.rate)->check(CLI::Range(80, 450));
  app.add_option("--pitch", voice.pitch)->check(CLI::Range(0, 99));
  app.add_option("--pad-ms", padMs)->check(CLI::Range(0, 10000));
  app.add_option("--high", shape.high);
  app.add_option("--low", shape.low);
  app.add_option("--noise", shape.noise)->check(CLI::Range(0, 8192));
  app.add_option("--garbage", shape.garbage);
  app.add_option("--seed", shape.seed);
  CLI11_PARSE(app, argc, argv);
  if (text.empty() && batch.empty()) {
    std::fprintf(stderr, "wwe-oracle: --text and -o, or --batch\n");
    return 2;
  }
  if (!batch.empty() && (!scoresPath.empty() || !phrases.empty() || !phones.empty())) {
    std::fprintf(stderr, "wwe-oracle: a batch writes speech only\n");
    return 2;
  }
  if (labels.size() > phrases.size()) {
    std::fprintf(stderr, "wwe-oracle: more labels than phrases\n");
    return 2;
  }
  if (namesPath.empty() && phones.empty() && (!scoresPath.empty() || !phrases.empty())) {
    std::fprintf(stderr, "wwe-oracle: --names or --phones is needed for scores and searches\n");
    return 2;
  }
  if (wweSearchInstall() != 0) {
    std::fprintf(stderr, "wwe-oracle: container definitions refused\n");
    return 1;
  }
  try {
    if (batch.empty()) {
      run(text, voice, padMs, namesPath, phones, wavPath, scoresPath, phrases, labels, searchPath, shape);
    } else {
      runBatch(batch, padMs, shape);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "wwe-oracle: %s\n", e.what());
    return 1;
  }
  return 0;
}
