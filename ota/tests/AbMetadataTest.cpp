// The A/B boot-control record in a 4096-byte metadata file made by Python, checked with
// zlib's CRC-32 from Python and with cmp.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

#include <nlohmann/json.hpp>

#include "common/testing/TestSupport.h"
#include "ota/AbMetadata.h"

using namespace velmora::quillwren;
using namespace velmora::quillwren::ota;
using namespace velmora::quillwren::testing;
using nlohmann::json;

namespace {

// A 4096-byte file of random bytes with a record at 2048: magic (or not), version 1.0, the
// two slots' priority/tries/successful, and a valid CRC.
constexpr const char* kMakeImage = R"(
import os, struct, sys, zlib
path, magic, pa, ta, sa, pb, tb, sb = sys.argv[1], bytes.fromhex(sys.argv[2]), *map(int, sys.argv[3:9])
data = bytearray(os.urandom(4096))
record = magic + bytes([1, 0, 0xaa, 0xbb, pa, ta, sa, 0xcc, pb, tb, sb, 0xdd]) + bytes(range(0x10, 0x1c))
data[2048:2080] = record + struct.pack(">I", zlib.crc32(record))
open(path, "wb").write(data)
)";

// crcHolds puts this program between double quotes on a shell command line, so it may contain only
// single quotes. The checksum covers the record's first 28 bytes and is stored big-endian in the
// last four.
constexpr const char* kCheckCrc =
    "import zlib,struct,sys; d=open(sys.argv[1],'rb').read()[2048:2080]; "
    "sys.exit(0 if zlib.crc32(d[:28])==struct.unpack('>I',d[28:32])[0] else 1)";

// Collects standard output only and drops the exit status, as cmp exits with a nonzero status
// whenever the files differ.
std::string run(const std::string& command) {
  std::string output;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return output;
  char buffer[512];
  for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) output.append(buffer, n);
  ::pclose(pipe);
  return output;
}

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Gives each test its own directory with the generator script, an image and an untouched copy of
// it. A test calls make first, runs the code on the image, then compares the two files with
// differences or checks the checksum with crcHolds.
class AbMetadataTest : public ::testing::Test {
 protected:
  void SetUp() override { dir.write("make.py", kMakeImage); }
  // Each call writes a new random image, so bytes changed by an earlier call do not carry over. A
  // failed ASSERT in here leaves only this helper, not the test that called it.
  void make(int pa, int ta, int sa, int pb, int tb, int sb, const char* magic = "00414230") {
    ASSERT_EQ(std::system(("/usr/bin/python3 " + dir.file("make.py") + " " + image + " " + magic + " " +
                           std::to_string(pa) + " " + std::to_string(ta) + " " + std::to_string(sa) + " " +
                           std::to_string(pb) + " " + std::to_string(tb) + " " + std::to_string(sb))
                              .c_str()),
              0);
    // The copy is taken before the code under test runs and is the baseline for differences.
    ASSERT_EQ(std::system(("cp " + image + " " + original).c_str()), 0);
  }
  // `cmp -l` lines: 1-based offset, old and new byte in octal.
  std::string differences() { return run("cmp -l " + original + " " + image); }
  bool crcHolds() { return std::system(("/usr/bin/python3 -c \"" + std::string(kCheckCrc) + "\" " + image).c_str()) == 0; }

  TempDir dir;
  LogCapture log;
  // Members are initialised in declaration order, so both paths must stay below dir.
  const std::string image = dir.file("misc.img");
  const std::string original = dir.file("misc.orig");
};

TEST_F(AbMetadataTest, MarksTheSlotWithTheHigherPriorityAndOnlyItsTwoBytesAndTheCrc) {
  struct Case {
    int pa, pb;
    size_t slot;  // offset of the marked slot
  };
  // The offsets count from the start of the record: magic, version and two more bytes take 8, and
  // each slot takes 4, so the slots begin at 8 and 12. The tie of 9 and 9 expects the first slot.
  for (const Case& test : {Case{15, 14, 8}, Case{14, 15, 12}, Case{9, 9, 8}}) {
    SCOPED_TRACE(test.pa * 100 + test.pb);
    // The tries start at 3 and 2, so the 7 expected below can only come from the marking.
    make(test.pa, 3, 0, test.pb, 2, 0);
    const std::string before = readAll(image);
    ASSERT_TRUE(markAbBootSuccessful(image));
    EXPECT_TRUE(log.contains("Boot marked as successful!"));
    EXPECT_TRUE(crcHolds());
    const std::string after = readAll(image);
    ASSERT_EQ(after.size(), 4096u);
    EXPECT_EQ(after[2048 + test.slot + 1], 7);
    EXPECT_EQ(after[2048 + test.slot + 2], 1);
    // Every line of cmp -l is the slot's tries, its flag, or one of the four CRC bytes.
    std::istringstream lines(differences());
    for (std::string line; std::getline(lines, line);) {
      // cmp counts from 1 and the record starts at 2048. With the first slot marked, a line for
      // offset 2058 gives 2058 - 1 - 2048 = 9, which is the slot's tries byte (8 + 1); stoul stops
      // at the space after the number.
      const size_t offset = std::stoul(line) - 1 - 2048;
      EXPECT_TRUE(offset == test.slot + 1 || offset == test.slot + 2 || (offset >= 28 && offset < 32)) << line;
    }
    for (size_t i = 0; i < 4096; ++i) {
      // Compares the file contents without relying on cmp. For the slot at 8 it leaves out bytes
      // 2057 and 2058 and the checksum at 2076 to 2079; every other byte must be as before.
      if (i < 2048 + test.slot + 1 || (i > 2048 + test.slot + 2 && i < 2048 + 28) || i >= 2080) {
        ASSERT_EQ(after[i], before[i]) << i;
      }
    }
  }
}

