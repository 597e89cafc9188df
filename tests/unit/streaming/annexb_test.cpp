/*
 * Runs AnnexBReader over a ScriptedStream whose bursts and chunks each test scripts. It checks
 * which units come out, in what order, which carry EndsBurst, and how reading ends. The table test
 * queues every burst and End up front, then calls Next until it fails. The other tests cover
 * TryNext when the next burst is queued but not yet pending, Close, units far larger than one
 * read, and a unit written across several 32 KiB bursts.
 */
#include "networking/streaming/annexb.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "scripted_stream.h"

namespace quorinth::streaming {
namespace {

using testing::Chunk;
using testing::Hex;
using testing::ScriptedStream;
using testing::ToHex;

// Units as hex, with " ." appended when the unit ended its burst.
std::string Describe(const NalUnit& unit) {
  return ToHex(unit.Data) + (unit.EndsBurst ? " ." : "");
}

// One table row: bursts are queued in order, each a list of hex chunks that one Read each returns,
// and units holds the expected Describe strings.
struct ReaderCase {
  std::string name;
  std::vector<std::vector<std::string>> bursts;  // chunks in hex
  std::vector<std::string> units;
  bool fails = false;  // else the stream ends cleanly after the units
};

class AnnexBReaderTable : public ::testing::TestWithParam<ReaderCase> {};

TEST_P(AnnexBReaderTable, YieldsUnitsInOrder) {
  const ReaderCase& c = GetParam();
  auto input = std::make_shared<ScriptedStream>();
  for (const auto& burst : c.bursts) {
    std::vector<Chunk> chunks;
    for (const auto& chunk : burst) chunks.push_back(Hex(chunk));
    input->Burst(std::move(chunks));
  }
  input->End();

  AnnexBReader reader(input);
  std::vector<std::string> got;
  Result<NalUnit> unit = reader.Next();
  // A Result tests false at its first error, so when the loop stops, unit holds the error that the
  // checks below inspect.
  for (; unit; unit = reader.Next()) got.push_back(Describe(*unit));
  EXPECT_EQ(got, c.units);
  if (c.fails) {
    EXPECT_FALSE(unit.error().Is(kEndOfStream)) << unit.error().Message();
  } else {
    EXPECT_TRUE(unit.error().Is(kEndOfStream)) << unit.error().Message();
    // And it stays at the end.
    auto again = reader.Next();
    ASSERT_FALSE(again);
    EXPECT_TRUE(again.error().Is(kEndOfStream));
  }
}

// In NoEmptyUnits the back-to-back start codes yield nothing, and 67 64 comes out unmarked because
// the trailing start code closes it before the burst's end is seen. In StartCodeSplitAcrossReads
// the code before 41 arrives as 00, 00, 00 01 over three reads, and the expected 65 88 keeps none
// of those zeros.
INSTANTIATE_TEST_SUITE_P(
    Streams, AnnexBReaderTable,
    ::testing::Values(
        ReaderCase{"FourByteStartCodes",
                   {{"00 00 00 01 67 64 00 1f  00 00 00 01 68 ee 3c 80  00 00 00 01 65 88 84"}},
                   {"67 64 00 1f", "68 ee 3c 80", "65 88 84 ."}},
        ReaderCase{"ThreeByteAndMixedStartCodes",
                   {{"00 00 01 67 64  00 00 01 68 ee  00 00 00 01 65 88"}},
                   {"67 64", "68 ee", "65 88 ."}},
        ReaderCase{"LeadingZerosBeforeFirstStartCode", {{"00 00 00 00 00 01 67 64"}}, {"67 64 ."}},
        ReaderCase{"ZeroBytesInsideUnitsAreKept",
                   {{"00 00 01 65 00 00 03 01 00 ff  00 00 01 41 00 00 03 00 9a"}},
                   {"65 00 00 03 01 00 ff", "41 00 00 03 00 9a ."}},
        ReaderCase{
            "TrailingZerosBelongToNoUnit", {{"00 00 01 67 64 00 00 00  00 00 01 68 ee 00 00"}}, {"67 64", "68 ee ."}},
        ReaderCase{"NoEmptyUnits", {{"00 00 01 00 00 01 00 00 00 01 67 64 00 00 01"}}, {"67 64"}},
        ReaderCase{"SEIDroppedWhereverItStands",
                   {{"00 00 01 06 05 ff 80  00 00 01 67 64"}, {"00 00 01 65 88  00 00 01 06 05 80"}},
                   {"67 64 .", "65 88"}},
        ReaderCase{
            "EachBurstEndsItsLastUnit",
            {{"00 00 00 01 67 64 00 00 00 01 68 ee 00 00 00 01 65 88"}, {"00 00 00 01 41 9a"}, {"00 00 00 01 41 9b"}},
            {"67 64", "68 ee", "65 88 .", "41 9a .", "41 9b ."}},
        ReaderCase{"UnitSplitAcrossReadsIsJoined",
                   {{"00 00 00 01 65 88", "84 21", "00 00 01 41 9a"}},
                   {"65 88 84 21", "41 9a ."}},
        ReaderCase{"StartCodeSplitAcrossReads",
                   {{"00 00 01 67 64 00", "00 01 68 ee 00 00", "01 65 88 00", "00", "00 01 41"}},
                   {"67 64", "68 ee", "65 88", "41 ."}},
        // A writer that split a unit over two bursts: the rest has no header
        // of its own and must not pass for a unit.
        ReaderCase{"RestOfAUnitAfterItsBurstIsDropped",
                   {{"00 00 00 01 65 88"}, {"84 21 00 00 01 41 9a"}},
                   {"65 88 .", "41 9a ."}},
        ReaderCase{"EmptyInput", {}, {}}, ReaderCase{"OnlyAStartCode", {{"00 00 00 01"}}, {}},
        ReaderCase{"NoLeadingStartCode", {{"67 64 00 00 01 68 ee"}}, {}, true},
        ReaderCase{"ShortStartCode", {{"00 01 67 64"}}, {}, true}, ReaderCase{"OnlyZeros", {{"00 00"}}, {}, true}),
    [](const auto& test) { return test.param.name; });

TEST(AnnexBReaderTest, TryNextNeverWaitsForTheWriter) {
  auto input = std::make_shared<ScriptedStream>();
  input->Burst({Hex("00 00 01 67 64 00 00 01 65 88")});
  input->Burst({Hex("00 00 01 41 9a")});
  AnnexBReader reader(input);

  // The first Read returns the whole first chunk: 67 64 ends at the second start code, and 65 88
  // is left over from bytes already read.
  auto sps = reader.Next();
  ASSERT_TRUE(sps);
  EXPECT_EQ(Describe(*sps), "67 64");
  // The rest of the burst is at hand.
  auto idr = reader.TryNext();
  ASSERT_TRUE(idr && *idr);
  EXPECT_EQ(Describe(**idr), "65 88 .");
  // The next burst is queued, but a reader must not count on that.
  auto none = reader.TryNext();
  // TryNext succeeds with an empty optional, because ScriptedStream reports HasPending false after
  // a burst's last chunk even while the next burst is queued.
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  auto p = reader.Next();
  ASSERT_TRUE(p);
  EXPECT_EQ(Describe(*p), "41 9a .");

  input->Close();
  auto closed = reader.Next();
  ASSERT_FALSE(closed);
  EXPECT_TRUE(closed.error().Is(kClosed));
}

TEST(AnnexBReaderTest, UnitsLargerThanTheBufferSurviveManyReads) {
  // A 1 MiB key frame between small units, cut in 100 KiB reads: the buffer
  // must grow and move held bytes without losing or reordering any.
  Chunk idr(1 << 20);
  // Values i % 255 + 1 run from 1 to 255, so the frame contains no zero byte and cannot hold a
  // start code. Byte 0 is then set to 0x65, like the key-frame units in the table.
  for (std::size_t i = 0; i < idr.size(); ++i) idr[i] = static_cast<std::uint8_t>(i % 255 + 1);
  idr[0] = 0x65;
  const Chunk p1 = Hex("41 9a 01");
  const Chunk p2 = Hex("41 9a 02");
  const Chunk stream = testing::AnnexB({p1, idr, p2});
  std::vector<Chunk> chunks;
  // The stream is 7 + 1048580 + 7 = 1048594 bytes. Cut every 102400 bytes, that gives ten full
  // chunks and a last one of 24594.
  for (std::size_t at = 0; at < stream.size(); at += 100 * 1024) {
    chunks.emplace_back(stream.begin() + static_cast<std::ptrdiff_t>(at),
                        stream.begin() + static_cast<std::ptrdiff_t>(std::min(stream.size(), at + 100 * 1024)));
  }
  auto input = std::make_shared<ScriptedStream>();
  // The same chunks are queued as two bursts, which gives two identical rounds; in each round only
  // p2 ends a burst.
  input->Burst(chunks);
  input->Burst(chunks);
  input->End();

  AnnexBReader reader(input);
  for (int round = 0; round < 2; ++round) {
    // The const_cast gives all three pointers the type const Chunk* so they form one
    // initializer_list. The pointer identity then tells which unit should carry EndsBurst.
    for (const Chunk* want : {&p1, const_cast<const Chunk*>(&idr), &p2}) {
      auto unit = reader.Next();
      ASSERT_TRUE(unit) << unit.error().Message();
      EXPECT_TRUE(unit->Data == *want) << "round " << round << ", unit of " << unit->Data.size() << " bytes";
      EXPECT_EQ(unit->EndsBurst, want == &p2);
    }
  }
  EXPECT_TRUE(reader.Next().error().Is(kEndOfStream));
}

}  // namespace
}  // namespace quorinth::streaming

