/*
 * Builds a small graph in a task, sets its properties, initialises it and saves it to a memory
 * stream whose bytes are returned. The task's own properties are declared with map(): some pass on
 * to an element, the others hold their value on the task. The graph must be configured before
 * elements can be found and set, and all settings must be in place before the save. Failures are
 * recorded with EXPECT, since a function that returns a value cannot use ASSERT.
 */
#pragma once
// A modfeature pipeline saved by the engine, for the tests that need a stored "keyed/stream".

#include <gtest/gtest.h>

#include <string>

#include "wakeword/frontend/features/wwe_feature_builders.h"
#include "wakeword/frontend/tests/ElementTesting.h"
#include "wakeword/frontend/wwe_features.h"

namespace wwe::features::testing {

using namespace wwe::element::testing;

// The bytes of a saved pipeline: psd-magphase, and with `mel` psdfilter-mel after it.
inline std::string savedPipeline(bool mel, int frameExtra) {
  Task task;
  Graph g;
  g.input("audio-pcm").element("psd-magphase", "ps");
  if (mel) {
    g.output("feature").output("log-energy").element("psdfilter-mel", "mel");
    // Node 0 is the task, 1 is "ps" and 2 is "mel". Both outputs of "ps" go to "mel", whose two
    // outputs become the task's channels.
    g.connect(0, 0, 1, 0).connect(1, 0, 2, 0).connect(1, 1, 2, 1).connect(2, 0, 0, 0).connect(2, 1, 0, 1);
    g.map("output-element-size", "output-element-size", {"mel.output-element-size"});
    g.map("output-elements-per-frame", "output-elements-per-frame", {"mel.output-elements-per-frame"});
  } else {
    g.output("magnitude").output("right-shift");
    g.connect(0, 0, 1, 0).connect(1, 0, 0, 0).connect(1, 1, 0, 1);
    // With no target element in the list the value lives on the task, so it has to be set by hand
    // further down. The mel branch takes both from "mel" instead.
    g.map("output-element-size", "vector-size", {}).map("output-elements-per-frame", "vector-size", {});
  }
  g.map("samples-per-second", "samples-per-second", {"ps.samples-per-second"});
  g.map("frame-size-ms", "frame-size-ms", {"ps.frame-size-ms"});
  g.map("window-size-ms", "window-size-ms", {"ps.window-size-ms"});
  g.map("allow-flushing", "allow-flushing", {"ps.allow-flushing"});
  g.map("frame-extra", "vector-size", {}).map("audio-channels", "vector-size", {});
  EXPECT_EQ(configure(task, g), 0) << task.text();
  DataFlow* ps = task.find("ps");
  EXPECT_EQ(dfSetObject(ps, "config", wrap("modfeature/psd", psdConfigCreate(16000, 0.97, 25, 10))), 0);
  EXPECT_EQ(dfSetInt(ps, "allow-flushing", 0), 0);
  EXPECT_EQ(dfSetInt(ps, "use-phase", 0), 0);
  if (mel) {
    wwe::features::FbankParams p;
    p.channels = 20;
    // The filter is built for a transform of 512 points, whose 256 power values per frame are the
    // same count that the spectrum branch declares.
    EXPECT_EQ(dfSetObject(task.find("mel"), "config", wrap("modfeature/filter", wwe::features::buildMelFilter(p, 512))),
              0);
    EXPECT_EQ(dfSetInt(task.find("mel"), "use-log-energy", 1), 0);
  } else {
    // These describe the magnitude output: 256 values of 4 bytes, read back as uint32_t.
    EXPECT_EQ(dfSetInt(task, "output-element-size", 4), 0) << task.text();
    EXPECT_EQ(dfSetInt(task, "output-elements-per-frame", 256), 0) << task.text();
  }
  EXPECT_EQ(dfSetInt(task, "frame-extra", frameExtra), 0) << task.text();
  EXPECT_EQ(dfSetInt(task, "audio-channels", 1), 0) << task.text();
  EXPECT_EQ(dfInitialize(task), 0) << task.text();
  Owned<ByteStream> sink(wweStreamFromBuffer(4096, 1 << 24));
  EXPECT_EQ(dfSave(task, DF_SAVE_MODEL, sink), 0) << task.text();
  return wwe::testing::drainStream(sink);
}


}  // namespace wwe::features::testing
