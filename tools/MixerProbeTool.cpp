// mixer-probe: one band of the test-audio mixer's equaliser as numbers, for checking the designs
// against a reference.
//
//   mixer-probe --design elliptic --centre 1000 --width 200 --gain 6 [--rate 48000]
//               [--samples 4096] [--all-gains]
//   mixer-probe --batch            (each line of standard input the options of one probe; one
//                                   JSON line out for each, one start for many bands)
//
// Prints JSON: the band the mixer makes of centre and width (null when it drops it), the design's
// peak and band-edge gains, the fourth-order sections of the filter in use, and the impulse
// response through the equaliser exactly as the mixer runs it (in double precision). With
// --all-gains also the sections of every precomputed filter of the band, -40 to +40 dB.
#include <CLI/CLI.hpp>

#include <cmath>
#include <cstdio>
#include <iostream>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tools/BatchLines.h"
#include "vsdk-curl/src/playback/BandEqualiser.h"

namespace eq = velmora::playback::OrfanidisEq;
using nlohmann::json;

namespace {

json sectionsJson(const eq::SectionBPFilter* filter) {
  json sections = json::array();
  if (!filter) return sections;
  for (const auto& section : filter->sections()) sections.push_back({{"b", section.b}, {"a", section.a}});
  return sections;
}

int probe(int argc, char** argv) {
  CLI::App app{"Prints one equaliser band of the test-audio mixer: its sections and impulse response"};
  const std::map<std::string, eq::FilterType> designs{{"butterworth", eq::kButterworth},
                                                      {"chebyshev1", eq::kChebyshev1},
                                                      {"chebyshev2", eq::kChebyshev2},
                                                      {"elliptic", eq::kElliptic}};
  eq::FilterType design = eq::kButterworth;
  unsigned centre = 1000, width = 200, rate = 48000;
  double gain = 0;
  size_t samples = 4096;
  bool allGains = false;
  app.add_option("--design", design, "butterworth, chebyshev1, chebyshev2 or elliptic")
      ->transform(CLI::CheckedTransformer(designs, CLI::ignore_case));
  app.add_option("--centre", centre, "band centre in Hz");
  app.add_option("--width", width, "band width in Hz");
  app.add_option("--gain", gain, "band gain in dB, -40 to 40 (whole dB)")->check(CLI::Range(-40.0, 40.0));
  app.add_option("--rate", rate, "sample rate in Hz")->check(CLI::Range(1000u, 384000u));
  app.add_option("--samples", samples, "impulse response length")->check(CLI::Range(size_t{1}, size_t{1} << 20));
  app.add_flag("--all-gains", allGains, "also print the sections of all 81 filters of the band");
  CLI11_PARSE(app, argc, argv);

  const auto band = eq::bandFromCentreWidth(centre, width);
  std::vector<eq::FrequencyBand> bands;
  if (band) bands.push_back(*band);
  eq::Eq equaliser(bands, rate);
  equaliser.setup(design);
  equaliser.setBandGain(0, gain);

  json out;
  out["design"] = design;
  out["rate"] = rate;
  out["band"] = band ? json{{"low", band->low}, {"centre", band->centre}, {"high", band->high}} : json(nullptr);
  out["usable"] = equaliser.hasFilters();
  out["gain_db"] = gain;
  out["bandwidth_gain_db"] = eq::bandwidthGainDb(design, std::round(gain));
  out["sections"] = sectionsJson(equaliser.currentFilter(0));

  std::vector<double> impulse(samples);
  for (size_t i = 0; i < samples; ++i) impulse[i] = equaliser.process(i == 0 ? 1.0 : 0.0);
  out["impulse"] = impulse;

  if (allGains) {
    json filters = json::array();
    for (int g = eq::kMinGainDb; g <= eq::kMaxGainDb && equaliser.hasFilters(); ++g)
      filters.push_back({{"gain_db", g},
                         {"bandwidth_gain_db", eq::bandwidthGainDb(design, g)},
                         {"sections", sectionsJson(equaliser.filterForGain(0, g))}});
    out["filters"] = filters;
  }
  std::cout << out.dump() << '\n';
  return std::cout ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::string(argv[1]) == "--batch") {
    const std::string text(std::istreambuf_iterator<char>(std::cin), {});
    return tools::runBatchLines(text, "mixer-probe", [](std::vector<std::string>& words) {
      const std::vector<char*> args = tools::argvOf(words);
      return probe(static_cast<int>(words.size()), const_cast<char**>(args.data()));
    });
  }
  return probe(argc, argv);
}
