#include "networking/streaming/picture.h"

#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace quorinth::streaming {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// Unit names: "P"/"IDR" begin a picture's slices (first_mb_in_slice 0), "P+"/
// "IDR+" continue one.
std::vector<std::uint8_t> Unit(const std::string& name, std::uint8_t tag) {
  static const std::map<std::string, std::pair<std::uint8_t, std::uint8_t>> kHeaders = {
      {"SPS", {0x67, 0x64}}, {"PPS", {0x68, 0xee}},  {"SEI", {0x06, 0x05}}, {"AUD", {0x09, 0xf0}},
      {"IDR", {0x65, 0x88}}, {"IDR+", {0x65, 0x40}}, {"P", {0x41, 0x9a}},   {"P+", {0x41, 0x60}},
  };
  const auto& [header, second] = kHeaders.at(name);
  return {header, second, tag};
}

struct FramerCase {
  std::string name;
  // "NAME@ms" a unit that arrived at ms with more of its burst at hand,
  // "NAME@ms." one that ended its burst, "flush" nothing more at hand.
  std::string script;
  // "NAME@ms" each written unit with its timestamp, "*" when it ends its picture.
  std::string written;
};

class PictureFramerTable : public ::testing::TestWithParam<FramerCase> {};

TEST_P(PictureFramerTable, StampsAndMarksPictures) {
  const FramerCase& c = GetParam();
  std::vector<std::string> names;
  std::vector<std::string> written;
  PictureFramer framer([&](PictureUnit unit) -> Status {
    const auto ms = std::chrono::duration_cast<milliseconds>(unit.Timestamp.time_since_epoch()).count();
    written.push_back(names.at(unit.Data.at(2)) + "@" + std::to_string(ms) + (unit.EndOfPicture ? "*" : ""));
    return {};
  });

  std::istringstream script(c.script);
  for (std::string step; script >> step;) {
    if (step == "flush") {
      ASSERT_TRUE(framer.Flush());
      EXPECT_FALSE(framer.Holding());
      continue;
    }
    const auto at = step.find('@');
    const bool endsBurst = step.back() == '.';
    names.push_back(step.substr(0, at));
    const int ms = std::stoi(step.substr(at + 1));
    auto tag = static_cast<std::uint8_t>(names.size() - 1);
    ASSERT_TRUE(framer.Push(NalUnit{Unit(names.back(), tag), endsBurst}, Clock::time_point(milliseconds(ms))));
    // A unit that ends its burst is never held back.
    if (endsBurst) {
      EXPECT_FALSE(framer.Holding()) << step;
    }
  }

  std::ostringstream got;
  for (std::size_t i = 0; i < written.size(); ++i) got << (i ? " " : "") << written[i];
  EXPECT_EQ(got.str(), c.written);
}

INSTANTIATE_TEST_SUITE_P(
    Sequences, PictureFramerTable,
    ::testing::Values(
        FramerCase{"OnePicturePerBurst", "SPS@0 PPS@0 IDR@0. P@33. P@66.", "SPS@0 PPS@0 IDR@0* P@33* P@66*"},
        FramerCase{"TwoSlicesPerPicture", "IDR@0 IDR+@1. P@33 P+@34.", "IDR@0 IDR+@0* P@33 P+@33*"},
        FramerCase{"PicturesInOneBurstEndAtTheNextFirstSlice", "IDR@0 P@1 P@2.", "IDR@0* P@1* P@2*"},
        FramerCase{"DelimiterStartsAPicture", "AUD@0 SPS@0 PPS@0 IDR@0 AUD@5 P@5 AUD@9 P@9.",
                   "AUD@0 SPS@0 PPS@0 IDR@0* AUD@5 P@5* AUD@9 P@9*"},
        FramerCase{"ParameterSetsAfterASliceStartAPicture", "P@0 SPS@1 PPS@1 IDR@2.", "P@0* SPS@1 PPS@1 IDR@1*"},
        FramerCase{"SEIAfterASliceStartsAPicture", "P@0 SEI@1 P@2.", "P@0* SEI@1 P@1*"},
        // Parameter sets that end a burst go out at once, unmarked; the key
        // frame that follows later still belongs to their picture.
        FramerCase{"BurstEndingOnParameterSetsLeavesThePictureOpen", "SPS@0 PPS@0. IDR@3.", "SPS@0 PPS@0 IDR@0*"},
        FramerCase{"NothingMoreAtHandWritesTheHeldUnit", "SPS@0 flush IDR@1 flush P@33 flush", "SPS@0 IDR@0* P@33*"}),
    [](const auto& test) { return test.param.name; });

}  // namespace
}  // namespace quorinth::streaming
