/*
 * Checks PictureThumbnail, which turns encoded picture bytes into a reduced thumbnail and compares
 * two thumbnails with SameAs. Each parameter case renders a first and a second Screen and expects
 * SameAs to give the same answer in both directions. A re-encoding at another quality, or the same
 * PNG, counts as the same picture, while a changed digit, a drawn pointer or a narrower window
 * does not.
 */
#include "networking/picture_change.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "rendered_screen.h"

namespace quorinth::networking {
namespace {

using testing::Render;
using testing::Screen;

struct ChangeCase {
  std::string name;
  Screen other;
  bool same;
  // Defaults to the plain Screen; only the PNG cases set their own first screen.
  Screen first = {};
  // Makes gtest print the case's name instead of its bytes.
  friend void PrintTo(const ChangeCase& c, std::ostream* out) { *out << c.name; }
};

class PictureChangeTest : public ::testing::TestWithParam<ChangeCase> {};

TEST_P(PictureChangeTest, TellsAChangedPictureFromEncoderNoise) {
  // Both pictures must give a thumbnail; if one does not, the test shows Of's error message.
  auto first = PictureThumbnail::Of(Render(GetParam().first));
  auto second = PictureThumbnail::Of(Render(GetParam().other));
  ASSERT_TRUE(first) << first.error().Message();
  ASSERT_TRUE(second) << second.error().Message();
  EXPECT_EQ(first->SameAs(*second), GetParam().same);
  // Checked both ways, so the verdict does not depend on which picture comes first.
  EXPECT_EQ(second->SameAs(*first), GetParam().same);
}

// The name of each case becomes the test's name. Even a width change of a few pixels must count as
// a change.
INSTANTIATE_TEST_SUITE_P(
    Pictures, PictureChangeTest,
    ::testing::Values(ChangeCase{"Itself", Screen{}, true},
                      ChangeCase{"ReencodedAtLowerQuality", Screen{.Quality = 60}, true},
                      ChangeCase{"PNGItself", Screen{.Format = ".png"}, true, Screen{.Format = ".png"}},
                      ChangeCase{"PNGOneDigit", Screen{.Gold = "Gold: 1260   Wood: 48", .Format = ".png"}, false,
                                 Screen{.Format = ".png"}},
                      ChangeCase{"OneDigitOfOneLine", Screen{.Gold = "Gold: 1260   Wood: 48"}, false},
                      ChangeCase{"OneDigitAtLowerQuality", Screen{.Gold = "Gold: 1260   Wood: 48", .Quality = 60},
                                 false},
                      ChangeCase{"PointerDrawn", Screen{.Pointer = true}, false},
                      ChangeCase{"NarrowerWindow", Screen{.Width = 1200}, false},
                      ChangeCase{"AFewPixelsNarrower", Screen{.Width = 1276}, false}),
    [](const ::testing::TestParamInfo<ChangeCase>& test) { return test.param.name; });

TEST(PictureThumbnailTest, IsAQuarterOfThePictureAndNeedsAPicture) {
  auto thumbnail = PictureThumbnail::Of(Render(Screen{}));
  ASSERT_TRUE(thumbnail) << thumbnail.error().Message();
  // A quarter of the picture in each dimension: a 320 by 180 thumbnail here.
  EXPECT_EQ(thumbnail->Width(), 320);
  EXPECT_EQ(thumbnail->Height(), 180);

  // An empty input, two bytes and the six bytes listed must each fail to give a thumbnail.
  for (const std::vector<std::uint8_t>& bytes : {std::vector<std::uint8_t>{}, std::vector<std::uint8_t>{1, 2},
                                                 std::vector<std::uint8_t>{0xFF, 0xD8, 0xFF, 0xE0, 0, 0x10}}) {
    EXPECT_FALSE(PictureThumbnail::Of(bytes)) << bytes.size() << " bytes";
  }
}

}  // namespace
}  // namespace quorinth::networking
