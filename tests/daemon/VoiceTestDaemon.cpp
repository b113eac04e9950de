// The daemon of the voice end-to-end tests: the product's start-up with the test element types
// of the wake-word engine and the DSP runtime's test classes known first. Built in test trees
// only, never installed.
//
//   qt-quillwren-app-voice-test --write-test-models <dir>   writes onset.wwe (a spotter that
//                                                           hears speech after quiet) and exits
//   qt-quillwren-app-voice-test <daemon options>            runs the daemon

#include <cstring>
#include <string>

#include "app/DaemonMain.h"
#include "dsp-runtime/modules/ModuleLibrary.h"
#include "dsp-runtime/testing/TestClasses.h"
#include "vsdk/tests/VsdkTestTypes.h"

int main(int argc, char** argv) {
  vsdk_testing::registerVsdkTestTypes();
  velmora::dsp::modules::InstallModuleClassTable(velmora::dsp::testing::TestClassTable());
  if (argc == 3 && std::strcmp(argv[1], "--write-test-models") == 0) {
    vsdk_testing::writeSpotterModel(std::string(argv[2]) + "/onset.wwe", 256, true, true);
    return 0;
  }
  return velmora::quillwren::daemonMain(argc, argv);
}
