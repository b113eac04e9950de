/*
 * Turns defaults, an ini file and the command line into one configuration record. The options are
 * bound by reference to the record's fields, so parsing writes straight into it and the record
 * must outlive the parser. Help and parse errors end in a returned record, while the version
 * option ends the process during parsing.
 */
#include "app/QuillwrenConfig.h"

#include <cstdio>
#include <cstdlib>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "common/BuildInfo.h"

namespace velmora::quillwren {
namespace {

// Numbers are bound through a temporary: the field changes only when the whole value
// converted (the parser would otherwise leave a wrapped value behind on a failed conversion).
template <typename T>
CLI::Option* addNumber(CLI::App& app, const std::string& names, T& field, const std::string& help) {
  // The callback runs only after a successful conversion. For example, 40000 does not fit the
  // 16-bit OOM adjustment: the conversion fails and the field keeps its earlier value. The
  // reference is used during parsing, so the field must still exist then. The option is returned
  // so that callers can chain checks.
  return app.add_option_function<T>(names, [&field](const T& value) { field = value; }, help);
}

void registerOptions(CLI::App& app, QuillwrenConfig& c) {
  app.add_option("-d,--data-path", c.dataPath, "Path of directory in which persistent app data is stored");
  app.add_option("--browser-cmd", c.browserCmd, "Command to run a browser upon app startup");
  app.add_option("-t,--phone-host", c.phoneHost, "Host address of the phone to connect to");
  app.add_option("-b,--bt-host", c.btHost, "Bluetooth MAC of the phone to connect to");
  // The transform comes before the range check and the conversion, neither of which accepts empty
  // text: an empty value turns into "0" and passes as port 0.
  addNumber(app, "-p,--phone-port", c.phonePort, "TCP Port on the phone to connect to")
      ->transform([](std::string value) { return value.empty() ? std::string("0") : value; }, "", "")
      ->check(CLI::Range(0, 65535));
  app.add_option("-n,--serial-number-file", c.serialNumberFile, "Path to a file containing a device serial number");
  app.add_option("-a,--playback-device", c.playbackDevice, "ALSA playback device");
  app.add_option("-r,--record-device", c.recordDevice, "ALSA record device");
  addNumber(app, "-C,--record-channels", c.recordChannels, "Number of channels to record");
  addNumber(app, "-B,--record-bits", c.recordBits, "Record bits");
  addNumber(app, "-I,--input-channels", c.inputChannels, "Number of actual input channels");

  // One entry per wakeword slot, matching the loop bound and the three elements the wakewords
  // vector starts with. The indexing below is unchecked, so the three sizes have to change
  // together.
  static constexpr const char* kSlotPrefixes[] = {"", "-2", "-3"};
  for (int slot = 0; slot < 3; ++slot) {
    WakewordConfig& w = c.wakewords[static_cast<size_t>(slot)];
    // Slot 0 has no number in its names and slot 1 gets "-2": "--wakeword-file", then
    // "--wakeword-2-file", whose help text says "Wakeword file #2". Only slot 0 also has the short
    // forms -f and -s.
    const std::string prefix = std::string("--wakeword") + kSlotPrefixes[slot];
    const std::string number = std::to_string(slot + 1);
    const bool first = slot == 0;
    app.add_option((first ? "-f," : "") + prefix + "-file", w.file, "Wakeword file #" + number);
    addNumber(app, (first ? "-s," : "") + prefix + "-sensitivity", w.sensitivity,
              "Wakeword #" + number + " operating point");
    addNumber(app, prefix + "-frequency", w.hpfFrequency, "Wakeword #" + number + " HPF frequency");
    addNumber(app, prefix + "-windlevel", w.windLevel, "Wakeword #" + number + " windlevel");
  }

  app.add_option("-e,--local-command-file", c.localCommandFile, "Local command file");
  app.add_option("--afe-type", c.afeType, "AFE type");
  app.add_option("--afe-file", c.afeFile, "AFE model file");
  // The empty group hides this option and the next from the help text; both are still parsed.
  app.add_option("--afe-file-vod", c.afeFileVod, "VOD model file")->group("");
  app.add_option("--afe-file-bolom", c.afeFileBolom, "Bolom model file")->group("");
  app.add_option("-q,--root-cert-file", c.rootCertFile, "Root certificate file");
  addNumber(app, "-S,--local-command-sensitivity", c.localCommandSensitivity, "Local commands operating point (1-25)")
      ->check(CLI::Range(1, 25));
  addNumber(app, "-o,--opus-bitrate", c.opusBitrate, "Opus bitrate (6000-128000). 0 to bypass.")
      ->check(CLI::Range(0, 128000));
  app.add_option("-l,--log-file", c.logFile, "Path to log file (default = stdout)");
  addNumber(app, "--log-level", c.logLevel, "Global log level (0 -- 5)");
  // A bool bound with add_option expects a value, as in "--hide-cursor true". The next option is a
  // flag and stands alone.
  app.add_option("--hide-cursor", c.hideCursor, "Whether to hide the mouse cursor");
  app.add_flag("--send-wakeword", c.sendWakeword, "Send the wakeword in voice requests");
  app.add_option("--record-requests-dir", c.recordRequestsDir,
                 "Save audio from voice requests in the given directory. Empty string means don't record anything.");
  app.add_option("--dump-raw-mic-audio", c.dumpRawMicAudio,
                 "Save raw microphone audio in the record-requests-dir directory.");
  app.add_option("--playback-raw-mic-audio", c.playbackRawMicAudio,
                 "Playback raw microphone audio from the record-requests-dir directory.");
  app.add_option("--playback-raw-mic-audio-options", c.playbackRawMicAudioOptions, "Raw microphone audio playback options");
  app.add_option("--exit-after-playback", c.exitAfterPlayback, "Exit application after playback of mic audio");
  app.add_option("--ab-metadata-path", c.abMetadataPath, "Path from which to load A/B partition data");
  app.add_option("--ota-path", c.otaPath, "Path to store OTA packages");
  app.add_option("--cache-path", c.cachePath, "Path to store cached data");
  // The lower bound lets -1 through as the disabling value; the upper bound is the largest value
  // of a 32-bit int.
  addNumber(app, "--image-cache-size", c.imageCacheSize,
            "Image cache size (-1 = Disable, 0 = Default, <value> = cache size in kb)")
      ->check(CLI::Range(-1, 2147483647));
  app.add_option("--headless-mode", c.headlessMode, "Headless mode (no UI updates)");
  addNumber(app, "--oom-score-adjust", c.oomScoreAdjust, "Linux oom-killer score adjustment (-1000 -- 1000)");
  app.add_option("--wamp-key-file", c.wampKeyFile, "File holding the 32-byte WAMP authentication key");
}

}  // namespace

QuillwrenConfig QuillwrenConfig::fromArgList(int argc, const char* const* argv) {
  // Declared before the parser, so the fields outlive the references the parser holds.
  QuillwrenConfig config;
  CLI::App app{fmt::format("Velmora Quillwren Application: {}", build::kBuildDescription)};
  app.set_help_flag("-h,--help", "Print this help message and exit");
  app.set_config("--config", "quillwren.ini", "Read an ini file");
  // Exits from inside the parse call, so no record is returned for it, whereas help returns a
  // record with exit set.
  app.add_flag_callback(
      "-v,--version",
      [] {
        std::printf("%s\n", build::kShortVersion);
        std::fflush(stdout);
        std::exit(0);
      },
      "Print short version and exit");
  registerOptions(app, config);
  // The parser reads an empty value after '=' as a missing one (and would take the next
  // argument in its place); an empty phone port means port 0.
  std::vector<const char*> args(argv, argv + argc);
  // Only this exact spelling is replaced; "--phone-port=9000" passes unchanged. The vector is a
  // copy of the pointers, so the caller's argv stays as it was, and the literal lives as long as
  // the program.
  for (auto& arg : args)
    if (std::string_view(arg) == "--phone-port=") arg = "--phone-port=0";
  try {
    app.parse(argc, args.data());
  } catch (const CLI::ParseError& error) {
    // The help flag reaches this handler as an exception too, so its name tells it apart from real
    // errors, which leave exit false.
    config.exit = error.get_name() == "CallForHelp";
    // Prints the message and returns a status code, unused here; it does not end the process.
    app.exit(error);  // help on standard output, any other error on standard error
  }
  return config;
}

}  // namespace velmora::quillwren
