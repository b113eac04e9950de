/*
 * Checks the byte streams from their public functions down to the calls that reach a provider. The
 * first tests take the kinds of stream in turn: memory, file, growing buffer, wrapped ring buffer
 * and a window onto another open stream. The StreamCore tests then put small providers of their
 * own under the common layer, to record its calls or to make it cope with short and empty
 * transfers. Two rules run through the cases: a transfer opens its stream when needed, and a short
 * count is explained by the code left on the stream, so the code has to be read before another
 * call changes it.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "common/testing/TestSupport.h"
#include "wakeword/core/tests/Owned.h"
#include "wakeword/core/wwe_buffer.h"
#include "wakeword/core/wwe_stream.h"

namespace {

using velmora::quillwren::testing::TempDir;

using Owned = wwe::testing::Owned<ByteStream>;

// Gives the output of a shell command without its trailing newlines, so it can be compared with a
// plain word. A command that cannot be started gives an empty string, and the exit status is not
// looked at.
std::string run(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char chunk[256];
  while (size_t n = fread(chunk, 1, sizeof chunk, pipe)) out.append(chunk, n);
  pclose(pipe);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// The generator is fixed by its seed, so every run of a test sees the same bytes.
std::string randomBytes(size_t n, unsigned seed) {
  std::mt19937 random(seed);
  std::string bytes(n, '\0');
  // Keeps the low eight bits of each number, so zero bytes and newlines turn up in the data too
  // and a copy that treated it as text would be noticed.
  for (auto& c : bytes) c = static_cast<char>(random());
  return bytes;
}

// Stops at the first read that gives nothing and leaves that read's code on the stream for the
// caller to check. The odd chunk size of 333 keeps the reads from lining up with buffer sizes that
// are powers of two.
std::string readAll(ByteStream* s) {
  std::string out;
  char chunk[333];
  while (size_t n = wweStreamRead(s, chunk, 1, sizeof chunk)) out.append(chunk, n);
  return out;
}

// 38 bytes hold nine whole items of 4 and two bytes over. The tenth item cannot be filled, so the
// count is 9, the code tells of the end, and the byte counter stands at 36 and not at 38.
TEST(MemoryStream, ReadsWholeItemsAndEndsWithRcOne) {
  char bytes[38] = {};
  Owned s(wweStreamFromMemory(bytes, sizeof bytes, 0));
  uint32_t items[10];
  EXPECT_EQ(wweStreamRead(s, items, 4, 10), 9u);
  EXPECT_EQ(wweStreamRC(s), WWE_RC_END_OF_STREAM);
  EXPECT_TRUE(wweStreamAtEnd(s));
  EXPECT_EQ(wweStreamGetMeta(s, WWE_STREAM_BYTES_READ), 36u);
  EXPECT_EQ(wweStreamRC(s), WWE_RC_OK);  // reading a counter clears
}

TEST(MemoryStream, FullAreaShortWritesAndClosedStreamCannotReopen) {
  char area[5];
  Owned s(wweStreamFromMemory(area, sizeof area, 1));
  EXPECT_EQ(wweStreamWrite(s, "abc", 1, 3), 3u);
  // Two bytes are free after "abc", so "de" is taken and "fg" is not. The short count comes
  // together with the end-of-stream code.
  EXPECT_EQ(wweStreamWrite(s, "defg", 1, 4), 2u);
  EXPECT_EQ(wweStreamRC(s), WWE_RC_END_OF_STREAM);
  EXPECT_EQ(std::string(area, 5), "abcde");
  // The stream was made for writing, so a read is refused whatever the area holds.
  EXPECT_EQ(wweStreamRead(s, area, 1, 1), 0u);
  EXPECT_EQ(wweStreamRC(s), WWE_RC_WRONG_MODE);
  EXPECT_EQ(wweStreamClose(s), 0);
  EXPECT_EQ(wweStreamOpen(s), WWE_RC_CANNOT_REOPEN);
  EXPECT_STREQ(wweStreamErrorDetail(s), "Cannot re-open this stream.");
}

// The functions that make a stream return one even for bad arguments; the reason is kept on the
// stream and shows again at the first transfer.
TEST(MemoryStream, NullAddressAndOtherModesAreRefused) {
  Owned nullArea(wweStreamFromMemory(nullptr, 4, 0));
  EXPECT_EQ(wweStreamRC(nullArea), WWE_RC_INVALID_ARGUMENT);
  char c;
  EXPECT_EQ(wweStreamRead(nullArea, &c, 1, 1), 0u);
  EXPECT_EQ(wweStreamRC(nullArea), WWE_RC_INVALID_ARGUMENT);  // the first call shows it again
  // 7 names neither reading nor writing, so a write is refused.
  Owned neither(wweStreamFromMemory(&c, 1, 7));
  EXPECT_EQ(wweStreamWrite(neither, "x", 1, 1), 0u);
  EXPECT_EQ(wweStreamRC(neither), WWE_RC_WRONG_MODE);
}

TEST(MemoryStream, SegmentStaysAliveAndBoundsTheStream) {
  // The block is counted and has no holder yet. The stream's hold brings the count to 1, so the
  // test must not release the block itself.
  auto* segment = static_cast<char*>(rcAlloc(4, nullptr));
  std::memcpy(segment, "wxyz", 4);
  Owned s(wweStreamFromSegment(segment, 100, 0));  // asks for more than the block holds
  EXPECT_EQ(rcRefCount(segment), 1);  // the stream is its only holder
  // 100 bytes were asked for, but the block's own size of 4 sets the end.
  EXPECT_EQ(readAll(s), "wxyz");
  EXPECT_EQ(wweStreamRC(s), WWE_RC_END_OF_STREAM);
}

// The two direction fields are compared just for modes with code 0; in refused rows they are
// filler.
struct ModeCase {
  const char* mode;
  int rc;
  int readable;
  int writable;
};

// GoogleTest finds this function by its name and uses it to print the parameter. The null mode
// needs its own text, since a null character pointer must not be streamed.
void PrintTo(const ModeCase& c, std::ostream* out) { *out << "mode " << (c.mode ? c.mode : "(null)"); }

class FileModes : public ::testing::TestWithParam<ModeCase> {};

TEST_P(FileModes, ModeDecidesDirectionOrRc) {
  const ModeCase& c = GetParam();
  // The path does not exist, and the good modes still give code 0. Making the stream therefore
  // looks at the mode alone and leaves the file for the open.
  Owned s(wweStreamFromFileName("/nonexistent/file", c.mode));
  EXPECT_EQ(wweStreamRC(s), c.rc);
  if (c.rc == 0) {
    EXPECT_EQ(wweStreamGetMeta(s, WWE_STREAM_IS_READABLE), static_cast<size_t>(c.readable));
    EXPECT_EQ(wweStreamGetMeta(s, WWE_STREAM_IS_WRITABLE), static_cast<size_t>(c.writable));
  } else {
    EXPECT_EQ(wweStreamOpen(s), c.rc);  // every open fails the same way
  }
}

// The first letter sets the direction. A plus sign is refused after "r" but accepted in "wbx+",
// which still gives a stream for writing only; "x" and the empty mode name no direction.
INSTANTIATE_TEST_SUITE_P(Table, FileModes,
                         ::testing::Values(ModeCase{"r", 0, 1, 0}, ModeCase{"rb", 0, 1, 0},
                                           ModeCase{"rt", 0, 1, 0}, ModeCase{"w", 0, 0, 1},
                                           ModeCase{"at", 0, 0, 1}, ModeCase{"wbx+", 0, 0, 1},
                                           ModeCase{"r+", WWE_RC_INVALID_MODE, 0, 0},
                                           ModeCase{"x", WWE_RC_INVALID_MODE, 0, 0},
                                           ModeCase{"", WWE_RC_INVALID_MODE, 0, 0},
                                           ModeCase{nullptr, WWE_RC_INVALID_ARGUMENT, 0, 0}));

// The null path is found when the stream is made, and the later read reports the same code with
// the detail.
TEST(FileStream, NullPathFailsToOpenWithItsDetail) {
  Owned s(wweStreamFromFileName(nullptr, "r"));
  EXPECT_EQ(wweStreamRC(s), WWE_RC_INVALID_ARGUMENT);
  char c;
  EXPECT_EQ(wweStreamRead(s, &c, 1, 1), 0u);
  EXPECT_EQ(wweStreamRC(s), WWE_RC_INVALID_ARGUMENT);
  EXPECT_STREQ(wweStreamErrorDetail(s), "filename is NULL");
}

TEST(FileStream, MissingFileGivesNotFoundWithTheSystemText) {
  TempDir dir;
  std::string path = dir.file("missing.bin");
  Owned s(wweStreamFromFileName(path.c_str(), "rb"));
  EXPECT_EQ(wweStreamOpen(s), WWE_RC_NOT_FOUND);
  // The system text comes from another program, so the expected value does not pass through the
  // code under test. Error number 2 is ENOENT on Linux.
  std::string systemText = run("/usr/bin/python3 -c 'import os;print(os.strerror(2))'");
  ASSERT_FALSE(systemText.empty());
  std::string expected = systemText + " (open \"" + path + "\")";
  // A detail holds at most 79 characters and a longer path is shortened, so the exact comparison
  // below is valid only under this length.
  ASSERT_LT(expected.size(), 80u) << "temporary path too long for this case";
  EXPECT_EQ(wweStreamErrorDetail(s), expected);
}

TEST(FileStream, LongPathKeepsItsEndBehindThreeDots) {
  TempDir dir;
  // The directory name of 150 characters is too long for the detail but within the usual limit of
  // 255 for one name, so the open fails with "not found" and not with "name too long".
  std::string path = dir.file(std::string(150, 'd') + "/end-of-the-path.wav");
  Owned s(wweStreamFromFileName(path.c_str(), "r"));
  EXPECT_EQ(wweStreamOpen(s), WWE_RC_NOT_FOUND);
  std::string detail = wweStreamErrorDetail(s);
  std::string prefix = std::string(std::strerror(ENOENT)) + " (open \"...";
  EXPECT_EQ(detail.size(), 79u);
  EXPECT_EQ(detail.substr(0, prefix.size()), prefix);
  // The tail gets what is left of the 79 characters after the prefix and the closing quote and
  // bracket. With "No such file or directory", 25 characters, the prefix has 36, and 79 - 36 - 2
  // leaves the last 41 of the path.
  std::string tail = path.substr(path.size() - (79 - prefix.size() - 2));
  EXPECT_EQ(detail, prefix + tail + "\")");
}

TEST(FileStream, LargeFileCopiedThroughABufferStreamIsIdentical) {
  TempDir dir;
  dir.write("in.bin", randomBytes(3 * 1024 * 1024 + 17, 1));
  Owned in(wweStreamFromFileName(dir.file("in.bin").c_str(), "rb"));
  Owned out(wweStreamFromFileName(dir.file("out.bin").c_str(), "wb"));
  // A pipe that holds at most 64 KiB: the data passes in uneven pieces, wrapping the ring.
  Owned pipe(wweStreamFromBuffer(1000, 65536));
  size_t total = 0;
  // The pieces run 1, 8, 57, 400, 2801, 19608, 37257 and so on. The remainder keeps them at 50000
  // or less, so a piece fits into the pipe, which has been emptied before each round.
  for (size_t piece = 1;; piece = piece * 7 % 50000 + 1) {
    size_t moved = wweStreamCopy(pipe, in, piece);
    // The copy leaves the end of the source as a code on its destination, here the pipe. It has to
    // be read now, because the next line uses the pipe as a source and changes that code.
    bool ended = wweStreamAtEnd(pipe);
    total += wweStreamCopy(out, pipe, WWE_STREAM_NO_LIMIT);
    ASSERT_EQ(wweStreamRC(out), WWE_RC_END_OF_STREAM);  // the pipe ran dry
    if (ended || moved == 0) break;
  }
  EXPECT_EQ(total, 3u * 1024 * 1024 + 17);
  // The file has to be closed before cmp opens it, or bytes still buffered would be missing from
  // it.
  EXPECT_EQ(wweStreamClose(out), 0);
  // cmp prints nothing for equal files, so "same" appears just when it succeeds.
  EXPECT_EQ(run("cmp " + dir.file("in.bin") + " " + dir.file("out.bin") + " && echo same"), "same");
}

TEST(FileStream, ReopeningReadsFromTheStart) {
  TempDir dir;
  dir.write("f", "hello");
  Owned s(wweStreamFromFileName(dir.file("f").c_str(), "r"));
  char two[2];
  EXPECT_EQ(wweStreamRead(s, two, 1, 2), 2u);
  EXPECT_EQ(wweStreamClose(s), 0);
  // No open is called here: the read opens the closed stream again. The text starts at "h" and not
  // after the two bytes read before, and the open count goes to 2.
  EXPECT_EQ(readAll(s), "hello");
  EXPECT_EQ(wweStreamGetMeta(s, WWE_STREAM_OPEN_COUNT), 2u);
}

TEST(FileStream, WriteErrorsCarryTheSystemTextAndCloseOnlyOnce) {
  Owned late(wweStreamFromFileName("/dev/full", "w"));
  EXPECT_EQ(wweStreamWrite(late, "x", 1, 1), 1u);  // buffered by stdio
  EXPECT_EQ(wweStreamClose(late), WWE_RC_FAILED);
  EXPECT_EQ(wweStreamErrorDetail(late),
            std::string(std::strerror(ENOSPC)) + " (close \"/dev/full\")");
  // The stream stays open by contract, without its file: no further transfer, and destroying
  // it must not close the file again.
  EXPECT_EQ(wweStreamWrite(late, "x", 1, 1), 0u);
  EXPECT_EQ(wweStreamRC(late), WWE_RC_NOT_OPEN);

  Owned early(wweStreamFromFileName("/dev/full", "w"));
  // 1 MiB is more than stdio keeps back, so the failure of the device shows in the write itself,
  // while the single byte above did not fail before the close.
  std::string big(1 << 20, 'y');
  EXPECT_LT(wweStreamWrite(early, big.data(), 1, big.size()), big.size());
  EXPECT_EQ(wweStreamRC(early), WWE_RC_FAILED);
  EXPECT_EQ(wweStreamErrorDetail(early),
            std::string(std::strerror(ENOSPC)) + " (write \"/dev/full\")");
}

// Reads twice from the same stream and joins the two texts with '|', so one string shows both
// where the first read stopped and where the second went on. Counts and codes are appended, so the
// caller clears its vectors between cases. `size` must not exceed the 16 bytes of the local
// buffer.
std::string delimCase(const std::string& content, size_t size, std::vector<size_t>* counts,
                      std::vector<int>* rcs) {
  std::string copy = content;
  Owned s(wweStreamFromMemory(copy.data(), copy.size(), 0));
  std::string texts;
  for (int i = 0; i < 2; ++i) {
    // The filler would appear in the result if a read failed to terminate the buffer.
    char buffer[16] = "untouched";
    counts->push_back(wweStreamGetDelim(s, buffer, size, '\n'));
    rcs->push_back(wweStreamRC(s));
    texts += std::string(buffer) + "|";
  }
  return texts;
}

TEST(StreamGetDelim, StopsAtDelimiterEndOrFullBuffer) {
  std::vector<size_t> counts;
  std::vector<int> rcs;
  EXPECT_EQ(delimCase("ab\ncd", 10, &counts, &rcs), "ab\n|cd|");
  EXPECT_EQ(counts, (std::vector<size_t>{3, 2}));
  EXPECT_EQ(rcs, (std::vector<int>{0, WWE_RC_END_OF_STREAM}));
  counts.clear();
  rcs.clear();
  // A size of 3 leaves room for two characters and the terminator. "abc\n" therefore gives "ab"
  // with the no-delimiter code, and the second read goes on with "c\n".
  EXPECT_EQ(delimCase("abc\n", 3, &counts, &rcs), "ab|c\n|");
  EXPECT_EQ(counts, (std::vector<size_t>{2, 2}));
  EXPECT_EQ(rcs, (std::vector<int>{WWE_RC_NO_DELIMITER, 0}));
  counts.clear();
  rcs.clear();
  // A size of 1 has no room for a character, so both reads are refused, yet the buffer is made an
  // empty string and the filler does not show.
  EXPECT_EQ(delimCase("abc", 1, &counts, &rcs), "||");
  EXPECT_EQ(counts, (std::vector<size_t>{0, 0}));
  EXPECT_EQ(rcs, (std::vector<int>{WWE_RC_INVALID_ARGUMENT, WWE_RC_INVALID_ARGUMENT}));
}

TEST(BufferStream, GrowsByDoublingUpToTheMaximum) {
  std::string data = randomBytes(3000, 2);
  // 3000 bytes do not fit into 1024 or 2048, so two doublings are needed and the buffer ends at
  // its maximum of 4096.
  Owned s(wweStreamFromBuffer(1024, 4096));
  EXPECT_EQ(wweStreamWrite(s, data.data(), 1, data.size()), 3000u);
  EXPECT_EQ(wweStreamRC(s), 0);
  // Grown to exactly 4096: 1096 more bytes fit, the next one does not.
  std::string more = randomBytes(1096, 3);
  EXPECT_EQ(wweStreamWrite(s, more.data(), 1, more.size()), 1096u);
  EXPECT_EQ(wweStreamWrite(s, "z", 1, 1), 0u);
  EXPECT_EQ(wweStreamRC(s), WWE_RC_END_OF_STREAM);
  EXPECT_EQ(readAll(s), data + more);
  EXPECT_EQ(wweStreamRC(s), WWE_RC_END_OF_STREAM);
}

TEST(BufferStream, WriteBeyondTheMaximumIsShort) {
  std::string data = randomBytes(3000, 4);
  Owned s(wweStreamFromBuffer(1024, 2048));
  // The maximum of 2048 is reached first: that much is taken, the other 952 bytes are not, and
  // what was taken stays readable.
  EXPECT_EQ(wweStreamWrite(s, data.data(), 1, data.size()), 2048u);
  EXPECT_EQ(wweStreamRC(s), WWE_RC_END_OF_STREAM);
  EXPECT_EQ(readAll(s), data.substr(0, 2048));
}

TEST(BufferStream, UnlimitedCopyLeavesEndOfStreamOnTheDestination) {
  std::string data = randomBytes(5000, 5);
  Owned source(wweStreamFromMemory(data.data(), data.size(), 0));
  Owned pipe(wweStreamFromBuffer(1024, 1 << 20));
  EXPECT_EQ(wweStreamCopy(pipe, source, WWE_STREAM_NO_LIMIT), 5000u);
  EXPECT_EQ(wweStreamRC(pipe), WWE_RC_END_OF_STREAM);
  // The code tells of the end of the source and not of the pipe, which still holds all 5000 bytes,
  // so it is cleared before the pipe is read.
  wweStreamSetRC(pipe, 0);
  EXPECT_EQ(readAll(pipe), data);
}

struct SizeCase {
  size_t initial;
  size_t maximum;
  const char* detail;
};

// Each row breaks one rule on the sizes. A write does not get past the error and leaves the same
// code, so the detail can still be read after it.
TEST(BufferStream, BadSizesAreReportedOnTheStream) {
  const SizeCase cases[] = {{0, 10, "initialSizeInBytes argument must be > 0"},
                            {10, 0, "maxSizeInBytes argument must be > 0"},
                            {20, 10, "initialSizeInBytes must be <= maxSizeInBytes"}};
  for (const SizeCase& c : cases) {
    Owned s(wweStreamFromBuffer(c.initial, c.maximum));
    EXPECT_EQ(wweStreamRC(s), WWE_RC_INVALID_ARGUMENT);
    EXPECT_EQ(wweStreamWrite(s, "x", 1, 1), 0u);
    EXPECT_EQ(wweStreamRC(s), WWE_RC_INVALID_ARGUMENT);
    EXPECT_STREQ(wweStreamErrorDetail(s), c.detail);
  }
}

// The buffered bytes are the stream's whole content and there is nothing to go back to, unlike a
// file, which can be opened again.
TEST(BufferStream, ClosedPipeCannotReopen) {
  Owned s(wweStreamFromBuffer(16, 16));
  EXPECT_EQ(wweStreamOpen(s), 0);
  EXPECT_EQ(wweStreamClose(s), 0);
  EXPECT_EQ(wweStreamOpen(s), WWE_RC_CANNOT_REOPEN);
}

TEST(CircularBufferStream, WrapsAnExistingBufferAlreadyOpen) {
  buffer* ring = bufferNew(64, 1, 1, BUFFER_DEFER);
  // Written before the stream exists. The stream takes these 6 bytes over as already written and
  // can deliver them at once.
  bufferWrite(ring, "queued", 6);
  Owned s(wweStreamFromCircularBuffer(ring, 64));
  EXPECT_EQ(rcRefCount(ring), 1);  // kept by the stream
  EXPECT_EQ(wweStreamGetMeta(s, WWE_STREAM_IS_OPEN), 1u);
  EXPECT_EQ(wweStreamGetMeta(s, WWE_STREAM_BYTES_WRITTEN), 6u);
  EXPECT_EQ(readAll(s), "queued");
}

TEST(CircularBufferStream, RefusesUnsuitableBuffers) {
  // The test keeps its own hold on the three buffers, so they live through all the rows, `big`
  // being used in two of them, and are released at the end.
  buffer* wide = static_cast<buffer*>(rcRetain(bufferNew(8, 2, 1, BUFFER_DEFER)));
  buffer* big = static_cast<buffer*>(rcRetain(bufferNew(128, 1, 1, BUFFER_DEFER)));
  buffer* overwriting = static_cast<buffer*>(rcRetain(bufferNew(8, 1, 1, BUFFER_OVERWRITE)));
  struct Case {
    buffer* b;
    size_t maximum;
    const char* detail;
  } cases[] = {{nullptr, 10, "Buffer initial must not be NULL"},
               {wide, 10, "Buffer element size must be 1"},
               {big, 0, "maxSizeInBytes argument must be > 0"},
               {big, 100, "initial Buffer size (128) > maxSizeInBytes (100)"},
               {overwriting, 10, "Buffer must have BUFFER_DEFER write mode"}};
  for (const Case& c : cases) {
    // A refused buffer still yields a stream, which carries the reason.
    Owned s(wweStreamFromCircularBuffer(c.b, c.maximum));
    EXPECT_EQ(wweStreamRC(s), WWE_RC_INVALID_ARGUMENT);
    EXPECT_STREQ(wweStreamErrorDetail(s), c.detail);
  }
  rcRelease(wide);
  rcRelease(big);
  rcRelease(overwriting);
}

TEST(WindowStream, ReadsAtMostItsLimitThenEnds) {
  std::string data = randomBytes(1000, 6);
  Owned inner(wweStreamFromMemory(data.data(), data.size(), 0));
  ASSERT_EQ(wweStreamOpen(inner), 0);
  Owned window(wweStreamFromOpenStream(inner, 100));
  // The window ends after its 100 bytes although the inner stream has 900 more, and it takes none
  // of them ahead: the next read of the inner stream starts at byte 100.
  EXPECT_EQ(readAll(window), data.substr(0, 100));
  EXPECT_EQ(wweStreamRC(window), WWE_RC_END_OF_STREAM);
  char rest[5];
  EXPECT_EQ(wweStreamRead(inner, rest, 1, 5), 5u);  // the inner stream goes on after it
  EXPECT_EQ(std::string(rest, 5), data.substr(100, 5));
}

TEST(WindowStream, NeedsAnOpenInnerStreamAndCannotReopen) {
  char bytes[4] = {};
  Owned inner(wweStreamFromMemory(bytes, 4, 0));
  Owned window(wweStreamFromOpenStream(inner, WWE_STREAM_NO_LIMIT));
  // The window does not open its inner stream, it just refuses. The refusal is not final, as the
  // same window opens once the inner stream is open.
  EXPECT_EQ(wweStreamOpen(window), WWE_RC_NOT_OPEN);
  EXPECT_EQ(wweStreamGetMeta(inner, WWE_STREAM_IS_OPEN), 0u);  // never opened by the window
  ASSERT_EQ(wweStreamOpen(inner), 0);
  EXPECT_EQ(wweStreamOpen(window), 0);
  EXPECT_EQ(wweStreamClose(window), 0);
  // The one hold left is the test's own; the window gave its hold back at the close and not at its
  // destruction.
  EXPECT_EQ(rcRefCount(inner), 1);  // let go on close
  EXPECT_EQ(wweStreamOpen(window), WWE_RC_CANNOT_REOPEN);
  Owned orphan(wweStreamFromOpenStream(nullptr, 10));
  EXPECT_EQ(wweStreamRC(orphan), WWE_RC_INVALID_ARGUMENT);
}

TEST(WindowStream, PassesTheInnerFailureWithItsDetail) {
  TempDir dir;
  std::string path = dir.file("short");
  dir.write("short", "abc");
  Owned inner(wweStreamFromFileName(path.c_str(), "r"));
  ASSERT_EQ(wweStreamOpen(inner), 0);
  Owned window(wweStreamFromOpenStream(inner, 10));
  // The inner stream ends after 3 bytes, before the window's limit of 10, and the window passes
  // that end on as its own.
  EXPECT_EQ(readAll(window), "abc");
  EXPECT_EQ(wweStreamRC(window), WWE_RC_END_OF_STREAM);
}

// A provider that records what the core asks of it.
struct Recording {
  std::vector<std::string> calls;
  // What the provider's close returns, so that a test can make a close fail.
  int closeResult = 0;
};

Recording* recordingOf(ByteStream* s) { return static_cast<Recording*>(wweStreamGetData(s)); }

// The entries are the name, open, close, release, read and write, in that order. There is no read
// function, so a read on such a stream has to be refused by the common layer.
const ByteStreamOps kRecordingOps = {
    "recording",
    [](ByteStream* s) {
      // The byte counter is noted at the open, which shows whether the open came before the first
      // write was counted.
      recordingOf(s)->calls.push_back("open@" + std::to_string(wweStreamGetMeta(s, WWE_STREAM_BYTES_WRITTEN)));
      return 0;
    },
    [](ByteStream* s) {
      recordingOf(s)->calls.push_back("close");
      return recordingOf(s)->closeResult;
    },
    [](ByteStream* s) { recordingOf(s)->calls.push_back("release"); },
    nullptr,
    [](ByteStream* s, const void* buffer, size_t bytes) {
      recordingOf(s)->calls.push_back("write " + std::string(static_cast<const char*>(buffer), bytes));
      return bytes;
    },
};

TEST(StreamCore, DestroyingAnOpenStreamClosesThenReleases) {
  Recording record;
  // Held by a plain pointer because the test releases it in the middle and then looks at the
  // record, which has to outlive the stream.
  ByteStream* s = wweStreamNew(&kRecordingOps, &record, 0, 1);
  // Nothing opened the stream before, so this print does it; the record shows "open@0" ahead of
  // the text.
  EXPECT_EQ(wweStreamPrint(s, "%d-%s", 42, "x"), 4u);
  EXPECT_EQ(wweStreamPrint(s, "%s", std::string(300, 'p').c_str()), 300u);  // larger buffer
  rcRelease(s);
  EXPECT_EQ(record.calls, (std::vector<std::string>{"open@0", "write 42-x",
                                                    "write " + std::string(300, 'p'), "close",
                                                    "release"}));
}

TEST(StreamCore, CloseFailureKeepsTheStreamOpen) {
  Recording record;
  record.closeResult = WWE_RC_INTERRUPTED;
  Owned s(wweStreamNew(&kRecordingOps, &record, 0, 1));
  // The stream was never opened, so closing it is an error in its own right, whatever the provider
  // would answer.
  EXPECT_EQ(wweStreamClose(s), WWE_RC_NOT_OPEN);
  EXPECT_STREQ(wweStreamErrorDetail(s), "Stream is not open.");
  ASSERT_EQ(wweStreamOpen(s), 0);
  EXPECT_EQ(wweStreamClose(s), WWE_RC_INTERRUPTED);
  EXPECT_EQ(wweStreamGetMeta(s, WWE_STREAM_IS_OPEN), 1u);
  // The stream is still open here and will be closed once more when it is destroyed, so the
  // provider is set to let that close succeed.
  record.closeResult = 0;
}

TEST(StreamCore, TransferChecksComeBeforeOpening) {
  Recording record;
  // Declared readable and writable, although the provider has no read function. The read is thus
  // refused as not implemented and not as a wrong mode.
  Owned s(wweStreamNew(&kRecordingOps, &record, 1, 1));
  char c;
  EXPECT_EQ(wweStreamRead(s, &c, 1, 1), 0u);
  EXPECT_EQ(wweStreamRC(s), WWE_RC_NOT_IMPLEMENTED);
  EXPECT_EQ(wweStreamWrite(s, nullptr, 1, 1), 0u);
  EXPECT_EQ(wweStreamRC(s), WWE_RC_INVALID_ARGUMENT);
  // A transfer of zero bytes is no error: the count is 0 and the code is cleared.
  EXPECT_EQ(wweStreamWrite(s, "x", 0, 1), 0u);
  EXPECT_EQ(wweStreamRC(s), WWE_RC_OK);
  EXPECT_EQ(wweStreamWrite(s, "x", SIZE_MAX / 2, 3), 0u);  // size times count overflows
  EXPECT_EQ(wweStreamRC(s), WWE_RC_INVALID_ARGUMENT);
  // None of the refused calls reached the provider, not even its open.
  EXPECT_TRUE(record.calls.empty());
  EXPECT_EQ(wweStreamOpen(nullptr), WWE_RC_INVALID_HANDLE);
  // Closing nothing succeeds, so a caller may close without a check, while opening or asking for
  // the code of a null stream is an error.
  EXPECT_EQ(wweStreamClose(nullptr), WWE_RC_OK);
  EXPECT_EQ(wweStreamRC(nullptr), WWE_RC_INVALID_HANDLE);
}

TEST(StreamCore, SkipCountsWholeItemsAndStopsAtTheEnd) {
  std::string data = randomBytes(3000, 7);
  Owned s(wweStreamFromMemory(data.data(), data.size(), 0));
  EXPECT_EQ(wweStreamSkip(s, 4, 500), 500u);
  EXPECT_EQ(wweStreamRC(s), 0);
  // 500 items of 4 took 2000 bytes and left 1000. That makes 142 whole items of 7, or 994 bytes,
  // and the 6 bytes over do not count as an item.
  EXPECT_EQ(wweStreamSkip(s, 7, 1000), 142u);  // 1000 bytes were left
  EXPECT_EQ(wweStreamRC(s), WWE_RC_END_OF_STREAM);
}

// A destination that takes at most `piece` bytes per write (a short count without a code,
// which the provider contract allows) and nothing at all once it holds `limit` bytes.
struct Sink {
  std::string bytes;
  size_t piece;
  size_t limit;
};

const ByteStreamOps kSinkOps = {
    "sink", nullptr, nullptr, nullptr, nullptr,
    [](ByteStream* s, const void* buffer, size_t bytes) {
      auto* sink = static_cast<Sink*>(wweStreamGetData(s));
      // The smallest of the three bounds is taken. The sink never holds more than `limit`, so the
      // subtraction cannot go below zero.
      size_t n = std::min({bytes, sink->piece, sink->limit - sink->bytes.size()});
      sink->bytes.append(static_cast<const char*>(buffer), n);
      return n;
    },
};

// A short count from the destination means that the rest must be offered again. With pieces of 7
// and a limit of 3000, 428 writes take 2996 bytes and one more takes 4; the next takes none, and
// the copy ends as failed with 3000 copied.
TEST(StreamCore, CopyWritesEveryPieceWholeOrReportsTheDestinationThatTookNothing) {
  const std::string data = randomBytes(5000, 9);
  struct Case {
    size_t piece;
    size_t limit;
    size_t copied;
    int rc;
  } cases[] = {
      {7, SIZE_MAX, 5000, WWE_RC_END_OF_STREAM},
      {4096, SIZE_MAX, 5000, WWE_RC_END_OF_STREAM},
      {7, 3000, 3000, WWE_RC_FAILED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.piece) + " " + std::to_string(c.limit));
    Sink sink{"", c.piece, c.limit};
    Owned destination(wweStreamNew(&kSinkOps, &sink, 0, 1));
    // The cast just fits the parameter type; the stream is made for reading, so the constant data
    // is not written to.
    Owned source(wweStreamFromMemory(const_cast<char*>(data.data()), data.size(), 0));
    EXPECT_EQ(wweStreamCopy(destination, source, WWE_STREAM_NO_LIMIT), c.copied);
    EXPECT_EQ(wweStreamRC(destination), c.rc);
    EXPECT_TRUE(sink.bytes == data.substr(0, c.copied)) << sink.bytes.size() << " bytes";
    if (c.rc == WWE_RC_FAILED) {
      EXPECT_STREQ(wweStreamErrorDetail(destination), "The stream took nothing more.");
    }
  }
}

// A source that delivers at most the given counts in turn (0: nothing for now, without a
// code), then the rest as asked, then the end.
struct Script {
  std::string bytes;
  std::vector<size_t> counts;
  // `at` is the position in the bytes and `next` the position in the list of counts. They move
  // separately, as a count of 0 uses up an entry but no byte.
  size_t at = 0;
  size_t next = 0;
};

const ByteStreamOps kScriptOps = {
    "script", nullptr, nullptr, nullptr,
    [](ByteStream* s, void* buffer, size_t bytes) {
      auto* script = static_cast<Script*>(wweStreamGetData(s));
      if (script->at == script->bytes.size()) {
        wweStreamSetRC(s, WWE_RC_END_OF_STREAM);
        return size_t{0};
      }
      // Once the list is used up the full request is served, so a stream always gets to its end.
      size_t count = script->next < script->counts.size() ? script->counts[script->next++] : bytes;
      size_t n = std::min({bytes, count, script->bytes.size() - script->at});
      std::memcpy(buffer, script->bytes.data() + script->at, n);
      script->at += n;
      return n;
    },
    nullptr,
};

// The counts add up to 30, the size of the data. The first delivery of 3 bytes makes one item of 2
// and leaves a byte over, which has to be kept and put in front of the next delivery or the text
// would lose a byte.
TEST(StreamCore, ReadsOfWholeItemsKeepTheBytesOfAnItemThatCameInPart) {
  Script script{randomBytes(30, 4), {3, 0, 1, 5, 0, 0, 1, 7, 13}};
  Owned s(wweStreamNew(&kScriptOps, &script, 1, 0));
  std::string got;
  size_t emptyReads = 0;
  // The loop asks for the end and does not stop at a count of 0, since a read may give no whole
  // item while more is still to come.
  while (!wweStreamAtEnd(s)) {
    char piece[8];
    size_t n = wweStreamRead(s, piece, 2, 4);
    if (n == 0) ++emptyReads;
    got.append(piece, n * 2);
  }
  EXPECT_EQ(got, script.bytes);
  EXPECT_EQ(wweStreamGetMeta(s, WWE_STREAM_BYTES_READ), 30u);
  EXPECT_GE(emptyReads, 2u);  // the end, and a 0 that left the kept byte waiting
}

// The null source is reported on the destination, the stream whose code the caller of a copy
// checks. A limit of 0 moves nothing and is no error.
TEST(StreamCore, CopyWithNullSourceOrZeroLimit) {
  Owned pipe(wweStreamFromBuffer(16, 16));
  EXPECT_EQ(wweStreamCopy(pipe, nullptr, 10), 0u);
  EXPECT_EQ(wweStreamRC(pipe), WWE_RC_INVALID_ARGUMENT);
  char bytes[4] = {};
  Owned source(wweStreamFromMemory(bytes, 4, 0));
  EXPECT_EQ(wweStreamCopy(pipe, source, 0), 0u);
  EXPECT_EQ(wweStreamRC(pipe), 0);
}

// These texts belong to the stream functions and are compared exactly. 17 has no text of its own
// here, whereas wweRCMessage gives it one.
TEST(StreamCore, MessagesOfEveryCode) {
  EXPECT_STREQ(wweStreamRCMessage(0), "");
  EXPECT_STREQ(wweStreamRCMessage(1), "Unexpected end-of-stream encountered.");
  EXPECT_STREQ(wweStreamRCMessage(13), "Delimiter character not encountered.");
  EXPECT_STREQ(wweStreamRCMessage(16), "Buffer underrun, stream not written to in time.");
  EXPECT_STREQ(wweStreamRCMessage(17), "Operation failed (unknown error code.)");
  EXPECT_STREQ(wweStreamRCMessage(-1), "Operation failed (unknown error code.)");
}

TEST(StreamCore, DetailIsCutAt79Characters) {
  Owned s(wweStreamFromBuffer(1, 1));
  // The result is the full length of the text, as with snprintf, although just 79 characters are
  // kept. A caller can see from it that the text was cut.
  EXPECT_EQ(wweStreamSetDetail(s, "%s", std::string(100, 'q').c_str()), 100);
  wweStreamSetRC(s, WWE_RC_FAILED);
  EXPECT_EQ(std::string(wweStreamErrorDetail(s)), std::string(79, 'q'));
  wweStreamSetRC(s, 0);
  // With the code back at 0 the detail reads as empty, so an old text does not show on a stream
  // without an error.
  EXPECT_STREQ(wweStreamErrorDetail(s), "");
}

}  // namespace
