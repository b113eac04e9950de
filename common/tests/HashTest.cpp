/*
 * Checks the MD5, SHA-256, HMAC, Base64 and UUID code against answers that do not come from it:
 * published vectors, a Python script and the coreutils programs. Small helpers turn each algorithm
 * into a function from string to text, feeding the message in a single update. The tests that
 * split the input use these results as their reference, so they rely on the published vectors
 * holding. Random inputs come from fixed seeds, so a failure can be repeated.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "common/Base64.h"
#include "common/FileUtils.h"
#include "common/Md5.h"
#include "common/Sha256.h"
#include "common/Uuid.h"
#include "common/testing/TestSupport.h"

using namespace velmora::quillwren;
using namespace velmora::quillwren::testing;

namespace {
// Writes the high half of each byte first and in lower case, so 0xaf gives "af". The digests this
// is compared with are spelled the same way, and the comparison is by text.
std::string hex(const uint8_t* bytes, size_t length) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  for (size_t i = 0; i < length; ++i) {
    text += kHex[bytes[i] >> 4];
    text += kHex[bytes[i] & 15];
  }
  return text;
}
std::string hex(const std::string& bytes) { return hex(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()); }

std::string md5Of(const std::string& message) {
  Md5 md5;
  md5.update(message.data(), message.size());
  return md5.hexDigest();
}
// digest writes raw bytes into the caller's buffer, which must have room for kDigestSize of them;
// hex then makes two characters of each.
std::string sha256Of(const std::string& message) {
  Sha256 sha;
  sha.update(message.data(), message.size());
  uint8_t out[Sha256::kDigestSize];
  sha.digest(out);
  return hex(out, sizeof out);
}
std::string hmacOf(const std::string& key, const std::string& message) {
  uint8_t out[Sha256::kDigestSize];
  hmacSha256(reinterpret_cast<const uint8_t*>(key.data()), key.size(),
             reinterpret_cast<const uint8_t*>(message.data()), message.size(), out);
  return hex(out, sizeof out);
}
std::string base64Of(const std::string& bytes) { return base64Encode(bytes.data(), bytes.size()); }

// Ends in a space so that callers can append the mode and the input file's path.
std::string python() { return "/usr/bin/python3 " + sourceDir() + "/common/tests/hash_reference.py "; }

// Takes the generator by reference, so successive calls continue one sequence instead of repeating
// it. The cast keeps the low 8 bits of each number, so any byte can occur, zero included.
std::string randomBytes(std::mt19937& random, size_t length) {
  std::string bytes(length, '\0');
  for (char& c : bytes) c = static_cast<char>(random());
  return bytes;
}
}  // namespace

// The last two messages need a second block. The one of 62 bytes does because 62 + 1 padding byte
// + 8 length bytes is 71, more than 64; the one of 80 bytes already fills a block with data.
TEST(Md5, PublishedTestSuite) {
  struct Case {
    const char* message;
    const char* digest;
  };
  for (const Case& c : {
           Case{"", "d41d8cd98f00b204e9800998ecf8427e"},
           Case{"a", "0cc175b9c0f1b6a831c399e269772661"},
           Case{"abc", "900150983cd24fb0d6963f7d28e17f72"},
           Case{"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
           Case{"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
           Case{"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
                "d174ab98d277d9f5a5611c2c9f419d9f"},
           Case{"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
                "57edf4a22be3c955ac49da2e2107b67a"},
       })
    EXPECT_EQ(md5Of(c.message), c.digest) << c.message;
}

// At 56 bytes the message fits one block, but its padding does not: 56 + 1 + 8 is 65. The million
// bytes are exactly 15625 blocks of 64, so there the padding takes a block of its own.
TEST(Sha256, PublishedTestVectors) {
  EXPECT_EQ(sha256Of(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256Of("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(sha256Of("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
  EXPECT_EQ(sha256Of("abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrs"
                     "mnopqrstnopqrstu"),
            "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1");
  EXPECT_EQ(sha256Of(std::string(1000000, 'a')), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

TEST(HmacSha256, PublishedTestCases) {
  // Short key, key shorter than the digest, and a key longer than one block (hashed first).
  EXPECT_EQ(hmacOf(std::string(20, '\x0b'), "Hi There"),
            "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7");
  EXPECT_EQ(hmacOf("Jefe", "what do ya want for nothing?"),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  EXPECT_EQ(hmacOf(std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First"),
            "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54");
}

TEST(Base64, PublishedTestVectorsAndPadding) {
  struct Case {
    const char* bytes;
    const char* text;
  };
  // Three bytes become four characters. One byte left over gives two characters and "==", two give
  // three and a single "=", so lengths 0 to 6 go through each remainder twice or more.
  for (const Case& c : {Case{"", ""}, Case{"f", "Zg=="}, Case{"fo", "Zm8="}, Case{"foo", "Zm9v"},
                        Case{"foob", "Zm9vYg=="}, Case{"fooba", "Zm9vYmE="}, Case{"foobar", "Zm9vYmFy"}})
    EXPECT_EQ(base64Of(c.bytes), c.text) << c.bytes;
  // The bits of fb ff bf split into 62, 63, 62, 63, which are '+' and '/' in the standard
  // alphabet; the URL alphabet would give '-' and '_'. Six-bit groups this high do not occur in
  // the cases above.
  EXPECT_EQ(base64Of(std::string("\xfb\xff\xbf", 3)), "+/+/") << "the two last alphabet characters";
  // A null pointer is accepted when the length is 0.
  EXPECT_EQ(base64Encode(nullptr, 0), "");
}

// Taking a digest must not disturb the running state, since the padding it needs is no part of the
// message. Each hasher gives the digest of the first part, takes the rest, and must then give that
// of the whole message.
TEST(Hashes, DigestMidwayLeavesTheRunningStateIntact) {
  std::mt19937 random(7);
  std::string message = randomBytes(random, 300);
  // The splits sit around the block edges. With 55 bytes the padding just fits, 55 + 1 + 8 being
  // 64, and with 56 it no longer does. 0 and 300 leave one of the two updates empty.
  for (size_t split : {0u, 1u, 55u, 56u, 63u, 64u, 65u, 128u, 299u, 300u}) {
    std::string first = message.substr(0, split);
    Md5 md5;
    Sha256 sha;
    md5.update(message.data(), split);
    sha.update(message.data(), split);
    EXPECT_EQ(md5.hexDigest(), md5Of(first));
    uint8_t out[Sha256::kDigestSize];
    sha.digest(out);
    EXPECT_EQ(hex(out, sizeof out), sha256Of(first));

    md5.update(message.data() + split, message.size() - split);
    sha.update(message.data() + split, message.size() - split);
    EXPECT_EQ(md5.hexDigest(), md5Of(message)) << "split at " << split;
    sha.digest(out);
    EXPECT_EQ(hex(out, sizeof out), sha256Of(message)) << "split at " << split;
  }
}

// Single bytes make the hashers gather each block in their buffer, whereas one large update can
// take whole blocks from the input. Both ways must agree, here over three full blocks and 8 bytes.
TEST(Hashes, ByteByByteEqualsAllAtOnce) {
  std::mt19937 random(11);
  std::string message = randomBytes(random, 200);
  Md5 md5;
  Sha256 sha;
  for (char c : message) {
    md5.update(&c, 1);
    sha.update(&c, 1);
  }
  uint8_t out[Sha256::kDigestSize];
  sha.digest(out);
  EXPECT_EQ(md5.hexDigest(), md5Of(message));
  EXPECT_EQ(hex(out, sizeof out), sha256Of(message));
}

// Every length 0 to 200 (so every padding case: 55, 56, 63, 64, 65 ...) and HMAC keys from
// empty to longer than a block, against Python's implementations.
TEST(Hashes, AgreeWithPythonOnRandomInputs) {
  TempDir dir;
  std::mt19937 random(2024);
  struct Input {
    std::string key, message;
  };
  std::vector<Input> inputs;
  // 402 inputs run through the lengths 0 to 200 exactly twice, each time with new bytes and a key
  // of 0 to 149 bytes. Members in braces are evaluated from left to right, so the key is drawn
  // first and the sequence stays the same.
  for (size_t i = 0; i < 402; ++i) inputs.push_back({randomBytes(random, random() % 150), randomBytes(random, i % 201)});
  {
    // The inner scope closes the file, and so flushes it, before Python opens it.
    std::ofstream file(dir.file("inputs"));
    // Hex keeps each input on one line even when its bytes include a newline or a colon. An empty
    // key leaves nothing before the colon.
    for (const Input& input : inputs) file << hex(input.key) << ':' << hex(input.message) << '\n';
  }
  std::vector<std::string> expected = runCommandLines(python() + "digests " + dir.file("inputs"));
  // Must stop the test, because the loop indexes expected by input number.
  ASSERT_EQ(expected.size(), inputs.size()) << "the Python reference did not run";
  for (size_t i = 0; i < inputs.size(); ++i) {
    const Input& input = inputs[i];
    EXPECT_EQ(md5Of(input.message) + '|' + sha256Of(input.message) + '|' + hmacOf(input.key, input.message) + '|' +
                  base64Of(input.message),
              expected[i])
        << "message length " << input.message.size() << ", key length " << input.key.size();
  }
}

// Python judges each id, so the format is not checked by the code that made it. The count is
// checked first, as a script that printed nothing would otherwise pass the loop.
TEST(Uuid, PythonReadsVersionFourRfc4122) {
  TempDir dir;
  {
    std::ofstream file(dir.file("uuids"));
    for (int i = 0; i < 300; ++i) file << generateUuid() << '\n';
  }
  std::vector<std::string> verdicts = runCommandLines(python() + "uuids " + dir.file("uuids"));
  ASSERT_EQ(verdicts.size(), 300u);
  for (const std::string& verdict : verdicts) EXPECT_EQ(verdict, "ok");
}

TEST(Hashes, LargeFileAgreesWithCoreutils) {
  TempDir dir;
  const std::string path = dir.file("large");
  constexpr size_t kFileSize = 100 * 1000 * 1000;
  {
    std::mt19937_64 random(5);
    std::vector<uint64_t> chunk(1 << 17);
    std::ofstream file(path, std::ios::binary);
    // Each chunk is 131072 words of 8 bytes, or 1048576 bytes. 95 of them make 99614720, and
    // std::min cuts the last write to the remaining 385280.
    for (size_t written = 0; written < kFileSize; written += chunk.size() * 8) {
      for (uint64_t& word : chunk) word = random();
      file.write(reinterpret_cast<const char*>(chunk.data()),
                 static_cast<std::streamsize>(std::min(chunk.size() * 8, kFileSize - written)));
    }
  }
  Md5 md5;
  Sha256 sha;
  std::ifstream file(path, std::ios::binary);
  std::vector<char> buffer((1 << 20) + 13);  // odd reads leave partial blocks between updates
  // The last read comes up short and sets the stream to failed, though it did deliver bytes.
  // Testing gcount as well gets them hashed; the next read delivers none and ends the loop.
  while (file.read(buffer.data(), static_cast<std::streamsize>(buffer.size())) || file.gcount() > 0) {
    md5.update(buffer.data(), static_cast<size_t>(file.gcount()));
    sha.update(buffer.data(), static_cast<size_t>(file.gcount()));
  }
  uint8_t out[Sha256::kDigestSize];
  sha.digest(out);
  // md5sum prints the digest and then the path, so cut keeps the first field, and trimming removes
  // the newline that would spoil the comparison.
  EXPECT_EQ(md5.hexDigest(), runCommand("md5sum " + path + " | cut -d' ' -f1", true));
  EXPECT_EQ(hex(out, sizeof out), runCommand("sha256sum " + path + " | cut -d' ' -f1", true));
}
