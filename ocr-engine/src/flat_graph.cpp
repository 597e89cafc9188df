/*
 * Reads an operation-list file into a FlatGraph. The file is a magic first line, text lines
 * (`input`, `output`, `const`, `op`), then a `data N` line followed directly by N raw
 * little-endian floats. Reader turns each text line into graph entries and gives each tensor name
 * a dense number, 0 upwards, in the order the file defines it. It rejects any name read before it
 * is defined. ReadFlatGraph feeds it every line up to the data line, reads the floats, then calls
 * Finish. Finish needs the float count, and the output name may be given before the operation that
 * computes it.
 */
#include "flat_graph.h"

#include <bit>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string_view>

namespace quorinth::ocr_engine {

namespace {

// Must equal the whole first line: any other header, or a trailing space or carriage return,
// rejects the file.
constexpr std::string_view kMagic = "quorinth-dnnl-graph 1";

// Operation kinds Op accepts; any other kind fails the whole file.
const std::set<std::string, std::less<>> kKinds = {"conv",    "deconv",    "pool",   "resize",     "concat",
                                                   "binary",  "eltwise",   "matmul", "softmax",    "layernorm",
                                                   "reshape", "transpose", "slice",  "depth2space"};
// Function names allowed in an `e:` post step.
const std::set<std::string, std::less<>> kEltwiseAlgs = {"relu",   "hardswish", "logistic", "sqrt",
                                                         "square", "linear",    "clip",     "swish"};
// Operations allowed in a `b:` post step.
const std::set<std::string, std::less<>> kBinaryAlgs = {"add", "sub", "mul", "div"};
// Keys whose value names a tensor rather than giving numbers.
const std::set<std::string, std::less<>> kTensorKeys = {"w", "b", "bias", "scale", "shift"};
// Keys kept as text in FlatOp::words instead of being parsed as numbers.
const std::set<std::string, std::less<>> kWordKeys = {"alg"};

// Keeps empty parts: "a,,b" gives {"a", "", "b"} and "" gives {""}, so an empty name reaches
// Lookup or ParseNumber and is rejected there instead of being skipped.
std::vector<std::string> Split(std::string_view text, char separator) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = text.find(separator, start);
    parts.emplace_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) return parts;
    start = end + 1;
  }
}

// Succeeds only when strtod consumes the whole text: "2" and "-1e3" pass, "2x" and " 2" fail. The
// empty check is needed because on "" strtod consumes nothing, which would still reach the end.
bool ParseNumber(const std::string& text, double& value) {
  if (text.empty()) return false;
  char* end = nullptr;
  value = std::strtod(text.c_str(), &end);
  return end == text.c_str() + text.size();
}

// Writes straight into the referenced graph, so the graph must outlive the reader. names_ maps
// each tensor name to its number; its size is the next free number.
class Reader {
 public:
  explicit Reader(FlatGraph& graph) : graph_(graph) {}

  // Dispatches on the first word. An empty or unknown line fails, and its quoted text is cut to 40
  // characters.
  std::expected<void, std::string> Line(const std::string& line) {
    std::istringstream words(line);
    std::string head;
    words >> head;
    if (head == "input") {
      std::string name;
      words >> name;
      auto number = Define(name);
      if (!number) return std::unexpected(number.error());
      graph_.input = *number;
      return {};
    }
    if (head == "output") {
      std::string name;
      words >> name;
      // Only the name is kept here. It is resolved in Finish, because the operation that computes
      // it may come later.
      outputName_ = name;
      return {};
    }
    if (head == "const") return Const(words);
    if (head == "op") return Op(words);
    return std::unexpected("unknown line: " + line.substr(0, 40));
  }

  // With offset 10 and count 6, the constant needs floats 10 to 15, so a dataCount of 15 fails (16
  // > 15) and 16 passes. Every defined name is counted in tensorCount, including input and
  // constants.
  std::expected<void, std::string> Finish(std::size_t dataCount) {
    for (const auto& [tensor, c] : graph_.consts) {
      if (c.offset + c.count > dataCount) return std::unexpected("a constant lies past the end of the data");
    }
    const auto output = names_.find(outputName_);
    if (output == names_.end()) return std::unexpected("the output '" + outputName_ + "' is never computed");
    if (graph_.ops.empty()) return std::unexpected("no operations");
    graph_.output = output->second;
    graph_.tensorCount = static_cast<int>(names_.size());
    return {};
  }

