#pragma once

#include <cstdint>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <string>
#include <vector>

namespace quorinth::testing {

// A game-like screen of HUD text as the key-frame snapshot hands it over.
struct Screen {
  int Width = 1280;
  int Height = 720;
  std::string Gold = "Gold: 1250   Wood: 48";  // one line the tests change
  bool Pointer = false;                        // an arrow pointer drawn over the scene
  int Quality = 95;                            // JPEG quality
  const char* Format = ".jpg";
};

inline std::vector<std::uint8_t> Render(const Screen& screen) {
  cv::Mat picture(screen.Height, screen.Width, CV_8UC3, cv::Scalar(40, 32, 28));
  cv::rectangle(picture, {40, 40}, {620, 340}, cv::Scalar(80, 66, 52), cv::FILLED);
  const std::string lines[] = {"Quest log: find the old mill", screen.Gold, "Press E to talk to the miller",
                               "HP 87/120  MP 33/60", "The bridge is out. Take the ford."};
  int baseline = 90;
  for (const std::string& line : lines) {
    // Small UI text, about 11 px high: the hardest to tell apart.
    cv::putText(picture, line, {60, baseline}, cv::FONT_HERSHEY_SIMPLEX, 0.5, cv::Scalar(235, 235, 225), 1,
                cv::LINE_AA);
    baseline += 50;
  }
  if (screen.Pointer) {
    const std::vector<std::vector<cv::Point>> arrow = {
        {{900, 300}, {900, 319}, {905, 314}, {909, 322}, {912, 321}, {908, 313}, {914, 313}}};
    cv::fillPoly(picture, arrow, cv::Scalar(255, 255, 255), cv::LINE_AA);
    cv::polylines(picture, arrow, true, cv::Scalar(0, 0, 0), 1, cv::LINE_AA);
  }
  std::vector<std::uint8_t> encoded;
  cv::imencode(screen.Format, picture, encoded, {cv::IMWRITE_JPEG_QUALITY, screen.Quality});
  return encoded;
}

}  // namespace quorinth::testing
