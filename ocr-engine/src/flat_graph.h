// The flat operation list models/export_dnnl.py writes: what the oneDNN
// backend runs. Reading it needs no oneDNN, so the reader is tested on its own.
//
// Tensors are numbered: the graph's input, then each constant, then each
// operation's output, so an operation only reads numbers below its own output.
#ifndef QUORINTH_OCR_ENGINE_FLAT_GRAPH_H
#define QUORINTH_OCR_ENGINE_FLAT_GRAPH_H

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <vector>

namespace quorinth::ocr_engine {

// One step applied to an operation's result before it is stored: an
// elementwise function (alg, alpha, beta as oneDNN names them), or a binary
// operation with another tensor of the result's shape.
struct PostStep {
  bool binary = false;
  std::string alg;  // relu, hardswish, logistic, sqrt, square, linear, clip, swish; add, sub, mul, div
  float alpha = 0;
  float beta = 0;
  int tensor = -1;  // the other operand of a binary step
};

struct FlatOp {
  // conv deconv pool resize concat binary eltwise matmul softmax layernorm
  // reshape transpose slice depth2space
  std::string kind;
  int out = -1;
  std::vector<int> in;
  std::vector<PostStep> post;
  // Keys as written (stride, pad, ...); values as numbers. Tensor-valued keys
  // (w, b, bias, scale, shift) hold the tensor's number.
  std::map<std::string, std::vector<double>> attrs;
  std::map<std::string, std::string> words;  // non-numeric values (alg)

  // The integers of `key`, or `fallback` when absent.
  std::vector<int64_t> Ints(const std::string& key, std::vector<int64_t> fallback = {}) const;
  double Number(const std::string& key, double fallback) const;
  int Tensor(const std::string& key) const;  // -1 when absent
  std::string Word(const std::string& key) const;
};

struct FlatConst {
  std::vector<int64_t> dims;
  std::size_t offset = 0;  // in floats, into FlatGraph::data
  std::size_t count = 0;
};

struct FlatGraph {
  int input = 0;
  int output = -1;
  int tensorCount = 0;
  std::map<int, FlatConst> consts;  // by tensor number
  std::vector<FlatOp> ops;
  std::vector<float> data;

  bool IsConst(int tensor) const { return consts.contains(tensor); }
};

// Reads and checks a file: every name defined before it is read, every
// constant inside the data, every operation kind and step known.
std::expected<FlatGraph, std::string> ReadFlatGraph(const std::string& path);

}  // namespace quorinth::ocr_engine

#endif  // QUORINTH_OCR_ENGINE_FLAT_GRAPH_H
