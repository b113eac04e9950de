// dsp-layout: builds layout files from JSON descriptions (plain or enciphered), dumps the
// packets of a layout file and runs one through the runtime's API object.
//
//   dsp-layout build layout.json -o layout.dlb [--encipher --pass-phrase TEXT]
//   dsp-layout dump layout.dlb [--pass-phrase TEXT]
//   dsp-layout run layout.dlb [--pass-phrase TEXT] [--blocks N]
//                  [--input in.wav --output out.wav [--int32]] [--profile]
//   dsp-layout classes
//
// The runtime knows the module library and the runtime's test classes. run pumps a ramp for
// --blocks blocks, or with --input the WAV file's samples (as floats, block by block, the last
// block padded with zeros) and writes what the output wire carries to --output; with --int32 the
// samples go in and out as 32-bit integers (full scale is a fract32 layout's 1.0) and the output
// file is 32-bit PCM. --profile prints each module's average process time.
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

#include <sndfile.h>

#include "dsp-runtime/CDspLib.h"
#include "dsp-runtime/TuningPacket.h"
#include "dsp-runtime/ValueAccess.h"
#include "dsp-runtime/modules/ModuleLibrary.h"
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
  const tools::CompiledLayout layout = tools::CompileLayout(nlohmann::json::parse(in), &modules::ModuleClassTable());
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

// Input and output of a run: a ramp or a WAV file in, optionally a WAV file out.
struct RunAudio {
  std::optional<std::string> input;
  std::optional<std::string> output;
  bool profile = false;
  bool int32 = false;  // samples as 32-bit integers rather than floats
};

struct SoundFile {
  SNDFILE* file = nullptr;
  SF_INFO info{};
  ~SoundFile() {
    if (file) sf_close(file);
  }
};

void openSound(SoundFile& sound, const std::string& path, int mode) {
  sound.file = sf_open(path.c_str(), mode, &sound.info);
  if (!sound.file) throw std::runtime_error("cannot open " + path + ": " + sf_strerror(nullptr));
}

// Average process time of every module, walking the objects as a tuning host does.
void printModuleTimes(CDspLib& lib) {
  for (uint32_t opcode = OP_FIRST_OBJECT, id = 0;; opcode = OP_NEXT_OBJECT) {
    std::vector<uint32_t> packet =
        opcode == OP_FIRST_OBJECT ? makeTuningPacket(opcode, {}) : makeTuningPacket(opcode, {id});
    packet.resize(8);
    if (lib.SendCommand(packet.data(), uint32_t(packet.size())) != DSP_OK || int32_t(packet[1]) != DSP_OK) return;
    id = packet[2];
    const uint32_t classId = packet[3];
    if (!isModuleClass(classId)) continue;
    // Member 7 holds 256 x the running mean in 100 ns units.
    int32_t status = DSP_OK;
    const uint32_t* average = lib.GetValuePointer(valueAddress(id, 7), &status);
    if (!average || status != DSP_OK) continue;
    std::printf("module %u class 0x%08X: %.3f us\n", id, classId, double(*average) / 256.0 / 10.0);
  }
}

int run(const std::string& path, const std::optional<std::string>& passPhrase, uint32_t blocks, const RunAudio& audio) {
  modules::InstallModuleClassTable(testing::TestClassTable());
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

  SoundFile source;
  SoundFile sink;
  if (audio.input) {
    openSound(source, *audio.input, SFM_READ);
    if (uint32_t(source.info.channels) != in[1]) {
      throw std::runtime_error(*audio.input + " has " + std::to_string(source.info.channels) +
                               " channels, the layout's input " + std::to_string(in[1]));
    }
    if (audio.output) {
      sink.info.samplerate = source.info.samplerate;
      sink.info.channels = int(out[1]);
      sink.info.format = SF_FORMAT_WAV | (audio.int32 ? SF_FORMAT_PCM_32 : SF_FORMAT_FLOAT);
      openSound(sink, *audio.output, SFM_WRITE);
    }
  } else {
    for (size_t i = 0; i < input.size(); ++i) input[i] = int32_t(i);
  }

  int32_t status = DSP_OK;
  uint32_t pumped = 0;
  for (; (audio.input || pumped < blocks) && status == DSP_OK; ++pumped) {
    sf_count_t frames = in[0];
    if (audio.input) {
      // Zero words are 0 as floats and as integers alike.
      frames = audio.int32 ? sf_readf_int(source.file, input.data(), in[0])
                           : sf_readf_float(source.file, reinterpret_cast<float*>(input.data()), in[0]);
      if (frames <= 0) break;
      std::fill(input.begin() + frames * in[1], input.end(), 0);
    }
    status = lib->PumpAudio(input.data(), output.data(), uint32_t(input.size()), uint32_t(output.size()));
    if (sink.file && status == DSP_OK) {
      // A short last block gives the same share of the output block.
      const sf_count_t outFrames = frames * sf_count_t(out[0]) / sf_count_t(in[0]);
      const sf_count_t written = audio.int32
                                     ? sf_writef_int(sink.file, output.data(), outFrames)
                                     : sf_writef_float(sink.file, reinterpret_cast<const float*>(output.data()), outFrames);
      if (written != outFrames) {
        throw std::runtime_error("cannot write " + *audio.output);
      }
    }
  }
  std::cout << "pumped " << pumped << " blocks: status " << status << ", pump count " << lib->GetPumpCount()
            << ", average pump time " << lib->GetAveragePumpTime() << " x 100 ns\n";
  if (audio.profile) printModuleTimes(*lib);
  return status == DSP_OK ? 0 : 1;
}

int classes() {
  const ClassTable& table = modules::ModuleClassTable();
  for (uint32_t k = 0; k < table.count; ++k) {
    const ClassRecord& record = *table.records[k];
    std::printf("0x%08X public %u private %u\n", record.classId, record.publicWords(), record.privateWords());
  }
  return 0;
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
  runCommand->add_option("--blocks", blocks, "blocks to pump (without --input)");
  RunAudio audio;
  runCommand->add_option("--input", audio.input, "WAV file to pump through the layout");
  runCommand->add_option("--output", audio.output, "WAV file of the output wire (with --input)");
  runCommand->add_flag("--profile", audio.profile, "print each module's average process time");
  runCommand->add_flag("--int32", audio.int32, "pump the WAV samples as 32-bit integers (fract32 layouts)");

  CLI::App* classesCommand = app.add_subcommand("classes", "list the module library's classes");

  CLI11_PARSE(app, argc, argv);
  try {
    if (*buildCommand) return build(input, output, encipher, passPhrase);
    if (*dumpCommand) return dump(input, passPhrase);
    if (*classesCommand) return classes();
    if (audio.output && !audio.input) throw std::runtime_error("--output needs --input");
    return run(input, passPhrase, blocks, audio);
  } catch (const std::exception& e) {
    std::cerr << "dsp-layout: " << e.what() << "\n";
    return 2;
  }
}
