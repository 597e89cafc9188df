#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "capture/audio.h"

namespace quorinth::capture {
namespace {

struct MixCase {
  std::string name;
  int channels;
  std::vector<float> interleaved;
  AudioChunk mono;
};

void PrintTo(const MixCase& c, std::ostream* out) {
  *out << c.name;
}

class MixToMonoTest : public ::testing::TestWithParam<MixCase> {};

// Exact comparisons throughout: the mix is specified to the last bit.
TEST_P(MixToMonoTest, MixesEachFrameToTheMeanOfItsChannels) {
  const MixCase& c = GetParam();
  const std::size_t frames = c.channels > 0 ? c.interleaved.size() / static_cast<std::size_t>(c.channels) : 0;
  EXPECT_EQ(MixToMono(c.interleaved.data(), frames, c.channels), c.mono);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MixToMonoTest,
    ::testing::Values(
        MixCase{"MonoIsCopied", 1, {0.5F, -0.25F, 1.0F, 0.1F}, {0.5F, -0.25F, 1.0F, 0.1F}},
        MixCase{"StereoIsTheMeanOfLeftAndRight", 2, {1.0F, 0.0F, 0.5F, -0.5F, -1.0F, -0.5F}, {0.5F, 0.0F, -0.75F}},
        MixCase{"SixChannelsAreTheMeanOfSix",
                6,
                {1.0F, 2.0F, 3.0F, 4.0F, 5.0F, 6.0F, -1.0F, -1.0F, -1.0F, -1.0F, -1.0F, -1.0F},
                {3.5F, -1.0F}},
        // 1e8 + 1 rounds back to 1e8 in float, so summing in channel order gives
        // 0; another order, or a double sum, gives 1/3.
        MixCase{"SummedInChannelOrder", 3, {1e8F, 1.0F, -1e8F}, {0.0F}},
        // 2^24 + 1 is not a float: a float sum drops the 1, a double sum keeps
        // it and divides to 8388608.5.
        MixCase{"SummedInFloat", 2, {16777216.0F, 1.0F}, {8388608.0F}}, MixCase{"NoFramesGiveAnEmptyChunk", 2, {}, {}},
        MixCase{"NoChannelsGiveAnEmptyChunk", 0, {1.0F, 2.0F}, {}}),
    [](const ::testing::TestParamInfo<MixCase>& tested) { return tested.param.name; });

}  // namespace
}  // namespace quorinth::capture