TEST_F(AbMetadataTest, AMarkedRecordIsWrittenAgainUnchanged) {
  // The first slot wins with 15 and already holds 7 tries and the flag, so marking it yields the
  // same bytes and the same checksum. The log line counted below shows that the call still went
  // through to success.
  make(15, 7, 1, 14, 0, 0);
  ASSERT_TRUE(markAbBootSuccessful(image));
  EXPECT_EQ(differences(), "");
  EXPECT_TRUE(crcHolds());
  EXPECT_EQ(log.count("Boot marked as successful!"), 1u);
}

TEST_F(AbMetadataTest, AWrongMagicOrAMissingFileIsNeverWritten) {
  // Only the last magic byte differs, 31 instead of 30. The script computes the checksum over the
  // changed magic, so the checksum is valid and cannot be the reason for the refusal.
  make(15, 3, 0, 14, 3, 0, "00414231");
  EXPECT_FALSE(markAbBootSuccessful(image));
  EXPECT_EQ(differences(), "");
  EXPECT_TRUE(log.contains(std::string("Failed to load A/B metadata: ") + std::strerror(EILSEQ)));
  EXPECT_FALSE(markAbBootSuccessful(dir.file("absent")));
  EXPECT_TRUE(log.contains(std::string("Failed to load A/B metadata: ") + std::strerror(ENOENT)));
  EXPECT_FALSE(log.contains("Boot marked"));
  // A file that ends inside the record reads as zeros: no magic, nothing written.
  dir.write("short", std::string(2050, '\0'));
  EXPECT_FALSE(markAbBootSuccessful(dir.file("short")));
  // The size shows that the file was not extended to hold a full record, which would end at 2080.
  EXPECT_EQ(readAll(dir.file("short")).size(), 2050u);
}

TEST(AbMetadataJson, TurnsTheRecordIntoJsonWithTheCrcReadLittleEndian) {
  // These 16 bytes, the 12 added next and the 4 checksum bytes make up the 32-byte record.
  // Neighbouring fields hold different values, so a field read from the wrong offset shows up in
  // the comparison.
  std::vector<uint8_t> record = {0x00, 0x41, 0x42, 0x30, 1, 2, 3, 4, 15, 6, 0, 9, 14, 7, 1, 8};
  for (uint8_t i = 0; i < 12; ++i) record.push_back(0x20 + i);
  for (uint8_t byte : {0x12, 0x34, 0x56, 0x78}) record.push_back(byte);
  const json expected = json::parse(R"({
    "magic": [0, 65, 66, 48], "version_major": 1, "version_minor": 2, "reserved1": [3, 4],
    "slots": [{"priority": 15, "tries_remaining": 6, "successful_boot": 0, "reserved": [9]},
              {"priority": 14, "tries_remaining": 7, "successful_boot": 1, "reserved": [8]}],
    "reserved2": [32, 33, 34, 35, 36, 37, 38, 39, 40, 41, 42, 43],
    "crc32": 2018915346})");
  EXPECT_EQ(abMetadataToJson(record), expected);
  // The bytes 12 34 56 78 read with the lowest first give 0x78563412, which is the 2018915346 in
  // the expected JSON. In the image file the checksum is stored highest byte first, so this number
  // is its byte-swapped form.
  EXPECT_EQ(abMetadataToJson(record)["crc32"], 0x78563412u);
  // Fewer bytes read as zeros.
  EXPECT_EQ(abMetadataToJson(std::vector<uint8_t>{})["magic"], json::array({0, 0, 0, 0}));
  // The CRC is zlib's.
  EXPECT_EQ(abMetadataCrc(std::vector<uint8_t>{'1', '2', '3', '4', '5', '6', '7', '8', '9'}), 0xCBF43926u);
}

}  // namespace
