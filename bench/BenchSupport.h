#pragma once
// Small helpers of the storage and hash benchmarks.

#include <string>

namespace velmora::quillwren::bench {

// A directory under $TMPDIR (or /tmp, which should sit on the disk being measured), removed
// with everything in it when the program ends.
const std::string& scratchDirectory();

// Runs a shell command; aborts the benchmark program when it fails.
void runOrDie(const std::string& command);

}  // namespace velmora::quillwren::bench
