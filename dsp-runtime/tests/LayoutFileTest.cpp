/*
 * Builds command streams in memory, loads them from an array or a file, and checks the status, the
 * offset reported for a failing packet and the objects left in the runtime. Packets are appended
 * in their stored form, executed in order by the loader, and the first failure ends the load.
 * Enciphered streams go through the layout compiler first and are loaded with a key derived from
 * the same phrase, while a null key selects the plain path. Offsets count words of the stored
 * stream and are preset to a nonzero value where a test must show that the loader wrote them.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "common/testing/TestSupport.h"
#include "dsp-runtime/LayoutLoader.h"
#include "dsp-runtime/Objects.h"
#include "dsp-runtime/TuningPacket.h"
#include "dsp-runtime/ValueAccess.h"
#include "dsp-runtime/tests/DspTestSupport.h"
#include "tools/LayoutCompiler.h"

namespace velmora::dsp::testing {
namespace {

using quillwren::testing::TempDir;

constexpr const char* PHRASE = "KettleGrumbleFox";
// Cases pass this key by address. The compiler takes the phrase itself, so both sides must start
// from the same string.
const LayoutKey KEY = DeriveLayoutKey(PHRASE);

class LayoutFileTest : public DspTest {};

// Packs a format word with the channels in the low ten bits and the block size from bit 10 up: one
// channel and a block of 4 give 0x40001001. Nothing is masked, so channels above 1023 would spill
// into the block size.
uint32_t wireFormat(uint32_t channels, uint32_t block) { return (4u << 28) | (block << 10) | channels; }

// Words go out in the byte order of the host. The extra bytes make a file whose size is no
// multiple of four.
std::string writeFile(const TempDir& dir, const std::string& name, const std::vector<uint32_t>& words,
                      size_t extraBytes = 0) {
  const std::string path = dir.file(name);
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(words.data()), std::streamsize(words.size() * 4));
  for (size_t i = 0; i < extraBytes; ++i) out.put('\x7f');
  return path;
}

// A stream of two wires and a module between them.
std::vector<uint32_t> smallLayout() {
  std::vector<uint32_t> stream;
  // Ids are given out in order of creation: the wires become 1 and 2 and the module 3. Later tests
  // rely on that when they rename object 3 or expect a last id of 3.
  appendStoredPacket(stream, OP_CREATE_WIRE, {floatToWord(48000.0f), wireFormat(1, 4), 4, 0});
  appendStoredPacket(stream, OP_CREATE_WIRE, {floatToWord(48000.0f), wireFormat(1, 4), 4, 0});
  appendStoredPacket(stream, OP_CREATE_MODULE, {TEST_COUNTER, 0x101, 1, 1, 2, 0});
  return stream;
}

int32_t loadArray(TestRuntime& rt, const std::vector<uint32_t>& words, uint32_t* offset, const LayoutKey* key) {
  // Exactly sized, so that the sanitizer sees a read past the array.
  std::vector<uint32_t> exact(words);
  exact.shrink_to_fit();
  return LoadLayoutArray(rt.instance(), exact.data(), uint32_t(exact.size()), offset, key);
}

TEST_F(LayoutFileTest, PlainStreamEndsAtAZeroHeaderOrTheEndOfData) {
  // The header carries the length in its upper half and counts one word more than is stored:
  // 0x0003000A says 3 and is followed by a single argument. The last stream has a word behind the
  // zero header that would be refused if it were parsed.
  for (const std::vector<uint32_t>& words :
       {std::vector<uint32_t>{0x0003000A, 5, 0}, std::vector<uint32_t>{0x0003000A, 5},
        std::vector<uint32_t>{0x0003000A, 5, 0, 0xFFFFFFFF}}) {
    TestRuntime rt;
    uint32_t offset = 99;
    EXPECT_EQ(loadArray(rt, words, &offset, nullptr), DSP_OK);
    EXPECT_EQ(offset, 0u);
  }
}

TEST_F(LayoutFileTest, LoadStopsAtTheFirstFailingPacketAndNamesItsOffset) {
  std::vector<uint32_t> stream = smallLayout();  // 5 + 5 + 7 stored words
  // No object 42 exists. This packet begins after 5 + 5 + 7 words, which gives the offset 17, and
  // the wire behind it would have raised the last id to 4.
  appendStoredPacket(stream, OP_READ_WORD, {valueAddress(42, 8), 0});
  appendStoredPacket(stream, OP_CREATE_WIRE, {floatToWord(48000.0f), wireFormat(1, 4), 4, 0});
  TestRuntime rt;
  uint32_t offset = 0;
  EXPECT_EQ(loadArray(rt, stream, &offset, nullptr), DSP_NO_SUCH_OBJECT);
  EXPECT_EQ(offset, 17u);
  EXPECT_EQ(rt.instance().lastId, 3u);  // what came before stays, nothing after ran
}

TEST_F(LayoutFileTest, FailedWireAndLayoutCreationsFailTheLoad) {
  struct Case {
    const char* what;
    uint32_t opcode;
    std::vector<uint32_t> args;
  };
  // The layout asks for 2^30 slots of one 32-bit word, which is 2^32 bytes and would become 0 in a
  // 32-bit byte count. The size must be refused and not wrapped.
  const Case cases[] = {
      {"wire", OP_CREATE_WIRE, {floatToWord(48000.0f), wireFormat(1023, 0x1FFFF), 0x1FFFF, 0}},
      {"layout", OP_CREATE_LAYOUT, {0x40000000, 1}},
  };
  for (const Case& c : cases) {
    std::vector<uint32_t> stream = smallLayout();
    appendStoredPacket(stream, c.opcode, c.args);
    // This packet would succeed on its own, so a loader that went on and kept only the last status
    // would answer DSP_OK.
    appendStoredPacket(stream, OP_CREATE_LAYOUT, {1, 1});
    TestRuntime rt;
    uint32_t offset = 0;
    EXPECT_EQ(loadArray(rt, stream, &offset, nullptr), DSP_HEAPS_FULL) << c.what;
    EXPECT_EQ(offset, 17u) << c.what;
  }
}

TEST_F(LayoutFileTest, StoredLengthsAreCheckedBeforeTheArgumentsAreRead) {
  struct Case {
    const char* what;
    std::vector<uint32_t> words;
    int32_t status;
  };
  // A length of 4 calls for three stored words and the cut stream has two left. The 1023 case
  // holds nothing but its header and still answers too long, so the upper limit is tested before
  // the remaining data. In 0x0403000A the low bits of the length read 3, and masking off the
  // higher bit would let the packet through.
  const Case cases[] = {
      {"length 1", {0x0001000A, 5}, DSP_WRONG_WORD_COUNT},
      {"length 265", {0x0109000A, 5}, DSP_PACKET_TOO_LONG},
      {"length 1023", {0x03FF000A}, DSP_PACKET_TOO_LONG},
      {"cut short by the end of the data", {0x0003000A, 5, 0x0004000A, 1}, DSP_WRONG_WORD_COUNT},
      {"length bits above the stored field", {0x0403000A, 5}, DSP_PACKET_TOO_LONG},
  };
  for (const Case& c : cases) {
    TestRuntime rt;
    uint32_t offset = 0;
    EXPECT_EQ(loadArray(rt, c.words, &offset, nullptr), c.status) << c.what;
  }
}

TEST_F(LayoutFileTest, EncipheredArrayLoadsAndWrongOnesAnswerBadHeader) {
  std::vector<uint32_t> stream = smallLayout();
  appendStoredPacket(stream, OP_RENAME_OBJECT, {3, 30006});
  const std::vector<uint32_t> enciphered = tools::EncipherLayout(stream, PHRASE);
  // One signature word stands in front of whole blocks. The 20 words of the stream are padded to
  // fill theirs.
  ASSERT_EQ(enciphered.size(), 1u + 2 * LAYOUT_BLOCK_WORDS);
  {
    TestRuntime rt;
    uint32_t offset = 7;
    EXPECT_EQ(loadArray(rt, enciphered, &offset, &KEY), DSP_OK);
    EXPECT_EQ(offset, 0u);
    ObjectRef named;
    // The rename is the last packet, so finding the module under its new id shows that the stream
    // was deciphered correctly to its end.
    EXPECT_EQ(FindObjectById(rt.instance(), 30006, named), DSP_OK);
    EXPECT_EQ(named.classId, TEST_COUNTER);
  }
  const LayoutKey wrongKey = DeriveLayoutKey("KettleGrumbleFoz");
  std::vector<uint32_t> badSignature = enciphered;
  badSignature[0] ^= 1;
  std::vector<uint32_t> badCheckBlock = enciphered;
  // Word 0 is the signature and word 10 lies in the check block behind it, so each of the two
  // tests is damaged separately.
  badCheckBlock[10] ^= 1;
  std::vector<uint32_t> shortArray(enciphered.begin(), enciphered.begin() + 64);
  std::vector<uint32_t> partialBlock(enciphered.begin(), enciphered.end() - 1);
  struct Case {
    const char* what;
    std::vector<uint32_t> words;
    const LayoutKey* key;
  };
  const Case cases[] = {
      {"wrong pass phrase", enciphered, &wrongKey},
      {"wrong signature", badSignature, &KEY},
      {"damaged check block", badCheckBlock, &KEY},
      {"shorter than 65 words", shortArray, &KEY},
      {"not whole blocks", partialBlock, &KEY},
      {"a plain stream", stream, &KEY},
  };
  for (const Case& c : cases) {
    TestRuntime rt;
    uint32_t offset = 9;
    EXPECT_EQ(loadArray(rt, c.words, &offset, c.key), DSP_BAD_ENCRYPTED_HEADER) << c.what;
    EXPECT_EQ(offset, 0u) << c.what;
    // The header is judged before any packet runs, so a refused array leaves the runtime without a
    // single object.
    EXPECT_EQ(rt.instance().lastId, 0u) << c.what;
  }
}

TEST_F(LayoutFileTest, FileLoaderReportsOnStandardError) {
  TempDir dir;
  std::vector<uint32_t> failing = smallLayout();
  appendStoredPacket(failing, OP_READ_WORD, {valueAddress(42, 8), 0});
  const std::string good = writeFile(dir, "good.dlb", smallLayout(), 3);  // a partial last word is not read
  const std::string bad = writeFile(dir, "bad.dlb", failing);
  // Three bytes hold no whole word. The table expects success for this file even with a key,
  // unlike the short array above, which answers a bad header.
  const std::string tiny = writeFile(dir, "tiny.dlb", {}, 3);
  const std::string enciphered = writeFile(dir, "enciphered.dlb", tools::EncipherLayout(smallLayout(), PHRASE));
  const std::string missing = dir.file("missing.dlb");
  struct Case {
    const char* what;
    std::string path;
    const LayoutKey* key;
    int32_t status;
    uint32_t offset;
    std::string lastLine;
  };
  // A directory is listed apart from the missing file because on Linux fopen can open one for
  // reading and only the read fails; both have to end in the same status.
  const Case cases[] = {
      {"plain file", good, nullptr, DSP_OK, 0, "leave success"},
      {"enciphered file", enciphered, &KEY, DSP_OK, 0, "leave success"},
      {"failing packet", bad, nullptr, DSP_NO_SUCH_OBJECT, 17, "error -18 at offset 17"},
      {"plain file loaded as enciphered", good, &KEY, DSP_BAD_ENCRYPTED_HEADER, 0, "error -95 at offset 0"},
      {"three bytes", tiny, &KEY, DSP_OK, 0, "leave success"},
      {"no such file", missing, nullptr, DSP_FILE_NOT_FOUND, 0, "no such file"},
      {"a directory", dir.path(), nullptr, DSP_FILE_NOT_FOUND, 0, "no such file"},
  };
  for (const Case& c : cases) {
    TestRuntime rt;
    uint32_t offset = 77;
    ::testing::internal::CaptureStderr();
    const int32_t status = BinaryLoadSingle(rt.instance(), c.path.c_str(), &offset, c.key);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(status, c.status) << c.what;
    EXPECT_EQ(offset, c.offset) << c.what;
    // The whole captured text is compared, so a successful or failing load prints exactly two
    // lines, each with the path.
    EXPECT_EQ(err, "BinaryLoadSingle " + c.path + ": enter\nBinaryLoadSingle " + c.path + ": " + c.lastLine + "\n")
        << c.what;
  }
}

TEST_F(LayoutFileTest, LoaderRunsInTheInstalledPacketBufferOrItsOwn) {
  TestRuntime rt;
  EXPECT_EQ(GetPacketBuffer(), nullptr);
  uint32_t offset = 0;
  EXPECT_EQ(loadArray(rt, smallLayout(), &offset, nullptr), DSP_OK);
  EXPECT_EQ(GetPacketBuffer(), nullptr);  // its own buffer is gone with it

  // Declared before the scoped installer, so that it is destroyed after it and the installed
  // pointer stays valid for as long as it is in use.
  std::vector<uint32_t> caller(8, 0);
  ScopedPacketBuffer installed(caller.data(), uint32_t(caller.size()));
  std::vector<uint32_t> stream;
  appendStoredPacket(stream, OP_CONSTANT_3, {1, 2, 3, 4});  // 6 words fit
  EXPECT_EQ(loadArray(rt, stream, &offset, nullptr), DSP_OK);
  // Word 1 was 0 and now holds the answer of the command, which shows that the packet ran in this
  // array and not in a buffer of the loader.
  EXPECT_EQ(caller[1], 3u);
  appendStoredPacket(stream, OP_CONSTANT_3, {1, 2, 3, 4, 5, 6, 7});  // 9 words do not
  EXPECT_EQ(loadArray(rt, stream, &offset, nullptr), DSP_PACKET_TOO_LONG);
  // The stream is loaded from its start again. The first packet runs once more and takes one
  // header and four arguments, so the second begins at word 5.
  EXPECT_EQ(offset, 5u);
}

}  // namespace
}  // namespace velmora::dsp::testing