 private:
  // Numbers follow definition order (first name 0, next 1, ...). An op without `out=` reaches here
  // with an empty name and fails.
  std::expected<int, std::string> Define(const std::string& name) {
    if (name.empty() || names_.contains(name)) return std::unexpected("tensor defined twice or unnamed: " + name);
    const int number = static_cast<int>(names_.size());
    names_[name] = number;
    return number;
  }

  // Because every read goes through here, an operation can only use tensors defined on earlier
  // lines.
  std::expected<int, std::string> Lookup(const std::string& name) const {
    const auto it = names_.find(name);
    if (it == names_.end()) return std::unexpected("tensor read before it is defined: " + name);
    return it->second;
  }

  // Line form: `const name offset rank d1 ... drank`, with offset counted in floats. Rank 0 gives
  // count 1, a scalar. Dims 3 4 give count 12. A zero dimension gives count 0. More than 8
  // dimensions, a negative dimension or a missing field fails.
  std::expected<void, std::string> Const(std::istringstream& words) {
    std::string name;
    FlatConst c;
    std::size_t rank = 0;
    words >> name >> c.offset >> rank;
    if (!words || rank > 8) return std::unexpected("bad constant line: " + name);
    c.count = 1;
    for (std::size_t i = 0; i < rank; ++i) {
      int64_t d = 0;
      words >> d;
      if (!words || d < 0) return std::unexpected("bad constant dimensions: " + name);
      c.dims.push_back(d);
      c.count *= static_cast<std::size_t>(d);
    }
    auto number = Define(name);
    if (!number) return std::unexpected(number.error());
    graph_.consts[*number] = std::move(c);
    return {};
  }

  // Accepts `e:alg:alpha:beta` (for example "e:clip:0:6" gives clip, alpha 0, beta 6) or
  // `b:alg:tensor`. The binary operand may be any defined tensor, not only a constant. Steps are
  // appended, so several `post=` attributes run in file order.
  std::expected<void, std::string> Step(const std::string& text, FlatOp& op) {
    const std::vector<std::string> parts = Split(text, ':');
    PostStep step;
    if (parts.size() == 4 && parts[0] == "e" && kEltwiseAlgs.contains(parts[1])) {
      double alpha = 0;
      double beta = 0;
      if (!ParseNumber(parts[2], alpha) || !ParseNumber(parts[3], beta)) {
        return std::unexpected("bad step: " + text);
      }
      step.alg = parts[1];
      step.alpha = static_cast<float>(alpha);
      step.beta = static_cast<float>(beta);
    } else if (parts.size() == 3 && parts[0] == "b" && kBinaryAlgs.contains(parts[1])) {
      auto tensor = Lookup(parts[2]);
      if (!tensor) return std::unexpected(tensor.error());
      step.binary = true;
      step.alg = parts[1];
      step.tensor = *tensor;
    } else {
      return std::unexpected("unknown step: " + text);
    }
    op.post.push_back(std::move(step));
    return {};
  }

