// The runtime services against outside references: coreutils' sha1sum, GSL's knuthran2002
// generator and node-semver (Debian's node-semver package).

#include <gsl/gsl_rng.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "common/testing/TestSupport.h"
#include "wakeword/core/wwe_runtime.h"

namespace {

using velmora::quillwren::testing::TempDir;

// Runs a shell command and returns its standard output line by line. A command that can't be
// started or exits with an error gives an empty vector, so callers notice a missing tool by
// comparing sizes or contents.
std::vector<std::string> outputLines(const std::string& command) {
  std::vector<std::string> lines;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return lines;
  std::string text;
  char chunk[4096];
  while (size_t n = fread(chunk, 1, sizeof chunk, pipe)) text.append(chunk, n);
  // pclose waits for the command and returns its exit status. Output of a failed run is dropped,
  // so partial results never reach a comparison.
  if (pclose(pipe) != 0) return {};
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::string engineSha1(const std::string& bytes) {
  Sha1Context* context = sha1New(nullptr);
  // Uneven pieces, so that block boundaries fall inside updates.
  for (size_t at = 0, piece = 1; at < bytes.size(); at += piece, piece = piece * 3 % 97 + 1) {
    // Pieces run 1, 4, 13, 40, 24, 73, 26 and so on. They stay between 1 and 97, so the loop
    // always advances, and min trims the last piece to what is left.
    sha1Update(context, bytes.data() + at, std::min(piece, bytes.size() - at));
  }
  char hex[41];
  sha1Hex(context, hex);
  std::string lower(hex);
  // The engine's hex digits are upper case while sha1sum prints lower case.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower;
}

TEST(Sha1Reference, AgreesWithSha1sumOnRandomInputsAndA3MegabyteFile) {
  TempDir dir;
  // A fixed seed gives the same lengths and bytes on every run, so a failure can be repeated.
  std::mt19937 random(314);
  // SHA-1 pads with one marker byte and an eight-byte length. 55 bytes therefore just fill one
  // 64-byte block (55 + 1 + 8), while 56 need a second; 119 and 120 straddle the same edge one
  // block later.
  std::vector<size_t> lengths = {0, 1, 55, 56, 57, 63, 64, 65, 119, 120, 127, 128, 129, 1000};
  for (int i = 0; i < 150; ++i) lengths.push_back(random() % 5000);
  lengths.push_back(3 * 1024 * 1024);
  // Changing into the directory first makes sha1sum print bare file names. One run covers all 165
  // files and reports them in argument order, which is the order of expected.
  std::string command = "cd " + dir.path() + " && sha1sum";
  std::vector<std::string> expected;
  for (size_t i = 0; i < lengths.size(); ++i) {
    std::string bytes(lengths[i], '\0');
    for (auto& c : bytes) c = static_cast<char>(random());
    std::string name = "input" + std::to_string(i);
    dir.write(name, bytes);
    command += " " + name;
    // sha1sum's line format is the digest, two spaces and the name.
    expected.push_back(engineSha1(bytes) + "  " + name);
  }
  EXPECT_EQ(outputLines(command), expected);
}

TEST(Sha1Reference, AnEmptyUpdateWithoutBytesIsTheEmptyDigest) {
  // A stored stream of length 0 may carry no data pointer at all.
  Sha1Context* context = sha1New(nullptr);
  sha1Update(context, nullptr, 0);
  char hex[41];
  sha1Hex(context, hex);
  std::string lower(hex);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_EQ(lower, "da39a3ee5e6b4b0d3255bfef95601890afd80709");
}

TEST(RandomReference, AgreesWithGslKnuthran2002) {
  // GSL seeds knuthran2002 with Knuth's 2002 ran_start and hands out the first 100 of every
  // 1009 values, as ranNext does. Its seed 0 means 314159, so seed 0 is left out.
  const uint32_t seeds[] = {1, 2, 310952, 314159, 123456789, (1u << 30) - 1};
  gsl_rng* reference = gsl_rng_alloc(gsl_rng_knuthran2002);
  for (uint32_t seed : seeds) {
    // The one reference generator is reseeded for each seed, while the engine gets a new state
    // each time.
    gsl_rng_set(reference, seed);
    RanState* engine = ranNew(seed);
    // At 100 values per refill this covers 2500 refills. The first mismatch stops the test, since
    // later values would only repeat the news.
    for (int i = 0; i < 250000; ++i) {
      ASSERT_EQ(ranNext(engine), gsl_rng_get(reference)) << "seed " << seed << " value " << i;
    }
    ranFree(engine);
  }
  gsl_rng_free(reference);
}

// node-semver, run once per table with Debian's module path.
std::vector<std::string> nodeSemver(const TempDir& dir, const std::string& mode,
                                    const std::vector<std::string>& lines) {
  std::string input;
  // One entry per line, so entries must hold no newline. The script skips empty lines, and an
  // empty entry would make the output shorter than the caller expects.
  for (const auto& line : lines) input += line + "\n";
  dir.write(mode + ".txt", input);
  // In compare mode the script prints one result for every ordered pair, n lines giving n x n
  // results with the first operand changing slowest. In the other mode each line is a version, a
  // tab and a requirement, answered by 1 or 0. Callers walk their own loops in the same order to
  // match results by position.
  dir.write("oracle.js", R"JS(
const semver = require('semver');
const fs = require('fs');
const [mode, file] = process.argv.slice(2);
const lines = fs.readFileSync(file, 'utf8').split('\n').filter((l) => l.length > 0);
const out = [];
if (mode === 'compare') {
  for (const a of lines) for (const b of lines) out.push(semver.compare(a, b));
} else {
  for (const l of lines) { const [v, r] = l.split('\t'); out.push(semver.satisfies(v, r) ? 1 : 0); }
}
process.stdout.write(out.join('\n') + '\n');
)JS");
  return outputLines("NODE_PATH=/usr/share/nodejs node " + dir.file("oracle.js") + " " + mode +
                     " " + dir.file(mode + ".txt"));
}

TEST(VersionReference, PrecedenceAgreesWithNodeSemver) {
  std::vector<std::string> versions;
  const char* suffixes[] = {"",        "-alpha", "-alpha.1", "-alpha.beta", "-beta.2", "-beta.11",
                            "-rc.1",   "-0",     "-1.2",     "-x.7.z",      "-rc.1+build.5",
                            "+exp.sha.5114f85", "+build-1"};
  // Six releases with 13 suffixes give 78 versions and so 6084 ordered pairs, including each
  // version against itself.
  for (const char* release : {"0.0.0", "0.2.10", "1.0.0", "1.2.3", "1.10.0", "10.0.2"}) {
    for (const char* suffix : suffixes) versions.push_back(std::string(release) + suffix);
  }
  TempDir dir;
  std::vector<std::string> reference = nodeSemver(dir, "compare", versions);
  // Without this stop, a failed run would leave reference empty and the indexing below would read
  // past its end.
  ASSERT_EQ(reference.size(), versions.size() * versions.size()) << "node-semver did not run";
  size_t k = 0;
  for (const auto& a : versions) {
    for (const auto& b : versions) {
      // The oracle prints -1, 0 or 1, which is translated to the engine's own codes.
      int expected = reference[k] == "-1" ? VERSION_LESS : reference[k] == "1" ? VERSION_GREATER : VERSION_EQUAL;
      ASSERT_EQ(versionCompare(a.c_str(), b.c_str()), expected) << a << " vs " << b;
      ++k;
    }
  }
}

TEST(VersionReference, RequirementsAgreeWithNodeSemverOnReleases) {
  std::vector<std::string> versions;
  // 48 releases against 20 requirements make 960 lines. The numbers are chosen to fall on both
  // sides of the bounds: 0.2.3 and 0.2.5 meet "^0.2.3", while 0.4.0 does not.
  for (int major : {0, 1, 2, 3}) {
    for (int minor : {0, 2, 4, 10}) {
      for (int patch : {0, 3, 5}) {
        versions.push_back(std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch));
      }
    }
  }
  // No "~" and no bare version appears here, because the engine reads those differently from
  // node-semver.
  const char* requirements[] = {
      "^1.2.0", "^0.2.3", "^0.0.3", "^2.4.5", "^0.4.0", "=1.2.3", "=0.0.0", "<1.2.3",
      ">1.2.3", "<=2.0.0", ">=2.4.0", "<0.2.3", ">=1.0.0 <2.0.0", ">=1.0.0 <2.0.0 || >=2.4.0",
      ">=1.0.0 <2.0.0 || >=3.0.0", "<0.1.0 || >3.0.0", ">= 1.2.3 < 2.10.0", "^1.2.3 || ^3.0.0",
      ">0.2.3 <=0.4.0", ">=0.0.3 <0.0.5 || =2.2.2"};
  std::vector<std::string> lines;
  for (const auto& v : versions) {
    // A tab separates the two parts because requirements contain spaces themselves.
    for (const char* r : requirements) lines.push_back(v + "\t" + r);
  }
  TempDir dir;
  std::vector<std::string> reference = nodeSemver(dir, "satisfies", lines);
  ASSERT_EQ(reference.size(), lines.size()) << "node-semver did not run";
  size_t k = 0;
  for (const auto& v : versions) {
    for (const char* r : requirements) {
      int expected = reference[k++] == "1" ? VERSION_SATISFIED : VERSION_NOT_SATISFIED;
      ASSERT_EQ(versionMatch(v.c_str(), r), expected) << v << " against " << r;
    }
  }
}

TEST(VersionReference, DocumentedDifferencesFromNodeSemver) {
  // This engine's own rules: "~" accepts up to the next major, a bare version is a caret
  // range, and a pre-release below the caret bound satisfies "^".
  struct Case {
    const char* version;
    const char* requirement;
  } cases[] = {{"1.9.9", "~1.2.0"}, {"1.5.0", "1.2.0"}, {"1.3.0-beta", "^1.2.0"}};
  std::vector<std::string> lines;
  for (const Case& c : cases) lines.push_back(std::string(c.version) + "\t" + c.requirement);
  TempDir dir;
  std::vector<std::string> reference = nodeSemver(dir, "satisfies", lines);
  ASSERT_EQ(reference.size(), lines.size());
  // Both sides are checked, so the test also fails if node-semver starts to agree. In node-semver
  // "~1.2.0" ends below 1.3.0, a bare "1.2.0" means exactly that version, and "^1.2.0" admits no
  // pre-release of another version such as 1.3.0-beta.
  for (size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(reference[i], "0") << lines[i] << ": node-semver says no";
    EXPECT_EQ(versionMatch(cases[i].version, cases[i].requirement), VERSION_SATISFIED) << lines[i];
  }
}

}  // namespace
