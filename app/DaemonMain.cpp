/*
 * Takes the process from crash handling through configuration, logging and the event loops to the
 * components, then blocks until the loop stops. The loops run before the components are made,
 * since their constructors already start work on them.
 */
#include "app/DaemonMain.h"

#include <exception>
#include <memory>

#include "app/ComponentAssembly.h"
#include "app/QuillwrenConfig.h"
#include "app/Startup.h"
#include "common/Bootmark.h"
#include "common/BuildInfo.h"
#include "common/FileUtils.h"
#include "common/GlibMainLoop.h"
#include "common/Log.h"
#include "common/MainEventLoop.h"
#include "crash/CrashHandler.h"

namespace velmora::quillwren {

int daemonMain(int argc, char** argv) {
  crash::installCrashHandler(crash::dumpDirectoryFor(build::kShortVersion), crash::onMinidumpWritten);
  BOOTMARK("main()");

  QuillwrenConfig config = QuillwrenConfig::fromArgList(argc, argv);
  // Set for help only. After any other parse error start-up goes on with the values the
  // configuration holds.
  if (config.exit) return 0;
  BOOTMARK("Config Parsed");

  MainEventLoop& loop = MainEventLoop::instance();

  if (!config.logFile.empty()) {
    // Logged before the switch, so the old output says where the log continues.
    LOGD("Logging continues in: %s", config.logFile.c_str());
    setLogFilePath(config.logFile);
    rotateLogFile();
  }
  setLogThreshold(releaseOsLogLevel(config.logLevel, osShortVersion()));

  BOOTMARK("Logging initialized");
  LOGI("Velmora Quillwren Application: %s", build::kBuildDescription);
  LOGI("vSDK: %s--%s", build::kVsdkBuildDescription, build::kVoiceFrontEndFlavour);

  loop.startAsio();
  startGlibMainLoop();
  BOOTMARK("ASIO thread started");

  std::unique_ptr<Components> components;
  try {
    components = assembleComponents(config);
  } catch (const std::exception& e) {
    // Most likely a second daemon: the first one keeps the phone link and the screen.
    LOGE("Cannot start: %s", e.what());
    return 1;
  }

  // Done after assembly, so a daemon that could not start never adjusts its score.
  writeOomScoreAdjust(config.oomScoreAdjust);
  waitWhileLoopRuns();

  components.reset();
  return 0;
}

}  // namespace velmora::quillwren