  // Line form: `op kind key=value ...`, where every word after the kind must contain '='. Repeated
  // `in=` lists and repeated numeric keys append to what came before, since both push onto the
  // same vector. The output is defined only after all attributes are read, so an op can never name
  // its own output as an input.
  std::expected<void, std::string> Op(std::istringstream& words) {
    FlatOp op;
    words >> op.kind;
    if (!kKinds.contains(op.kind)) return std::unexpected("unknown operation: " + op.kind);
    std::string outName;
    std::string word;
    while (words >> word) {
      const std::size_t eq = word.find('=');
      if (eq == std::string::npos) return std::unexpected("bad attribute: " + word);
      const std::string key = word.substr(0, eq);
      const std::string value = word.substr(eq + 1);
      if (key == "out") {
        outName = value;
      } else if (key == "in") {
        for (const std::string& name : Split(value, ',')) {
          auto tensor = Lookup(name);
          if (!tensor) return std::unexpected(tensor.error());
          op.in.push_back(*tensor);
        }
      } else if (key == "post") {
        if (auto step = Step(value, op); !step) return step;
      } else if (kTensorKeys.contains(key)) {
        auto tensor = Lookup(value);
        if (!tensor) return std::unexpected(tensor.error());
        if (!graph_.IsConst(*tensor)) return std::unexpected(op.kind + ": " + key + " is not a constant");
        // The tensor's number is stored as a double, so it fits the numeric map; FlatOp::Tensor
        // converts it back.
        op.attrs[key] = {static_cast<double>(*tensor)};
      } else if (kWordKeys.contains(key)) {
        op.words[key] = value;
      } else {
        // Comma lists become number vectors: "stride=2,2" gives {2, 2}.
        std::vector<double>& numbers = op.attrs[key];
        for (const std::string& part : Split(value, ',')) {
          double number = 0;
          if (!ParseNumber(part, number)) return std::unexpected(op.kind + ": bad number in " + word);
          numbers.push_back(number);
        }
      }
    }
    if (op.in.empty()) return std::unexpected(op.kind + " has no input");
    auto number = Define(outName);
    if (!number) return std::unexpected(number.error());
    op.out = *number;
    graph_.ops.push_back(std::move(op));
    return {};
  }

  FlatGraph& graph_;
  std::map<std::string, int, std::less<>> names_;
  std::string outputName_;
};

}  // namespace

// Each value is truncated toward zero when converted to int64_t. The fallback is returned only
// when the key is absent.
std::vector<int64_t> FlatOp::Ints(const std::string& key, std::vector<int64_t> fallback) const {
  const auto it = attrs.find(key);
  if (it == attrs.end()) return fallback;
  std::vector<int64_t> values;
  values.reserve(it->second.size());
  for (const double v : it->second) values.push_back(static_cast<int64_t>(v));
  return values;
}

// Only the first value of a list is returned.
double FlatOp::Number(const std::string& key, double fallback) const {
  const auto it = attrs.find(key);
  return it == attrs.end() || it->second.empty() ? fallback : it->second.front();
}

int FlatOp::Tensor(const std::string& key) const {
  const auto it = attrs.find(key);
  return it == attrs.end() || it->second.empty() ? -1 : static_cast<int>(it->second.front());
}

std::string FlatOp::Word(const std::string& key) const {
  const auto it = words.find(key);
  return it == words.end() ? std::string() : it->second;
}

// Raw file bytes are copied straight into floats, hence the endianness check.
std::expected<FlatGraph, std::string> ReadFlatGraph(const std::string& path) {
  static_assert(std::endian::native == std::endian::little, "the constants are stored little-endian");
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected("cannot open " + path);
  auto fail = [&path](const std::string& why) { return std::unexpected(path + ": " + why); };

  std::string line;
  if (!std::getline(in, line) || line != kMagic) return fail("not an operation list");
  FlatGraph graph;
  Reader reader(graph);
  std::size_t dataCount = 0;
  bool sawData = false;
  // The loop stops at the data line, because everything after it is binary and must not be read as
  // lines.
  while (std::getline(in, line)) {
    if (line.starts_with("data ")) {
      std::istringstream count(line.substr(5));
      count >> dataCount;
      // An unparseable count leaves sawData false.
      sawData = static_cast<bool>(count);
      break;
    }
    if (auto ok = reader.Line(line); !ok) return fail(ok.error());
  }
  if (!sawData) return fail("no data line");
  graph.data.resize(dataCount);
  // The floats start at the byte right after the data line's newline. Anything past N floats is
  // not read.
  in.read(reinterpret_cast<char*>(graph.data.data()), static_cast<std::streamsize>(dataCount * sizeof(float)));
  if (static_cast<std::size_t>(in.gcount()) != dataCount * sizeof(float)) return fail("data cut short");
  if (auto ok = reader.Finish(dataCount); !ok) return fail(ok.error());
  return graph;
}

}  // namespace quorinth::ocr_engine
