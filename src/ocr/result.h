#pragma once

// The recognised text of one picture, as the host keeps it and as the viewer
// receives it (the JSON array of a Result's blocks). Plain records: nothing here
// needs the engine library.

#include <string>
#include <tuple>
#include <vector>

#include "core/json.h"

namespace quorinth::ocr {

struct OCRPoint {
  double X = 0;
  double Y = 0;
};

struct TextBlock {
  std::vector<OCRPoint> BoxPoints;
  float BoxScore = 0;
  int AngleIndex = 0;
  float AngleScore = 0;
  double AngleTime = 0;
  std::string Text;
  std::vector<float> CharScores;
  float Confidence = 0;  // mean of CharScores, 0 without any
  double CrnnTime = 0;
  double BlockTime = 0;
};

struct Result {
  double NetTime = 0;
  std::vector<TextBlock> TextBlocks;
  double DetectTime = 0;
};

// The engine's files: the three models and the keys file.
struct ModelPaths {
  std::string Det;
  std::string Cls;
  std::string Rec;
  std::string Keys;
};

}  // namespace quorinth::ocr

template <>
struct quorinth::json::Record<quorinth::ocr::OCRPoint> {
  static constexpr auto fields =
      std::make_tuple(json::F("x", &quorinth::ocr::OCRPoint::X), json::F("y", &quorinth::ocr::OCRPoint::Y));
};

template <>
struct quorinth::json::Record<quorinth::ocr::TextBlock> {
  using T = quorinth::ocr::TextBlock;
  static constexpr auto fields = std::make_tuple(
      json::F("bbox", &T::BoxPoints), json::F("boxScore", &T::BoxScore), json::F("angleIndex", &T::AngleIndex),
      json::F("angleScore", &T::AngleScore), json::F("angleTime", &T::AngleTime), json::F("text", &T::Text),
      json::F("charScores", &T::CharScores), json::F("confidence", &T::Confidence), json::F("crnnTime", &T::CrnnTime),
      json::F("blockTime", &T::BlockTime));
};

template <>
struct quorinth::json::Record<quorinth::ocr::Result> {
  using T = quorinth::ocr::Result;
  static constexpr auto fields = std::make_tuple(json::F("netTime", &T::NetTime), json::F("textBlocks", &T::TextBlocks),
                                                 json::F("detectTime", &T::DetectTime));
};
