// wwe-net: the deep-net developer tool. Makes seeded nets, converts them between the weight
// forms and evaluates .npy frames with the engine's own passes, so that numpy can check them.
//
//   wwe-net create --sizes 441,256,256,120 --kinds 3,0,0,4 --bias 1,1,1,0 --seed 1
//                  [--form f|c|s|a|n|cnn] [--weights trained.f32] -o net.rec
//   wwe-net convert net.rec --form c -o net-c.rec
//   wwe-net eval net.rec frames.npy [--mask mask.npy] [--output-type 0..3] -o out.npy
//   wwe-net defs -o defs.json        (the container definitions, for record decoders)
//   wwe-net batch commands.txt       (each line one of the commands above, words split at
//                                     blanks; "-" reads standard input; stops at a failing line)
//
// Records are the engine's container records ("dnn/fC", "dnn/cC", "dnn/sC", "dnn/cAlignedC",
// "dnn/nC2", "nn/cnnC"). Frames are float32 (input type 1) or int16 Q12 (input type 0) rows.
#include <CLI/CLI.hpp>

#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <memory>
#include <utility>
#include <stdexcept>
#include <string>
#include <vector>

#include "tools/BatchLines.h"
#include "tools/FileBytes.h"
#include "tools/NpyArray.h"
#include "wakeword/core/runtime_internal.h"
#include "wakeword/core/wwe_cntr.h"
#include "wakeword/frontend/dnn_internal.h"

