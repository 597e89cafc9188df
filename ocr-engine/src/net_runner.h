// How the engine runs one of its networks: a blob in, the network's output
// out. OpenCV's DNN module runs the converted ONNX graphs everywhere; oneDNN
// runs the operation lists of models/export_dnnl.py where the engine was
// built with it, several times faster on the same CPU.
#ifndef QUORINTH_OCR_ENGINE_NET_RUNNER_H
#define QUORINTH_OCR_ENGINE_NET_RUNNER_H

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <opencv2/core.hpp>

namespace quorinth::ocr_engine {

class NetRunner {
 public:
  virtual ~NetRunner() = default;

  // Runs the network on a float [N, 3, H, W] blob and returns its first
  // output as a Mat of its own (N first). Throws cv::Exception when the
  // network cannot take this input. One call at a time per runner.
  virtual cv::Mat Forward(const cv::Mat& blob) = 0;

  // Does now what the first Forward of a blob of `shape` ([N, 3, H, W]) would
  // do before computing, so that run costs no more than later ones: oneDNN
  // creates the shape's primitives (JIT code, weights in their layout,
  // buffers). Nothing is computed. OpenCV plans only inside a run, so its
  // runner does nothing here. Throws cv::Exception like Forward.
  virtual void Prepare(const std::vector<int>& /*shape*/) {}

  // "opencv" or "onednn".
  virtual std::string_view Name() const = 0;
};

// The ONNX graph at `path` on OpenCV's DNN module; `role` names the network
// in error texts.
std::expected<std::unique_ptr<NetRunner>, std::string> LoadOpenCvRunner(const std::string& path, const char* role);

// Whether this build has the oneDNN backend.
bool DnnlBuilt();

// The operation list at `path` on oneDNN, its parallel parts on `threads`
// OpenMP threads (0: OpenMP's own choice). An error text when the build has
// no oneDNN or the file is missing or unreadable.
std::expected<std::unique_ptr<NetRunner>, std::string> LoadDnnlRunner(const std::string& path, int threads);

// Where the operation list of the ONNX model at `onnxPath` is: beside it,
// with the extension .dnnl.
std::string DnnlGraphPath(const std::string& onnxPath);

}  // namespace quorinth::ocr_engine

#endif  // QUORINTH_OCR_ENGINE_NET_RUNNER_H
