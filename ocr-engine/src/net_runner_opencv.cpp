/*
 * Runs an ONNX graph on OpenCV's DNN module behind the NetRunner interface. LoadOpenCvRunner
 * checks the path, reads the graph, pins it to OpenCV's own backend on the CPU and wraps it in an
 * OpenCvRunner, whose Forward feeds one blob and returns a copy of the output. Prepare keeps the
 * base class's empty body, and DnnlGraphPath only derives a file name.
 */
#include <filesystem>

#include <opencv2/dnn.hpp>

#include "net_runner.h"

namespace quorinth::ocr_engine {

namespace {

class OpenCvRunner final : public NetRunner {
 public:
  explicit OpenCvRunner(cv::dnn::Net net) : net_(std::move(net)) {}

  cv::Mat Forward(const cv::Mat& blob) override {
    net_.setInput(blob);
    // The network reuses its output buffer on the next run.
    return net_.forward().clone();
  }

  std::string_view Name() const override { return "opencv"; }

 private:
  cv::dnn::Net net_;
};

}  // namespace

std::expected<std::unique_ptr<NetRunner>, std::string> LoadOpenCvRunner(const std::string& path, const char* role) {
  std::error_code ec;
  // Checking first gives a missing file or a folder a plain "not found" text instead of a reader
  // exception. Passing ec keeps is_regular_file from throwing, and an error there counts as no
  // file.
  if (!std::filesystem::is_regular_file(path, ec)) {
    return std::unexpected(std::string(role) + " model not found: " + path);
  }
  try {
    cv::dnn::Net net = cv::dnn::readNetFromONNX(path);
    if (net.empty()) return std::unexpected(std::string(role) + " model is empty: " + path);
    net.setPreferableBackend(cv::dnn::DNN_BACKEND_OPENCV);
    net.setPreferableTarget(cv::dnn::DNN_TARGET_CPU);
    return std::make_unique<OpenCvRunner>(std::move(net));
  } catch (const cv::Exception& e) {
    return std::unexpected(std::string(role) + " model refused: " + path + ": " + e.what());
  }
}

std::string DnnlGraphPath(const std::string& onnxPath) {
  // replace_extension swaps only the last extension, so "models/rec.onnx" becomes
  // "models/rec.dnnl", and a name without an extension just gains ".dnnl".
  return std::filesystem::path(onnxPath).replace_extension(".dnnl").string();
}

}  // namespace quorinth::ocr_engine
