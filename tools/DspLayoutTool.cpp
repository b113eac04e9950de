// dsp-layout: builds layout files from JSON descriptions (plain or enciphered), dumps the
// packets of a layout file and runs one through the runtime's API object.
//
//   dsp-layout build layout.json -o layout.dlb [--encipher --pass-phrase TEXT]
//   dsp-layout dump layout.dlb [--pass-phrase TEXT]
//   dsp-layout run layout.dlb [--pass-phrase TEXT] [--blocks N]
//
// The pass phrase of enciphered layouts is the one the device is configured with; the tool has
// no default of its own.
#include <CLI/CLI.hpp>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "dsp-runtime/CDspLib.h"
#include "dsp-runtime/testing/TestClasses.h"
#include "tools/LayoutCompiler.h"

namespace {

using namespace velmora::dsp;

std::vector<uint32_t> readWords(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open " + path);
  const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<uint32_t> words(bytes.size() / 4);
  std::memcpy(words.data(), bytes.data(), words.size() * 4);
  return words;
}

void writeWords(const std::string& path, const std::vector<uint32_t>& words) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(words.data()), std::streamsize(words.size() * 4));
  if (!out) throw std::runtime_error("cannot write " + path);
}

bool isEnciphered(const std::vector<uint32_t>& words) { return !words.empty() && words[0] == LAYOUT_SIGNATURE; }

int build(const std::string& descriptionPath, const std::string& outputPath, bool encipher,
          const std::optional<std::string>& passPhrase) {
  std::ifstream in(descriptionPath);
  if (!in) throw std::runtime_error("cannot open " + descriptionPath);
  const tools::CompiledLayout layout = tools::CompileLayout(nlohmann::json::parse(in));
  if (encipher && !passPhrase) throw std::runtime_error("--encipher needs --pass-phrase");
  writeWords(outputPath, encipher ? tools::EncipherLayout(layout.stream, *passPhrase) : layout.stream);
  return 0;
}

int dump(const std::string& path, const std::optional<std::string>& passPhrase) {
  const std::vector<uint32_t> words = readWords(path);
  std::optional<LayoutKey> key;
  if (isEnciphered(words)) {
    if (!passPhrase) throw std::runtime_error(path + " is enciphered: give --pass-phrase");
    key = DeriveLayoutKey(*passPhrase);
  }
  std::string text;
  const int32_t status = tools::DumpLayout(words, key ? &*key : nullptr, text);
  std::cout << text;
  return status == DSP_OK ? 0 : 1;
}

int run(const std::string& path, const std::optional<std::string>& passPhrase, uint32_t blocks) {
  // Until the module library exists the runtime knows the test classes only.
  testing::InstallTestClassTable();
  const std::unique_ptr<CDspLib> lib(NewCDspLib(CDspLibSettings{passPhrase.value_or("")}));
  if (int32_t status = lib->CreateWithHeapSizes("layout", 1, 0, 1.0e9f, 1.0e7f, 0, 0, 0, 600000, 200000, 1200000);
      status != DSP_OK) {
    std::cerr << "create failed: " << status << "\n";
    return 1;
  }
  const bool enciphered = isEnciphered(readWords(path));
  if (enciphered && !passPhrase) throw std::runtime_error(path + " is enciphered: give --pass-phrase");
  uint32_t offset = 0;
  const int32_t loaded =
      enciphered ? lib->LoadEncryptedDLBFile(path.c_str(), &offset) : lib->LoadPlainDLBFile(path.c_str(), &offset);
  std::cout << "load: " << loaded << " at offset " << offset << ", started " << lib->IsStarted() << "\n";
  if (loaded != DSP_OK) return 1;

  uint32_t in[4] = {}, out[4] = {}, rate = 0;
  if (lib->PinPropsEx(&in[0], &in[1], &in[2], &in[3], &out[0], &out[1], &out[2], &out[3], &rate) != 1) {
    std::cout << "no layout\n";
    return 1;
  }
  std::cout << "input: " << in[0] << " x " << in[1] << (in[2] ? " complex" : "") << ", wire " << in[3] << "\n"
            << "output: " << out[0] << " x " << out[1] << (out[2] ? " complex" : "") << ", wire " << out[3] << "\n"
            << "sample rate: " << rate << "\n";
  lib->SetIOAddresses(in[3], out[3], 0);
  std::vector<int32_t> input(size_t(in[0]) * in[1]);
  std::vector<int32_t> output(size_t(out[0]) * out[1]);
  for (size_t i = 0; i < input.size(); ++i) input[i] = int32_t(i);
  int32_t status = DSP_OK;
  uint32_t pumped = 0;
  for (; pumped < blocks && status == DSP_OK; ++pumped) {
    status = lib->PumpAudio(input.data(), output.data(), uint32_t(input.size()), uint32_t(output.size()));
  }
  std::cout << "pumped " << pumped << " blocks: status " << status << ", pump count " << lib->GetPumpCount()
            << ", average pump time " << lib->GetAveragePumpTime() << " x 100 ns\n";
  return status == DSP_OK ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Builds, dumps and runs DSP layout files"};
  app.require_subcommand(1);
  std::optional<std::string> passPhrase;
  std::string input;
  std::string output;
  bool encipher = false;
  uint32_t blocks = 200;

  CLI::App* buildCommand = app.add_subcommand("build", "JSON description -> layout file");
  buildCommand->add_option("description", input, "JSON layout description")->required();
  buildCommand->add_option("-o,--output", output, "layout file to write")->required();
  buildCommand->add_flag("--encipher", encipher, "write the enciphered form");
  buildCommand->add_option("--pass-phrase", passPhrase, "pass phrase of enciphered layouts");

  CLI::App* dumpCommand = app.add_subcommand("dump", "print the packets of a layout file");
  dumpCommand->add_option("layout", input, "layout file")->required();
  dumpCommand->add_option("--pass-phrase", passPhrase, "pass phrase of enciphered layouts");

  CLI::App* runCommand = app.add_subcommand("run", "load a layout file and pump blocks through it");
  runCommand->add_option("layout", input, "layout file")->required();
  runCommand->add_option("--pass-phrase", passPhrase, "pass phrase of enciphered layouts");
  runCommand->add_option("--blocks", blocks, "blocks to pump");

  CLI11_PARSE(app, argc, argv);
  try {
    if (*buildCommand) return build(input, output, encipher, passPhrase);
    if (*dumpCommand) return dump(input, passPhrase);
    return run(input, passPhrase, blocks);
  } catch (const std::exception& e) {
    std::cerr << "dsp-layout: " << e.what() << "\n";
    return 2;
  }
}