namespace quorinth::streaming {
namespace {

// idr is 81920 bytes, so its stream is 81924 bytes, queued as bursts of 32768, 32768 and 16388,
// with HasPending false at each burst boundary. The expected result is one whole 81920-byte unit
// marked EndsBurst. In RestOfAUnitAfterItsBurstIsDropped, by contrast, a six-byte burst ends its
// unit.
TEST(AnnexBReaderTest, AKeyFrameWrittenInWholeChunksIsNotCutWhereThePipeRanDry) {
  // ffmpeg hands a large picture to the pipe in 32 KiB writes; the reader may
  // drain the pipe between two of them. Only the short last write ends it.
  Chunk idr(80 * 1024);
  for (std::size_t i = 0; i < idr.size(); ++i) idr[i] = static_cast<std::uint8_t>(i % 255 + 1);
  idr[0] = 0x65;
  const Chunk p = Hex("41 9a 01");
  Chunk stream = testing::AnnexB({idr});
  const Chunk next = testing::AnnexB({p});
  auto input = std::make_shared<ScriptedStream>();
  for (std::size_t at = 0; at < stream.size(); at += 32 * 1024) {
    const std::size_t to = std::min(stream.size(), at + 32 * 1024);
    input->Burst(
        {Chunk(stream.begin() + static_cast<std::ptrdiff_t>(at), stream.begin() + static_cast<std::ptrdiff_t>(to))});
  }
  // p comes in a burst of its own, so the check after the long unit shows that reading resumes at
  // p's start code.
  input->Burst({next});
  input->End();

  AnnexBReader reader(input);
  auto unit = reader.Next();
  ASSERT_TRUE(unit) << unit.error().Message();
  EXPECT_EQ(unit->Data.size(), idr.size());
  EXPECT_TRUE(unit->Data == idr);
  EXPECT_TRUE(unit->EndsBurst);
  auto after = reader.Next();
  ASSERT_TRUE(after);
  EXPECT_TRUE(after->Data == p);
}

}  // namespace
}  // namespace quorinth::streaming
