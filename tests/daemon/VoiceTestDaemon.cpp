// The daemon of the voice end-to-end tests: the product's start-up with the test element types
// of the wake-word engine and the DSP runtime's test classes known first. Built in test trees
// only, never installed.
//
//   qt-quillwren-app-voice-test --write-test-models <dir>   writes onset.wwe (a spotter that
//                                                           hears speech after quiet) and
//                                                           command.wwe (the command detector)
//   qt-quillwren-app-voice-test <daemon options>            runs the daemon; with
//                                                           QW_TEST_LOCAL_COMMAND=<phrase> the
//                                                           detector hears that command half a
//                                                           second into every session

#include <cstdlib>
#include <cstring>
#include <string>

#include "app/DaemonMain.h"
#include "dsp-runtime/modules/ModuleLibrary.h"
#include "dsp-runtime/testing/TestClasses.h"
#include "vsdk/tests/VsdkTestTypes.h"

namespace {
constexpr int kCommandBeginMs = 300;
constexpr size_t kCommandEndSample = 8000;
constexpr size_t kCommandSilenceSample = 12000;
}  // namespace

int main(int argc, char** argv) {
  vsdk_testing::registerVsdkTestTypes();
  velmora::dsp::modules::InstallModuleClassTable(velmora::dsp::testing::TestClassTable());
  if (argc == 3 && std::strcmp(argv[1], "--write-test-models") == 0) {
    vsdk_testing::writeSpotterModel(std::string(argv[2]) + "/onset.wwe", 256, true, true);
    vsdk_testing::writeCommandModel(std::string(argv[2]) + "/command.wwe");
    return 0;
  }
  if (const char* phrase = std::getenv("QW_TEST_LOCAL_COMMAND"))
    vsdk_testing::setCommands({{phrase, kCommandBeginMs, kCommandEndSample, kCommandSilenceSample}});
  return velmora::quillwren::daemonMain(argc, argv);
}
