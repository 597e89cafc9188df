// Reading the operation lists of models/export_dnnl.py: a file that is cut
// short, names a tensor before it exists or asks for an unknown operation is
// refused with a reason, never half read.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "flat_graph.h"

namespace quorinth::ocr_engine {
namespace {

// Writes `header`, then "data N" and N floats 0, 1, 2, ... (or `floats`
// fewer than promised when `shortBy` > 0).
std::string WriteGraph(const std::string& name, const std::string& header, std::size_t count, std::size_t shortBy = 0) {
  // Each case passes its own name, so every case gets its own temp file and no case reads
  // another's leftovers.
  const std::filesystem::path path = std::filesystem::temp_directory_path() / ("flat_graph_test_" + name);
  std::ofstream out(path, std::ios::binary);
  out << header << "data " << count << "\n";
  // Only count - shortBy floats are written while the data line still promises count; count 4 with
  // shortBy 1 writes 0, 1, 2 under "data 4".
  for (std::size_t i = 0; i + shortBy < count; ++i) {
    const float v = static_cast<float>(i);
    out.write(reinterpret_cast<const char*>(&v), sizeof v);
  }
  return path.string();
}

// Five tensors, two constants and two operations, whose constants fit a four-float data block. The
// cases below each break this list in one place.
constexpr const char* kGood =
    "quorinth-dnnl-graph 1\n"
    "input t0\n"
    "output t2\n"
    "const c0 0 4 2 1 1 1\n"
    "const c1 2 1 2\n"
    "op conv out=t1 in=t0 w=c0 b=c1 group=1 stride=1,1 pad=0,0,0,0 dil=1,1 post=e:hardswish:0.0:0.0 "
    "post=e:linear:0.5:-1.25\n"
    "op binary out=t2 in=t1,t0 alg=add\n";

TEST(FlatGraph, ReadsOperationsStepsAndConstants) {
  // Four floats are enough for both constants here; with three, the "const_past_data" case is
  // refused.
  auto graph = ReadFlatGraph(WriteGraph("good", kGood, 4));
  ASSERT_TRUE(graph.has_value()) << graph.error();
  // Tensors by first appearance: t0, c0, c1, t1, t2.
  EXPECT_EQ(graph->input, 0);
  // Numbering counts constants alongside computed tensors, so t2 lands at index 4 and tensorCount
  // is 5, not 3.
  EXPECT_EQ(graph->output, 4);
  EXPECT_EQ(graph->tensorCount, 5);
  ASSERT_EQ(graph->ops.size(), 2U);
  const FlatOp& conv = graph->ops[0];
  EXPECT_EQ(conv.kind, "conv");
  EXPECT_EQ(conv.out, 3);
  EXPECT_EQ(conv.in, std::vector<int>{0});
  EXPECT_EQ(conv.Tensor("w"), 1);
  EXPECT_EQ(conv.Ints("stride"), (std::vector<int64_t>{1, 1}));
  ASSERT_EQ(conv.post.size(), 2U);
  EXPECT_EQ(conv.post[1].alg, "linear");
  EXPECT_FLOAT_EQ(conv.post[1].alpha, 0.5F);
  EXPECT_FLOAT_EQ(conv.post[1].beta, -1.25F);
  EXPECT_EQ(graph->ops[1].Word("alg"), "add");
  const FlatConst& bias = graph->consts.at(2);
  EXPECT_EQ(bias.dims, std::vector<int64_t>{2});
  // The data block holds 0, 1, 2, 3, so reading 3.0 at offset + 1 shows the bias starts at float
  // 2.
  EXPECT_EQ(graph->data[bias.offset + 1], 3.0F);
}

TEST(FlatGraph, RefusesWhatItCannotRunWithAReason) {
  const std::string good = kGood;
  // Changes the first occurrence of `from` in the good list, so each case differs from it in
  // exactly one place.
  auto replaced = [&](const std::string& from, const std::string& to) {
    std::string text = good;
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  struct Case {
    const char* name;
    std::string header;
    std::size_t count;
    std::size_t shortBy;
    const char* reason;
  };
  const Case cases[] = {
      {"not_a_list", "an onnx file\n", 4, 0, "not an operation list"},
      {"cut_data", good, 4, 1, "data cut short"},
      {"const_past_data", good, 3, 0, "past the end"},
      {"unknown_op", replaced("op binary", "op gather"), 4, 0, "unknown operation"},
      {"unknown_step", replaced("e:hardswish", "e:gelu"), 4, 0, "unknown step"},
      {"read_before_defined", replaced("in=t1,t0", "in=t1,t9"), 4, 0, "read before it is defined"},
      {"weights_not_const", replaced("w=c0", "w=t0"), 4, 0, "not a constant"},
      {"defined_twice", replaced("out=t2", "out=t1"), 4, 0, "defined twice"},
      {"output_never_computed", replaced("output t2", "output t7"), 4, 0, "never computed"},
      {"bad_number", replaced("stride=1,1", "stride=1,x"), 4, 0, "bad number"},
      {"no_data_line", good, 4, 0, "no data line"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path;
    // This case writes the header alone without going through WriteGraph, so the file has no "data
    // N" line at all.
    if (std::strcmp(c.name, "no_data_line") == 0) {
      path = (std::filesystem::temp_directory_path() / "flat_graph_test_no_data").string();
      std::ofstream(path) << c.header;
    } else {
      path = WriteGraph(c.name, c.header, c.count, c.shortBy);
    }
    auto graph = ReadFlatGraph(path);
    ASSERT_FALSE(graph.has_value());
    // The expected reason only has to appear somewhere in the error, so fuller messages still
    // pass.
    EXPECT_NE(graph.error().find(c.reason), std::string::npos) << graph.error();
    std::filesystem::remove(path);
  }
  // A file that cannot be opened is refused as well.
  EXPECT_FALSE(ReadFlatGraph("/nonexistent/graph.dnnl").has_value());
}

}  // namespace
}  // namespace quorinth::ocr_engine
