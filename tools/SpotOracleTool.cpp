// wwe-oracle: synthetic speech with the scores a perfect acoustic model would give it, for
// testing the phrase spotter without a trained net.
//
//   wwe-oracle --text "well hello computer" (--names names.rec | --phones h,@,l,oU)
//              -o speech.wav [--scores scores.npy] [--phrase "hello computer" --search search.rec
//              [--label Hello_Computer]]
//              [--voice en-us --rate 175 --pitch 50] [--pad-ms 300]
//              [--high 0 --low -4096 --noise 256 --garbage -1024 --seed 1]
//
// speech.wav: 16 kHz, 16-bit mono, with --pad-ms of silence at either end. scores.npy: int16,
// one row of Q10 log scores per 10 ms frame over the names object's real states and its three
// specials (".garbage" first, held at --garbage): the states of the phone spoken at the frame's
// middle at --high, the others at --low, plus uniform noise in [-noise, noise]. search.rec: a
// continuous chain search of the phrase ("usearch/searchfC16", its one word labelled --label, by
// default the phrase; a spot needs every phone of the phrase heard).
//
// Standard output: "rate 16000", one line "<phoneme> <start ms> <end ms>" per phoneme of the
// padded audio (pauses left out; libespeak-ng's events), and with --phrase "phrase <index of
// its first phoneme in the text, or -1> <phonemes>".
#include <CLI/CLI.hpp>

#include <cstdio>
#include <string>
#include <vector>

#include "tools/FileBytes.h"
#include "tools/NpyArray.h"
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

struct NamesHolder {
  Names* p = nullptr;
  ~NamesHolder() { namesFree(p); }
};

void run(const std::string& text, const speech::Voice& voice, int padMs, const std::string& namesPath,
         const std::vector<std::string>& phoneList, const std::string& wavPath, const std::string& scoresPath,
         const std::string& phrase, const std::string& label, const std::string& searchPath,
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
  if (!phrase.empty()) {
    speech::Speech alone;
    if (!speech::speak(phrase, voice, &alone, &error)) throw std::runtime_error(error);
    std::vector<oracle::PhoneStates> states;
    if (!oracle::phoneStates(names.p, oracle::phonemeNames(alone.phonemes), &states, &error))
      throw std::runtime_error(error);
    std::string spelled;
    for (const speech::Phoneme& p : alone.phonemes) spelled += " " + p.name;
    std::printf("phrase %d%s\n", oracle::findPhrase(said.phonemes, alone.phonemes), spelled.c_str());
    if (!searchPath.empty()) {
      SearchModel* model = wwsearch::testing::buildSearch(oracle::phraseChain(names.p, states, label.empty() ? phrase : label));
      const std::string record = wwsearch::testing::packRecord("usearch/searchfC16", model);
      searchFree(model);
      if (record.empty()) throw std::runtime_error("the search model cannot be written");
      writeFile(searchPath, record);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"wwe-oracle: synthetic speech with oracle phone scores and a phrase search"};
  speech::Voice voice;
  std::string text, namesPath, wavPath, scoresPath, phrase, label, searchPath;
  std::vector<std::string> phones;
  int padMs = 300;
  oracle::StreamShape shape;
  app.add_option("--text", text)->required();
  auto* namesOption = app.add_option("--names", namesPath, "names object record file");
  app.add_option("--phones", phones, "centre-state inventory of these phones")->delimiter(',')->excludes(namesOption);
  app.add_option("-o", wavPath)->required();
  app.add_option("--scores", scoresPath);
  app.add_option("--phrase", phrase);
  app.add_option("--search", searchPath)->needs(app.get_option("--phrase"));
  app.add_option("--label", label, "the search's word label (default: the phrase)")->needs(app.get_option("--search"));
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
  if (namesPath.empty() && phones.empty() && (!scoresPath.empty() || !phrase.empty())) {
    std::fprintf(stderr, "wwe-oracle: --names or --phones is needed for scores and searches\n");
    return 2;
  }
  if (wweSearchInstall() != 0) {
    std::fprintf(stderr, "wwe-oracle: container definitions refused\n");
    return 1;
  }
  try {
    run(text, voice, padMs, namesPath, phones, wavPath, scoresPath, phrase, label, searchPath, shape);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "wwe-oracle: %s\n", e.what());
    return 1;
  }
  return 0;
}
