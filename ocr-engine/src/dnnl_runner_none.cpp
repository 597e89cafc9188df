// The build without oneDNN: every network runs on OpenCV.
#include "net_runner.h"

namespace quorinth::ocr_engine {

bool DnnlBuilt() {
  return false;
}

std::expected<std::unique_ptr<NetRunner>, std::string> LoadDnnlRunner(const std::string& /*path*/, int /*threads*/) {
  return std::unexpected("built without oneDNN");
}

}  // namespace quorinth::ocr_engine