namespace {

constexpr int kCharNet = 5;  // beside the DnnNet kinds 0 to 4

const std::map<std::string, int> kForms = {{"c", DNN_KIND_C}, {"f", DNN_KIND_F}, {"s", DNN_KIND_S},
                                           {"a", DNN_KIND_ALIGNED_C}, {"n", DNN_KIND_N},
                                           {"cnn", kCharNet}};
// The position is the kind number: readModel turns a matching index into Model::kind and
// writeModel indexes with it, so this order must stay in step with the DNN_KIND values and
// kCharNet.
const char* const kDefNames[] = {"dnn/cC", "dnn/fC", "dnn/sC", "dnn/cAlignedC", "dnn/nC2", "nn/cnnC"};

using tools::readFile;
using tools::writeFile;

// The char net structure has a release function of its own, so the kind stored beside a pointer
// must match what the pointer holds.
void freeModel(int kind, void* data) {
  if (kind == kCharNet) {
    cnnCFree(static_cast<CnnC*>(data));
  } else {
    wwe::dnn::freeModel(kind, data);
  }
}

// A model of one form, owned.
struct Model {
  // A default Model has kind -1 and null data. No entry of kDefNames fits it, so it must be given
  // a kind before writeModel sees it.
  int kind = -1;
  void* data = nullptr;
  Model() = default;
  Model(int k, void* d) : kind(k), data(d) {}
  // Clearing the source leaves one owner. Its destructor still runs, and then hands freeModel a
  // null pointer.
  Model(Model&& other) noexcept : kind(other.kind), data(other.data) { other.data = nullptr; }
  // The swap passes the old structure to the other Model, whose destructor releases it. When
  // convert assigns a temporary to the empty plain, the temporary ends up with kind -1 and null.
  Model& operator=(Model&& other) noexcept {
    std::swap(kind, other.kind);
    std::swap(data, other.data);
    return *this;
  }
  ~Model() { freeModel(kind, data); }
};

// Reads one record and takes its structure out of the container object. The record's definition
// name decides the kind, so a file needs no form option when it is read.
Model readModel(const std::string& path) {
  const std::string bytes = readFile(path);
  wwe::detail::ResultHolder holder;
  auto* stream = static_cast<ByteStream*>(rcRetain(wweStreamFromMemory(const_cast<char*>(bytes.data()), bytes.size(), 0)));
  CntrObject* object = Cntr_ObjReadRecord(holder, nullptr, stream, nullptr);
  rcRelease(stream);
  if (object == nullptr) throw std::runtime_error(path + ": " + holder.text());
  rcRetain(object);
  Model m;
  // A copy of the name, because the error message below uses it after the object has been
  // released.
  const std::string name = Cntr_DefName(object->def);
  for (int k = 0; k < 6; ++k) {
    if (name == kDefNames[k]) m.kind = k;
  }
  if (m.kind >= 0) {
    m.data = object->data;
    // Without this the release below would still see the structure in the object, and the returned
    // Model would hold it too. A record of an unknown name keeps its data and goes away with the
    // object.
    object->data = nullptr;  // the tool owns the structure now
  }
  rcRelease(object);
  if (m.kind < 0) throw std::runtime_error(path + ": not a net record (" + name + ")");
  return m;
}

// Builds the whole record in memory and writes it last, so a packing failure throws before the
// output file is touched. The Model keeps its structure throughout.
void writeModel(const Model& m, const std::string& path) {
  wwe::detail::ResultHolder holder;
  const Cntr_Def* def = nullptr;
  if (Cntr_DefFind(holder, kDefNames[m.kind], &def) != 0) throw std::runtime_error(holder.text());
  // The record is packed by hand: a container Object would take the structure over.
  const std::string name = kDefNames[m.kind];
  uint32_t packed = 0;
  if (Cntr_PackedSize(holder, def, m.data, &packed) != 0) throw std::runtime_error(holder.text());
  // The length counts the name, two separator bytes and the packed data, but not its own four
  // bytes. For "dnn/fC" with 100 packed bytes it is 6 + 2 + 100 = 108, and the buffer is 112
  // bytes.
  const uint32_t length = static_cast<uint32_t>(name.size() + 2 + packed);
  std::string bytes(4 + length, '\0');
  // Most significant byte first, whatever the host's order: 108 becomes 0, 0, 0, 108.
  for (int k = 0; k < 4; ++k) bytes[k] = static_cast<char>(length >> (24 - 8 * k));
  std::memcpy(bytes.data() + 4, name.data(), name.size());
  // Only the second separator byte is written; the first stays zero from the string's fill. For a
  // six-letter name the zero is at 10, the newline at 11 and the packed data starts at 12.
  bytes[4 + name.size() + 1] = '\n';
  size_t at = 4 + name.size() + 2;
  if (Cntr_Pack(holder, def, m.data, bytes.data(), &at) != 0) throw std::runtime_error(holder.text());
  writeFile(path, bytes);
}

// Raw little-endian float weights, exactly as many as the net holds.
void importWeights(DnnFC* net, const std::string& path) {
  const std::string bytes = readFile(path);
  // The comparison is in bytes, so a file with a few stray bytes at its end is refused too. It
  // must come before the copy, which takes its length from the file. A net of 10 weights needs
  // exactly 40 bytes.
  if (bytes.size() != size_t{net->weightCount} * sizeof(float))
    throw std::runtime_error(path + ": " + std::to_string(bytes.size() / sizeof(float)) + " weights, the net holds " +
                             std::to_string(net->weightCount));
  std::memcpy(net->weights, bytes.data(), bytes.size());
}

// Makes an engine net for a stored structure; aligned nets have their own initialiser. The Model
// remains the owner: callers release the net with dnnFree, and the structure goes with the Model.
DnnNet* handleOver(const Model& m) {
  return m.kind == DNN_KIND_ALIGNED_C ? dnnInitAlignedC(static_cast<const DnnAlignedC*>(m.data))
                                      : dnnInitType(m.data, m.kind);
}

// Conversion through the DnnNet conversions; char nets go through their int8 form.
Model convert(const Model& from, int to) {
  // Callers that may already have the wanted form must test for it first, as create does for the
  // float form.
  if (from.kind == to) throw std::runtime_error("the net is already in that form");
  const Model* source = &from;
  // Declared outside the branch because source may point at it until the net has been released.
  Model plain;
  if (from.kind == kCharNet) {
    plain = Model(DNN_KIND_C, cnnCToDnnC(static_cast<const CnnC*>(from.data)));
    if (plain.data == nullptr) throw std::runtime_error("not a consistent char net");
    source = &plain;
  }
  DnnNet* net = handleOver(*source);
  // A char net is reached in two steps, first to the int8 form here and then to the char form
  // below.
  DnnNet* converted = net != nullptr ? dnnConvert(net, to == kCharNet ? DNN_KIND_C : to) : nullptr;
  Model result;
  if (converted != nullptr && to == kCharNet) {
    // The int8 structure is only borrowed here (second argument 0), so it must be read before
    // converted is freed.
    result = Model(kCharNet, dnnCToCnnC(static_cast<const DnnCC*>(dnnGetC(converted, 0))));
  } else if (converted != nullptr) {
    // The result keeps this structure beyond dnnFree below, which is why it is fetched with 1 and
    // not with 0 as in the char branch.
    result = Model(to, dnnGetC(converted, 1));
  }
  dnnFree(converted);
  dnnFree(net);
  // One test covers each earlier failure, since result stays empty if the net, its conversion or
  // the char form could not be made. Both nets are already released by then.
  if (result.data == nullptr) throw std::runtime_error("conversion not supported for this net");
  return result;
}

tools::NpyArray readNpy(const std::string& path) {
  tools::NpyArray array;
  std::string error;
  if (!tools::ParseNpy(readFile(path), &array, &error)) throw std::runtime_error(path + ": " + error);
  return array;
}

int evaluate(const Model& m, const std::string& framesPath, const std::string& maskPath,
             int outputType, const std::string& outPath) {
  const tools::NpyArray frames = readNpy(framesPath);
  if (frames.shape.size() != 2) throw std::runtime_error("frames must be a 2-D array");
  const bool floats = frames.descr == "<f4";
  if (!floats && frames.descr != "<i2") throw std::runtime_error("frames must be float32 or int16");
  tools::NpyArray mask;
  if (!maskPath.empty()) mask = readNpy(maskPath);

  // These owners release the net on each exit, the throws included. The Model belongs to the
  // caller and outlives them.
  std::unique_ptr<DnnNet, void (*)(DnnNet*)> netOwner(nullptr, dnnFree);
  std::unique_ptr<CnnNet, void (*)(CnnNet*)> charOwner(nullptr, cnnFree);
  DnnNet* net = nullptr;
  CnnNet* charNet = nullptr;
  uint32_t inputs = 0;
  uint32_t outputs = 0;
  if (m.kind == kCharNet) {
    const auto* c = static_cast<const CnnC*>(m.data);
    charNet = cnnInit(c);
    charOwner.reset(charNet);
    if (charNet == nullptr) throw std::runtime_error("inconsistent char net");
    // The first layer size of a char net includes one unit that is not part of a frame, so a size
    // of 41 takes 40 values.
    inputs = c->sizes[0] - 1u;
    outputs = c->sizes[2];
    if (floats || outputType != 0) throw std::runtime_error("char nets take int16 frames, output type 0");
  } else {
    net = handleOver(m);
    netOwner.reset(net);
    if (net == nullptr) throw std::runtime_error("inconsistent net");
    const uint8_t* kinds = nullptr;
    dnnGetLayerKinds(net, &kinds);
    // The top bit of the first layer's kind marks a bias unit, which the frame does not supply.
    // With 441 inputs and the bit set, 441 - 1 = 440 values are expected; with it clear, 441.
    inputs = dnnNumInputs(net) - (kinds[0] >> 7);
    outputs = dnnNumOutputs(net);
  }
  // The loop below steps through the data by this width, so a mismatch has to stop here.
  if (frames.shape[1] != inputs) throw std::runtime_error("frames have " + std::to_string(frames.shape[1]) + " values, the net takes " + std::to_string(inputs));
  if (!maskPath.empty() && (mask.descr != "|u1" || mask.count() != outputs)) {
    throw std::runtime_error("mask must be " + std::to_string(outputs) + " uint8 values");
  }
  // Output types 1 and 3 give float32 rows, 0 and 2 give int16. The choice sets the item size, and
  // with it the room dnnThink has for each row.
  const bool floatOut = outputType == 1 || outputType == 3;
  tools::NpyArray out{floatOut ? "<f4" : "<i2", {frames.shape[0], outputs}, {}};
  // The full size is set once, so row pointers stay valid. Three frames of 120 float outputs take
  // 3 * 120 * 4 = 1440 bytes, and the row of frame 2 starts at 960.
  out.data.assign(out.count() * out.itemSize(), '\0');
  const auto* maskBytes = maskPath.empty() ? nullptr : reinterpret_cast<const uint8_t*>(mask.data.data());
  for (size_t f = 0; f < frames.shape[0]; ++f) {
    const char* frame = frames.data.data() + f * inputs * frames.itemSize();
    char* result = out.data.data() + f * outputs * out.itemSize();
    if (charNet != nullptr) {
      // Copying gives cnnThink proper int16_t arrays in place of pointers into byte strings. The
      // factor 2 is the size of one value, as only int16 frames get this far.
      std::vector<int16_t> x(inputs), y(outputs);
      std::memcpy(x.data(), frame, inputs * 2);
      cnnThink(charNet, x.data(), y.data(), maskBytes);
      std::memcpy(result, y.data(), outputs * 2);
      continue;
    }
    DnnVector in{floats ? 1 : 0, const_cast<char*>(frame)};
    DnnVector o{outputType, result};
    // A failing frame ends the run before writeFile, so no partial result is written.
    if (dnnThink(net, &in, &o, maskBytes) != 0) throw std::runtime_error("dnnThink failed");
  }
  writeFile(outPath, tools::WriteNpy(out));
  return 0;
}

// Each definition name maps to a list of fields, and each field is an array read by position:
// type, offset, count, stride, element size, then the sub-definition's name or null. Decoders
// depend on that order.
std::string definitionsJson() {
  size_t count = 0;
  const Cntr_Def* const* defs = Cntr_Defs(&count);
  std::string json = "{";
  for (size_t d = 0; d < count; ++d) {
    json += (d > 0 ? ", \"" : "\"") + std::string(defs[d]->name) + "\": [";
    for (uint32_t f = 0; f < defs[d]->fieldCount; ++f) {
      const Cntr_Field& x = defs[d]->fields[f];
      json += (f > 0 ? ", [" : "[") + std::to_string(x.type) + ", " + std::to_string(x.offset) + ", " +
              std::to_string(x.count) + ", " + std::to_string(x.stride) + ", " +
              std::to_string(x.elementSize) + ", " +
              (x.sub != nullptr ? "\"" + std::string(x.sub) + "\"" : "null") + "]";
    }
    json += "]";
  }
  return json + "}\n";
}

// Declared early because runCommand and runBatch call each other.
int runBatch(const std::string& text, const char* program);

// One command of the tool; a batch runs each of its lines through here, in one process.
int runCommand(int argc, const char* const* argv, bool inBatch) {
  // The parser and the option variables are locals, so each batch line starts from the defaults: a
  // seed or form given on one line does not carry over to the next.
  CLI::App app{"Deep-net tool of the wake-word engine"};
  app.require_subcommand(1);
  std::string output, input, frames, mask, weightsFile, form = "f", commands;
  std::vector<uint32_t> sizes, kinds, bias;
  uint32_t seed = 1;
  int outputType = 0;

  auto* create = app.add_subcommand("create", "Make a seeded net");
  create->add_option("--sizes", sizes, "Layer sizes, bias units included")->delimiter(',')->required();
  create->add_option("--kinds", kinds, "Activation kind per layer")->delimiter(',')->required();
  create->add_option("--bias", bias, "Bias flag per layer")->delimiter(',')->required();
  create->add_option("--seed", seed);
  // The accepted names must be keys of kForms, since the lookups with at() below throw for others.
  create->add_option("--form", form)->check(CLI::IsMember({"f", "c", "s", "a", "n", "cnn"}));
  create->add_option("--weights", weightsFile, "Float weights (trained elsewhere) in place of the seeded ones");
  create->add_option("-o", output)->required();

  auto* conv = app.add_subcommand("convert", "Convert a net to another weight form");
  conv->add_option("net", input)->required();
  conv->add_option("--form", form)->required()->check(CLI::IsMember({"f", "c", "s", "a", "n", "cnn"}));
  conv->add_option("-o", output)->required();

  auto* eval = app.add_subcommand("eval", "Evaluate .npy frames");
  eval->add_option("net", input)->required();
  eval->add_option("frames", frames)->required();
  eval->add_option("--mask", mask);
  eval->add_option("--output-type", outputType)->check(CLI::Range(0, 3));
  eval->add_option("-o", output)->required();

  auto* defs = app.add_subcommand("defs", "Write the container definitions as JSON");
  defs->add_option("-o", output)->required();

  auto* batch = app.add_subcommand("batch",
                                   "Run each line of a file as a command of its own (words split at blanks), "
                                   "in this one process; stops at the first line that fails");
  batch->add_option("commands", commands, "File of command lines, - for standard input")->required();

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // Asking for help also arrives here as a ParseError; exit prints the text and returns 0 for
    // it, and a nonzero status for real errors.
    return app.exit(e);
  }
  // This comes before any record is read or written, as both need the definitions. It runs for the
  // batch command and again for each of its lines, so it has to bear repetition.
  if (wweFrontendInstall() != 0) {
    std::cerr << "container definitions refused\n";
    return 1;
  }
  try {
    if (*create) {
      // dnnCreateF gets a single layer count for three arrays, so the lists must be equally long:
      // four sizes need four kinds and four bias flags.
      if (sizes.size() != kinds.size() || sizes.size() != bias.size()) {
        throw std::runtime_error("--sizes, --kinds and --bias need one value per layer");
      }
      Model f(DNN_KIND_F, dnnCreateF(static_cast<uint32_t>(sizes.size()), sizes.data(), kinds.data(), bias.data(), seed));
      if (f.data == nullptr) throw std::runtime_error("sizes or kinds out of range");
      // Imported weights replace the seeded ones while the net is still in float form, so that a
      // conversion below works on them.
      if (!weightsFile.empty()) importWeights(static_cast<DnnFC*>(f.data), weightsFile);
      if (kForms.at(form) == DNN_KIND_F) {
        writeModel(f, output);
      } else {
        writeModel(convert(f, kForms.at(form)), output);
      }
    } else if (*conv) {
      writeModel(convert(readModel(input), kForms.at(form)), output);
    } else if (*eval) {
      evaluate(readModel(input), frames, mask, outputType, output);
    } else if (*defs) {
      writeFile(output, definitionsJson());
    } else if (*batch) {
      // Refusing this keeps the recursion at one level, also for a batch file that names itself.
      if (inBatch) throw std::runtime_error("a batch cannot run batches");
      // Standard input is read to its end before the first command runs.
      return runBatch(commands == "-" ? std::string(std::istreambuf_iterator<char>(std::cin), {}) : readFile(commands),
                      argv[0]);
    }
  } catch (const std::exception& e) {
    std::cerr << "wwe-net: " << e.what() << "\n";
    return 1;
  }
  return 0;
}

int runBatch(const std::string& text, const char* program) {
  return tools::runBatchLines(text, "wwe-net", [&](std::vector<std::string>& words) {
    // The parser takes the first word as the program name and starts reading options after it. It
    // is set before argvOf collects the pointers, because assigning to the string later could
    // invalidate one.
    words[0] = program;
    const std::vector<char*> args = tools::argvOf(words);
    return runCommand(static_cast<int>(words.size()), args.data(), true);
  });
}

}  // namespace

int main(int argc, char** argv) { return runCommand(argc, argv, false); }
