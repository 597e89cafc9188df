// Runs an operation list (flat_graph.h) on oneDNN.
//
// A network is planned once per input shape: each operation becomes a oneDNN
// primitive whose memory is fixed at planning, so a run is only a list of
// executes. Feature maps of four dimensions are kept channels-last (NHWC):
// oneDNN's fastest convolution kernels (brgconv with AVX-512) take that
// layout, and pooling, resampling, concatenation and the elementwise steps
// take it too, so the convolution stack runs without reorders. What reshapes,
// transposes or multiplies matrices gets a plain row-major copy first.
//
// oneDNN's CPU engine threads through OpenMP only (it cannot share OpenCV's
// pool); the thread count is set on the calling thread before each run.
#include <omp.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <numeric>
#include <optional>
#include <set>
#include <unordered_map>

#include <oneapi/dnnl/dnnl.hpp>

#include "flat_graph.h"
#include "net_runner.h"

namespace quorinth::ocr_engine {

namespace {

static_assert(DNNL_VERSION_MAJOR == 2, "written against the oneDNN 2.x API (3.x replaced the operation descriptors)");

using dnnl::memory;
using Dims = memory::dims;
// Every tensor, weight and buffer in a plan is 32-bit float.
constexpr memory::data_type kF32 = memory::data_type::f32;
// Plans kept per network: the detector sees a few frame sizes, the
// recogniser one shape per width bucket and batch size. Their buffers are
// shared (see BufferPool), so a plan itself is only its primitives.
constexpr std::size_t kMaxPlans = 24;
constexpr dnnl::prop_kind kInference = dnnl::prop_kind::forward_inference;

// Failures reach the engine as OpenCV's, which is what its other network
// path throws and what the C interface catches.
[[noreturn]] void Fail(const std::string& what) {
  throw cv::Exception(cv::Error::StsError, what, "DnnlRunner", __FILE__, __LINE__);
}

// Formats dims for error messages, e.g. {1,3,32,100} as "[1,3,32,100]".
std::string DimsText(const Dims& dims) {
  std::string text = "[";
  for (std::size_t i = 0; i < dims.size(); ++i) text += (i ? "," : "") + std::to_string(dims[i]);
  return text + "]";
}

// Row-major strides built from the last axis back: dims {2,3,4} give strides {12,4,1}.
memory::desc Plain(const Dims& dims) {
  Dims strides(dims.size(), 1);
  for (std::size_t i = dims.size(); i-- > 1;) strides[i - 1] = strides[i] * dims[i];
  return {dims, kF32, strides};
}

// Four dims only; the tag lays channels innermost.
memory::desc Nhwc(const Dims& dims) {
  return {dims, kF32, memory::format_tag::nhwc};
}

// True only when md is exactly the row-major desc of dims, so a channels-last desc of the same
// dims is not plain.
bool IsPlain(const memory::desc& md, const Dims& dims) {
  return md == Plain(dims);
}

// The empty dims give 1, and any zero extent gives 0.
int64_t Product(const Dims& dims) {
  return std::accumulate(dims.begin(), dims.end(), int64_t{1}, std::multiplies<>());
}

// A name the table lacks fails while the plan is built, not during a run.
dnnl::algorithm EltwiseAlg(const std::string& name) {
  static const std::map<std::string, dnnl::algorithm, std::less<>> algs = {
      {"relu", dnnl::algorithm::eltwise_relu},         {"hardswish", dnnl::algorithm::eltwise_hardswish},
      {"logistic", dnnl::algorithm::eltwise_logistic}, {"sqrt", dnnl::algorithm::eltwise_sqrt},
      {"square", dnnl::algorithm::eltwise_square},     {"linear", dnnl::algorithm::eltwise_linear},
      {"clip", dnnl::algorithm::eltwise_clip},         {"swish", dnnl::algorithm::eltwise_swish}};
  const auto it = algs.find(name);
  if (it == algs.end()) Fail("unknown elementwise step " + name);
  return it->second;
}

dnnl::algorithm BinaryAlg(const std::string& name) {
  static const std::map<std::string, dnnl::algorithm, std::less<>> algs = {{"add", dnnl::algorithm::binary_add},
                                                                           {"sub", dnnl::algorithm::binary_sub},
                                                                           {"mul", dnnl::algorithm::binary_mul},
                                                                           {"div", dnnl::algorithm::binary_div}};
  const auto it = algs.find(name);
  if (it == algs.end()) Fail("unknown binary step " + name);
  return it->second;
}

// Tensor buffers of a network's plans. A buffer whose tensor is dead goes back
// and is handed out again for a later tensor that fits, so a plan needs about
// as much as its widest moment rather than every tensor at once. Plans share
// the buffers too: only one runs at a time, and nothing in a buffer outlives
// the run that wrote it (the input is copied in, the output copied out), so
// each new plan starts with every buffer free.
//
// A plan that needs a bigger buffer than any free one grows the largest free
// one instead of adding another: the recogniser meets widths in no order, and
// keeping every smaller buffer beside the new ones made the pool the sum of
// all the shapes seen (tens of MB per new width) rather than the largest. A
// grown buffer moves, so plans name buffers by slot and are bound again to
// the slots' addresses before they run (see Plan::Bind).
class BufferPool {
 public:
  // Every buffer free again, for the next plan to build on.
  void BeginPlan() {
    // Every existing slot is put back on the free list in index order.
    free_.clear();
    for (std::size_t slot = 0; slot < slots_.size(); ++slot) free_.push_back(slot);
  }

  // A slot of at least `bytes`: the smallest free one that fits, else the
  // largest free one grown, else a new one.
  std::size_t Take(std::size_t bytes) {
    // Sizes round up to whole 64-byte units, which aligned_alloc needs as a multiple of its
    // alignment: 100 bytes become 128, and 0 becomes 64.
    const std::size_t rounded = (std::max<std::size_t>(bytes, 1) + 63) / 64 * 64;
    auto best = free_.end();
    auto largest = free_.end();
    for (auto it = free_.begin(); it != free_.end(); ++it) {
      const std::size_t size = slots_[*it].size;
      // best is the smallest free slot that fits; largest is kept in case none fits.
      if (size >= rounded && (best == free_.end() || size < slots_[*best].size)) best = it;
      if (largest == free_.end() || size > slots_[*largest].size) largest = it;
    }
    // A slot is grown only when nothing free fits and some slot is free; with no free slot at all
    // a new one is added below.
    if (best == free_.end() && largest != free_.end()) {
      Slot& slot = slots_[*largest];
      // The map is keyed by the buffer's address, so the old entry must go before that address is
      // released.
      bySlotData_.erase(slot.data.get());
      // Freed first, so the old and the new block are never held at once;
      // the plans over it are bound again whether or not the new one comes.
      slot.data.reset();
      slot.size = 0;
      // Bumping the generation makes every plan's boundAt stale, so each one re-points all its
      // pooled memories at its next Bind.
      ++generation_;
      slot.data = Allocate(rounded);
      slot.size = rounded;
      bySlotData_[slot.data.get()] = *largest;
      best = largest;
    }
    // The chosen slot leaves the free list until Give returns it.
    if (best != free_.end()) {
      const std::size_t slot = *best;
      free_.erase(best);
      return slot;
    }
    // A new slot goes to the end and is handed out at once, so it is not added to the free list.
    slots_.push_back({Allocate(rounded), rounded});
    bySlotData_[slots_.back().data.get()] = slots_.size() - 1;
    return slots_.size() - 1;
  }

  // Addresses that start no slot, such as constant data or views into the middle of a buffer, are
  // ignored.
  void Give(void* data) {
    if (const auto it = bySlotData_.find(data); it != bySlotData_.end()) free_.push_back(it->second);
  }

  // The slot whose buffer starts at `data`, if one does.
  std::optional<std::size_t> SlotAt(void* data) const {
    const auto it = bySlotData_.find(data);
    if (it == bySlotData_.end()) return std::nullopt;
    return it->second;
  }

  // A slot's address changes when Take grows it, so callers read it right after Take.
  void* Data(std::size_t slot) const { return slots_[slot].data.get(); }

  // Changes whenever a buffer moves.
  uint64_t generation() const { return generation_; }

 private:
  // Deleter matching aligned_alloc.
  struct Free {
    void operator()(void* p) const { std::free(p); }
  };
  using Buffer = std::unique_ptr<void, Free>;
  struct Slot {
    Buffer data;
    std::size_t size = 0;
  };

  // Zeroed, so its pages are mapped now, while the plan is made, and not
  // in the first run that writes them.
  static Buffer Allocate(std::size_t bytes) {
    void* data = std::aligned_alloc(64, bytes);
    if (data == nullptr) throw std::bad_alloc();
    std::memset(data, 0, bytes);
    return Buffer(data);
  }

  // Indexed by slot number; slots are never removed, so slot numbers stay valid for the runner's
  // lifetime.
  std::vector<Slot> slots_;
  // Current start address of each slot's buffer, used by Give and SlotAt.
  std::unordered_map<void*, std::size_t> bySlotData_;
  // Slots not taken by a live tensor of the plan being built.
  std::vector<std::size_t> free_;
  uint64_t generation_ = 0;
};

// One primitive and its argument memories; a plan executes its steps in the order they were added.
struct Step {
  dnnl::primitive primitive;
  std::unordered_map<int, memory> args;
};

struct Plan {
  memory input;   // plain; the caller's blob is copied in for each run
  memory output;  // plain
  Dims outputDims;
  std::vector<Step> steps;
  // The runner's clock at the plan's latest lookup; the plan with the lowest value is evicted
  // first.
  uint64_t lastUse = 0;
  // Every memory of the plan over a pool buffer, with its slot.
  std::vector<std::pair<memory, std::size_t>> pooled;
  // The pool generation the memories were last bound at; none yet.
  std::optional<uint64_t> boundAt;

  // Points the plan's memories at their slots' buffers, where they moved.
  void Bind(const BufferPool& pool) {
    // An empty boundAt never equals a generation, so the first Bind always runs.
    if (boundAt == pool.generation()) return;
    // Constants and cached weights are not in pooled, so their handles are left as they are.
    for (auto& [mem, slot] : pooled) mem.set_data_handle(pool.Data(slot));
    boundAt = pool.generation();
  }
};

class DnnlRunner;

// Builds one plan: walks the operations in order, fixing each tensor's
// dimensions, layout and buffer.
class Planner {
 public:
  Planner(DnnlRunner& runner, Plan& plan);
  void Build(const Dims& inputDims);

 private:
  // The memory's desc holds the layout; dims are the logical shape in graph order.
  struct Value {
    memory mem;
    Dims dims;
  };

  const FlatGraph& graph() const;
  dnnl::engine& engine() const;
  BufferPool& pool() const;

  // Registered in pooled, so Bind can re-point this memory when its slot's buffer moves.
  memory NewMemory(const memory::desc& md) {
    const std::size_t slot = pool().Take(md.get_size());
    memory mem(md, engine(), pool().Data(slot));
    plan_.pooled.emplace_back(mem, slot);
    return mem;
  }
  // Another view of the data `base` holds (a constant's or a pool buffer's).
  memory Over(const memory::desc& md, const memory& base) {
    // The view shares base's handle; it is registered only when base starts a pool buffer, so
    // views over constants stay fixed.
    memory mem(md, engine(), base.get_data_handle());
    if (const std::optional<std::size_t> slot = pool().SlotAt(base.get_data_handle())) {
      plan_.pooled.emplace_back(mem, *slot);
    }
    return mem;
  }
  // Returned to the pool by Release at the end of the current operation.
  memory Temp(const memory::desc& md) {
    memory mem = NewMemory(md);
    temps_.push_back(mem.get_data_handle());
    return mem;
  }
  void Add(dnnl::primitive primitive, std::unordered_map<int, memory> args) {
    plan_.steps.push_back({std::move(primitive), std::move(args)});
  }
  void Reorder(const memory& from, const memory& to) {
    Add(dnnl::reorder(from, to), {{DNNL_ARG_FROM, from}, {DNNL_ARG_TO, to}});
  }

  // Constants are wrapped on first use and cached in values_ for this plan only.
  const Value& Get(int tensor);
  // The tensor as channels-last (4-D) or plain, reordered into a temporary
  // buffer when it is not.
  memory AsNhwc(int tensor);
  memory AsPlain(int tensor);
  void Store(int tensor, memory mem, Dims dims) {
    values_[static_cast<std::size_t>(tensor)] = Value{std::move(mem), std::move(dims)};
  }
  // Gives back the buffers of tensors whose last reader is this operation, and all temporaries.
  void Release(std::size_t opIndex, const FlatOp& op);

  // Post-operations: as many as the primitive accepts are fused through its
  // attributes (tried with all, then up to the first binary step, then none);
  // the rest run in place on its output afterwards.
  std::vector<std::size_t> FusionCandidates(const std::vector<PostStep>& post) const;
  dnnl::primitive_attr Attr(const std::vector<PostStep>& post, std::size_t count, const Dims& dims,
                            std::unordered_map<int, memory>& args);
  void ApplyInPlace(const memory& dst, const Dims& dims, const std::vector<PostStep>& post, std::size_t from);
  template <typename MakePd>
  auto Fused(const std::vector<PostStep>& post, const Dims& dims, std::unordered_map<int, memory>& args,
             std::size_t& fusedCount, MakePd make) -> decltype(make(dnnl::primitive_attr()));

  void Conv(std::size_t index, const FlatOp& op, bool transposed);
  void Pool(const FlatOp& op);
  void Resize(const FlatOp& op);
  void Concat(const FlatOp& op);
  void Binary(const FlatOp& op);
  void Eltwise(const FlatOp& op);
  void MatMul(const FlatOp& op);
  void Softmax(const FlatOp& op);
  void LayerNorm(const FlatOp& op);
  void Reshape(const FlatOp& op);
  void Transpose(const FlatOp& op);
  void Slice(const FlatOp& op);
  void DepthToSpace(const FlatOp& op);

  // Per tensor id, the tensor's current memory and dims, or empty when not yet computed or already
  // released.
  DnnlRunner& runner_;
  Plan& plan_;
  std::vector<std::optional<Value>> values_;
  // Temporary buffers of the operation being planned.
  std::vector<void*> temps_;
};

class DnnlRunner final : public NetRunner {
 public:
  DnnlRunner(FlatGraph graph, int threads) : graph_(std::move(graph)), threads_(threads) {
    // For each tensor, the index of the last operation reading it, or -1 if none does; binary
    // post-steps count as reads.
    lastRead_.assign(static_cast<std::size_t>(graph_.tensorCount), -1);
    for (std::size_t i = 0; i < graph_.ops.size(); ++i) {
      const FlatOp& op = graph_.ops[i];
      for (const int t : op.in) lastRead_[static_cast<std::size_t>(t)] = static_cast<int>(i);
      for (const PostStep& s : op.post) {
        if (s.binary) lastRead_[static_cast<std::size_t>(s.tensor)] = static_cast<int>(i);
      }
    }
  }

  cv::Mat Forward(const cv::Mat& blob) override {
    // The blob is copied with a single memcpy into the plan's plain input, so it must be float and
    // contiguous.
    if (blob.depth() != CV_32F || !blob.isContinuous() || blob.dims < 2)
      Fail("the input must be a continuous float blob");
    // The plan is keyed by every extent of the blob, so each new shape builds a new plan.
    const Dims dims(blob.size.p, blob.size.p + blob.dims);
    try {
      Plan& plan = PlanFor(dims);
      // Building another plan since this one last ran may have moved pool buffers; Bind re-points
      // this plan's memories first.
      plan.Bind(pool_);
      // OpenMP's thread count is set per calling thread, so it is set again on every run.
      if (threads_ > 0) omp_set_num_threads(threads_);
      // The input memory was sized from these same dims, so its byte count equals the blob's.
      std::memcpy(plan.input.get_data_handle(), blob.ptr<float>(), blob.total() * sizeof(float));
      for (Step& step : plan.steps) step.primitive.execute(stream_, step.args);
      // The stream must finish before the output is read.
      stream_.wait();
      std::vector<int> sizes(plan.outputDims.begin(), plan.outputDims.end());
      // cv::Mat needs at least two dims: an output [n] becomes [1, n] and a scalar [] becomes [1,
      // 1].
      if (sizes.size() < 2) sizes.insert(sizes.begin(), 2 - sizes.size(), 1);
      cv::Mat out(static_cast<int>(sizes.size()), sizes.data(), CV_32F);
      std::memcpy(out.data, plan.output.get_data_handle(), out.total() * sizeof(float));
      return out;
    } catch (const dnnl::error& e) {
      Fail(std::string("oneDNN failed on input ") + DimsText(dims) + ": " + e.what());
    }
  }

  // Builds, or refreshes the use of, the plan for a shape without running it.
  void Prepare(const std::vector<int>& shape) override {
    const Dims dims(shape.begin(), shape.end());
    try {
      PlanFor(dims);
    } catch (const dnnl::error& e) {
      Fail(std::string("oneDNN failed on input ") + DimsText(dims) + ": " + e.what());
    }
  }

  std::string_view Name() const override { return "onednn"; }

  const FlatGraph& graph() const { return graph_; }
  dnnl::engine& engine() { return engine_; }
  dnnl::stream& stream() { return stream_; }
  BufferPool& pool() { return pool_; }
  // -1 means no operation reads the tensor.
  int LastRead(int tensor) const { return lastRead_[static_cast<std::size_t>(tensor)]; }

  // A constant as plain memory over the file's data (never written).
  memory ConstMemory(int tensor) {
    const FlatConst& c = graph_.consts.at(tensor);
    // The graph's data is viewed in place, without a copy.
    return {Plain(c.dims), engine_, const_cast<float*>(graph_.data.data() + c.offset)};
  }

  // The weights of operation `op` in the layout `wanted`, reordered from the
  // plain constant once and kept: plans of other shapes mostly want the same.
  memory Weights(std::size_t op, int tensor, const Dims& logical, const memory::desc& wanted) {
    // Cached per operation index, with one entry per weight layout a primitive has asked for.
    std::vector<memory>& known = weights_[op];
    for (const memory& m : known) {
      // A layout already made for another plan is reused.
      if (m.get_desc() == wanted) return m;
    }
    const FlatConst& c = graph_.consts.at(tensor);
    memory plain(Plain(logical), engine_, const_cast<float*>(graph_.data.data() + c.offset));
    // This memory is allocated by oneDNN, not by the pool, so it is unaffected when the pool grows
    // or a plan is evicted.
    memory reordered(wanted, engine_);
    // Runs immediately, at planning time, and waits, so the weights are ready before any plan uses
    // them.
    dnnl::reorder(plain, reordered).execute(stream_, plain, reordered);
    stream_.wait();
    known.push_back(reordered);
    return reordered;
  }

 private:
  Plan& PlanFor(const Dims& dims) {
    auto it = plans_.find(dims);
    if (it == plans_.end()) {
      // When the cache is full, the plan used least recently is dropped before building; the
      // pool's buffers stay with the pool.
      if (plans_.size() >= kMaxPlans) {
        plans_.erase(std::min_element(plans_.begin(), plans_.end(), [](const auto& a, const auto& b) {
          return a.second->lastUse < b.second->lastUse;
        }));
      }
      auto plan = std::make_unique<Plan>();
      // Every buffer is free when a build starts, because nothing in a buffer outlives the run
      // that wrote it.
      pool_.BeginPlan();
      Planner(*this, *plan).Build(dims);
      it = plans_.emplace(dims, std::move(plan)).first;
    }
    // The clock rises on every lookup, so lastUse orders plans by their latest use.
    it->second->lastUse = ++clock_;
    return *it->second;
  }

  FlatGraph graph_;
  int threads_;
  std::vector<int> lastRead_;
  dnnl::engine engine_{dnnl::engine::kind::cpu, 0};
  dnnl::stream stream_{engine_};
  BufferPool pool_;  // before the plans, whose memories point into it
  std::map<Dims, std::unique_ptr<Plan>> plans_;
  // Outlives the plans, so evicting a plan does not lose its reordered weights.
  std::map<std::size_t, std::vector<memory>> weights_;
  uint64_t clock_ = 0;
};

Planner::Planner(DnnlRunner& runner, Plan& plan) : runner_(runner), plan_(plan) {
  // One entry per tensor id, all empty until computed.
  values_.resize(static_cast<std::size_t>(runner.graph().tensorCount));
}

const FlatGraph& Planner::graph() const {
  return runner_.graph();
}

dnnl::engine& Planner::engine() const {
  return runner_.engine();
}

BufferPool& Planner::pool() const {
  return runner_.pool();
}

const Planner::Value& Planner::Get(int tensor) {
  std::optional<Value>& value = values_[static_cast<std::size_t>(tensor)];
  if (!value) {
    // A non-constant tensor is missing either because no earlier operation produced it or because
    // Release already gave it back.
    if (!graph().IsConst(tensor)) Fail("tensor " + std::to_string(tensor) + " read before it is computed");
    value = Value{runner_.ConstMemory(tensor), graph().consts.at(tensor).dims};
  }
  return *value;
}

memory Planner::AsNhwc(int tensor) {
  const Value& v = Get(tensor);
  if (v.dims.size() != 4) Fail("a 4-D tensor was expected, got " + DimsText(v.dims));
  const memory::desc want = Nhwc(v.dims);
  // Already channels-last: the tensor's own memory is used with no copy.
  if (v.mem.get_desc() == want) return v.mem;
  memory converted = Temp(want);
  Reorder(v.mem, converted);
  return converted;
}

memory Planner::AsPlain(int tensor) {
  const Value& v = Get(tensor);
  // Already plain: no copy.
  if (IsPlain(v.mem.get_desc(), v.dims)) return v.mem;
  memory converted = Temp(Plain(v.dims));
  Reorder(v.mem, converted);
  return converted;
}

void Planner::Release(std::size_t opIndex, const FlatOp& op) {
  // A set, so a tensor that one operation reads twice is released only once.
  std::set<int> read(op.in.begin(), op.in.end());
  for (const PostStep& s : op.post) {
    if (s.binary) read.insert(s.tensor);
  }
  for (const int t : read) {
    // The graph's input and output keep their buffers for the whole plan, and constants never had
    // one.
    if (t == graph().input || t == graph().output || graph().IsConst(t)) continue;
    // A tensor is released only at its last reader.
    if (runner_.LastRead(t) != static_cast<int>(opIndex)) continue;
    std::optional<Value>& value = values_[static_cast<std::size_t>(t)];
    if (value) pool().Give(value->mem.get_data_handle());
    value.reset();
  }
  // Temporaries were read only by this operation's primitives, so their buffers can go back now.
  for (void* buffer : temps_) pool().Give(buffer);
  temps_.clear();
}

std::vector<std::size_t> Planner::FusionCandidates(const std::vector<PostStep>& post) const {
  // Counts of post-steps to try fusing, from most to fewest: [relu, add, relu] gives {3, 1, 0},
  // [relu] gives {1, 0}, and no steps give {0}.
  std::vector<std::size_t> counts = {post.size()};
  const auto firstBinary = std::find_if(post.begin(), post.end(), [](const PostStep& s) { return s.binary; });
  counts.push_back(static_cast<std::size_t>(firstBinary - post.begin()));
  counts.push_back(0);
  // The counts never increase, so removing adjacent duplicates removes all of them.
  counts.erase(std::unique(counts.begin(), counts.end()), counts.end());
  return counts;
}

dnnl::primitive_attr Planner::Attr(const std::vector<PostStep>& post, std::size_t count, const Dims& dims,
                                   std::unordered_map<int, memory>& args) {
  dnnl::post_ops ops;
  for (std::size_t i = 0; i < count; ++i) {
    const PostStep& s = post[i];
    if (s.binary) {
      // The binary operand is taken channels-last for 4-D outputs and plain otherwise.
      const memory other = dims.size() == 4 ? AsNhwc(s.tensor) : AsPlain(s.tensor);
      ops.append_binary(BinaryAlg(s.alg), other.get_desc());
      // oneDNN names a binary post-op's operand by the post-op's position combined with SRC_1.
      args[DNNL_ARG_ATTR_MULTIPLE_POST_OP(static_cast<int>(i)) | DNNL_ARG_SRC_1] = other;
    } else {
      // The eltwise post-op's first argument is its scale, here 1.
      ops.append_eltwise(1.0F, EltwiseAlg(s.alg), s.alpha, s.beta);
    }
  }
  dnnl::primitive_attr attr;
  attr.set_post_ops(ops);
  return attr;
}

template <typename MakePd>
auto Planner::Fused(const std::vector<PostStep>& post, const Dims& dims, std::unordered_map<int, memory>& args,
                    std::size_t& fusedCount, MakePd make) -> decltype(make(dnnl::primitive_attr())) {
  const std::vector<std::size_t> candidates = FusionCandidates(post);
  // The descriptor is tried with each candidate count in turn, starting with the most fused.
  for (std::size_t k = 0; k < candidates.size(); ++k) {
    std::unordered_map<int, memory> postArgs;
    try {
      auto pd = make(Attr(post, candidates[k], dims, postArgs));
      // Only a successful descriptor records its count and operand arguments; a failed attempt's
      // arguments are dropped.
      fusedCount = candidates[k];
      args.insert(postArgs.begin(), postArgs.end());
      return pd;
    } catch (const dnnl::error&) {
      // The last candidate is always 0, so an error is rethrown only when the descriptor fails
      // even without post-ops.
      if (k + 1 == candidates.size()) throw;
    }
  }
  Fail("unreachable");
}

// Each remaining step runs as its own primitive, reading and writing dst in place.
void Planner::ApplyInPlace(const memory& dst, const Dims& dims, const std::vector<PostStep>& post, std::size_t from) {
  for (std::size_t i = from; i < post.size(); ++i) {
    const PostStep& s = post[i];
    if (s.binary) {
      // The operand is channels-last only when dst itself is, so both sides share a layout.
      const memory other = dims.size() == 4 && dst.get_desc() == Nhwc(dims) ? AsNhwc(s.tensor) : AsPlain(s.tensor);
      dnnl::binary::primitive_desc pd({BinaryAlg(s.alg), dst.get_desc(), other.get_desc(), dst.get_desc()}, engine());
      Add(dnnl::binary(pd), {{DNNL_ARG_SRC_0, dst}, {DNNL_ARG_SRC_1, other}, {DNNL_ARG_DST, dst}});
    } else {
      dnnl::eltwise_forward::primitive_desc pd({kInference, EltwiseAlg(s.alg), dst.get_desc(), s.alpha, s.beta},
                                               engine());
      Add(dnnl::eltwise_forward(pd), {{DNNL_ARG_SRC, dst}, {DNNL_ARG_DST, dst}});
    }
  }
}

void Planner::Conv(std::size_t index, const FlatOp& op, bool transposed) {
  const Dims x = Get(op.in[0]).dims;
  const int wTensor = op.Tensor("w");
  const int bTensor = op.Tensor("b");
  if (wTensor < 0 || bTensor < 0) Fail(op.kind + " without weights or bias");
  const Dims& w = graph().consts.at(wTensor).dims;
  if (x.size() != 4 || w.size() != 4) Fail(op.kind + ": 4-D input and weights expected, got " + DimsText(x));
  // Defaults are group 1, stride 1, no padding and dilation 1; pad holds both axes' begins, then
  // both axes' ends.
  const int64_t group = op.Ints("group", {1})[0];
  const std::vector<int64_t> stride = op.Ints("stride", {1, 1});
  const std::vector<int64_t> pad = op.Ints("pad", {0, 0, 0, 0});
  const std::vector<int64_t> dil = op.Ints("dil", {1, 1});
  if (stride.size() != 2 || pad.size() != 4 || dil.size() != 2 || group < 1) Fail(op.kind + ": bad attributes");
  // Weights are read as [w0 = output channels, w1, kh, kw]: a convolution expects w1 × group input
  // channels, a deconvolution exactly w1 with group 1.
  const int64_t outChannels = w[0];
  const int64_t inChannels = transposed ? w[1] : w[1] * group;
  if (x[1] != inChannels || (transposed && group != 1) || outChannels % group != 0) {
    Fail(op.kind + ": input " + DimsText(x) + " does not fit weights " + DimsText(w));
  }
  Dims out = {x[0], outChannels, 0, 0};
  for (int i = 0; i < 2; ++i) {
    // The dilated kernel's span: a kernel of 3 with dilation 2 covers 5 pixels.
    const int64_t extent = dil[i] * (w[2 + i] - 1) + 1;
    const int64_t size = x[2 + i];
    // E.g. a convolution over 32 with pads 1 + 1, span 3 and stride 2 gives (32 + 2 − 3) / 2 + 1 =
    // 16; a deconvolution over 16 with stride 2, pads 1 + 1 and span 4 gives 15 × 2 − 2 + 4 = 32.
    out[2 + i] = transposed ? (size - 1) * stride[i] - pad[i] - pad[2 + i] + extent
                            : (size + pad[i] + pad[2 + i] - extent) / stride[i] + 1;
    if (out[2 + i] < 1) Fail(op.kind + ": input " + DimsText(x) + " too small");
  }
  // Grouped weights get a leading group axis: 32 depthwise channels with group 32 turn [32,1,3,3]
  // into [32,1,1,3,3].
  const Dims logical = group == 1 ? Dims{w[0], w[1], w[2], w[3]} : Dims{group, w[0] / group, w[1], w[2], w[3]};
  // The "any" tag lets the primitive choose the weight layout; the chosen one is read back from
  // the descriptor and produced by Weights.
  const memory::desc weightsAny(logical, kF32, memory::format_tag::any);
  const memory::desc biasMd = Plain({outChannels});
  const memory src = AsNhwc(op.in[0]);
  const memory::desc dstMd = Nhwc(out);
  const Dims strides = {stride[0], stride[1]};
  // oneDNN counts dilation as the gap between taps, so a dilation of 1 becomes 0.
  const Dims dilates = {dil[0] - 1, dil[1] - 1};
  const Dims padL = {pad[0], pad[1]};
  const Dims padR = {pad[2], pad[3]};

  std::unordered_map<int, memory> args;
  std::size_t fused = 0;
  dnnl::primitive primitive;
  memory::desc weightsMd;
  if (transposed) {
    auto pd = Fused(op.post, out, args, fused, [&](const dnnl::primitive_attr& attr) {
      return dnnl::deconvolution_forward::primitive_desc(
          {kInference, dnnl::algorithm::deconvolution_direct, src.get_desc(), weightsAny, biasMd, dstMd, strides,
           dilates, padL, padR},
          attr, engine());
    });
    weightsMd = pd.weights_desc();
    primitive = dnnl::deconvolution_forward(pd);
  } else {
    auto pd = Fused(op.post, out, args, fused, [&](const dnnl::primitive_attr& attr) {
      return dnnl::convolution_forward::primitive_desc({kInference, dnnl::algorithm::convolution_direct, src.get_desc(),
                                                        weightsAny, biasMd, dstMd, strides, dilates, padL, padR},
                                                       attr, engine());
    });
    weightsMd = pd.weights_desc();
    primitive = dnnl::convolution_forward(pd);
  }
  const memory dst = NewMemory(dstMd);
  args[DNNL_ARG_SRC] = src;
  // Weights are reordered once per operation and layout and shared by every plan that wants that
  // layout.
  args[DNNL_ARG_WEIGHTS] = runner_.Weights(index, wTensor, logical, weightsMd);
  // The bias is used plain, directly over the constant.
  args[DNNL_ARG_BIAS] = runner_.ConstMemory(bTensor);
  args[DNNL_ARG_DST] = dst;
  Add(primitive, std::move(args));
  // Only the steps past the fused prefix run separately.
  ApplyInPlace(dst, out, op.post, fused);
  Store(op.out, dst, out);
}

void Planner::Pool(const FlatOp& op) {
  const Dims x = Get(op.in[0]).dims;
  if (x.size() != 4) Fail("pool: 4-D input expected, got " + DimsText(x));
  const std::string alg = op.Word("alg");
  const bool global = alg == "gavg";
  // Global average pooling covers the whole spatial extent, giving a 1 × 1 output.
  const std::vector<int64_t> kernel = global ? std::vector<int64_t>{x[2], x[3]} : op.Ints("kernel");
  const std::vector<int64_t> stride = global ? std::vector<int64_t>{1, 1} : op.Ints("stride", {1, 1});
  const std::vector<int64_t> pad = global ? std::vector<int64_t>{0, 0, 0, 0} : op.Ints("pad", {0, 0, 0, 0});
  if (kernel.size() != 2 || stride.size() != 2 || pad.size() != 4) Fail("pool: bad attributes");
  Dims out = {x[0], x[1], 0, 0};
  for (int i = 0; i < 2; ++i) {
    // Division floors: a 2 × 2 kernel with stride 2 over 7 gives (7 − 2) / 2 + 1 = 3.
    out[2 + i] = (x[2 + i] + pad[i] + pad[2 + i] - kernel[i]) / stride[i] + 1;
    if (out[2 + i] < 1) Fail("pool: input " + DimsText(x) + " too small");
  }
  dnnl::algorithm algorithm = dnnl::algorithm::pooling_max;
  // Every alg other than "max" averages, "gavg" included; padding is excluded unless "exclude" is
  // 0.
  if (alg != "max") {
    algorithm = op.Number("exclude", 1) != 0 ? dnnl::algorithm::pooling_avg_exclude_padding
                                             : dnnl::algorithm::pooling_avg_include_padding;
  }
  const memory src = AsNhwc(op.in[0]);
  const memory dst = NewMemory(Nhwc(out));
  dnnl::pooling_forward::primitive_desc pd({kInference,
                                            algorithm,
                                            src.get_desc(),
                                            dst.get_desc(),
                                            {stride[0], stride[1]},
                                            {kernel[0], kernel[1]},
                                            {pad[0], pad[1]},
                                            {pad[2], pad[3]}},
                                           engine());
  Add(dnnl::pooling_forward(pd), {{DNNL_ARG_SRC, src}, {DNNL_ARG_DST, dst}});
  ApplyInPlace(dst, out, op.post, 0);
  Store(op.out, dst, out);
}

void Planner::Resize(const FlatOp& op) {
  const Dims x = Get(op.in[0]).dims;
  const std::vector<int64_t> factor = op.Ints("factor");
  if (x.size() != 4 || factor.size() != 2) Fail("resize: 4-D input and two factors expected");
  // Nearest-neighbour upsampling by whole factors: H 20 with factor 2 becomes 40.
  const Dims out = {x[0], x[1], x[2] * factor[0], x[3] * factor[1]};
  const memory src = AsNhwc(op.in[0]);
  const memory dst = NewMemory(Nhwc(out));
  dnnl::resampling_forward::primitive_desc pd(
      {kInference, dnnl::algorithm::resampling_nearest, src.get_desc(), dst.get_desc()}, engine());
  Add(dnnl::resampling_forward(pd), {{DNNL_ARG_SRC, src}, {DNNL_ARG_DST, dst}});
  ApplyInPlace(dst, out, op.post, 0);
  Store(op.out, dst, out);
}

void Planner::Concat(const FlatOp& op) {
  // The first input's dims serve as the shape template; the axis entry is zeroed and then summed
  // over all inputs.
  Dims out = Get(op.in[0]).dims;
  const auto rank = static_cast<int64_t>(out.size());
  int64_t axis = op.Ints("axis", {1})[0];
  // A negative axis counts from the end: -1 on rank 4 is 3.
  if (axis < 0) axis += rank;
  if (axis < 0 || axis >= rank) Fail("concat: bad axis");
  out[static_cast<std::size_t>(axis)] = 0;
  std::vector<memory> srcs;
  for (const int t : op.in) {
    const Dims d = Get(t).dims;
    if (static_cast<int64_t>(d.size()) != rank) Fail("concat: inputs of different ranks");
    for (int64_t i = 0; i < rank; ++i) {
      if (i != axis && d[static_cast<std::size_t>(i)] != out[static_cast<std::size_t>(i)]) {
        Fail("concat: inputs of different shapes");
      }
    }
    out[static_cast<std::size_t>(axis)] += d[static_cast<std::size_t>(axis)];
    // Every source takes the same layout family as the destination: channels-last at rank 4, plain
    // otherwise.
    srcs.push_back(rank == 4 ? AsNhwc(t) : AsPlain(t));
  }
  const memory dst = NewMemory(rank == 4 ? Nhwc(out) : Plain(out));
  std::vector<memory::desc> mds;
  std::unordered_map<int, memory> args = {{DNNL_ARG_DST, dst}};
  for (std::size_t i = 0; i < srcs.size(); ++i) {
    mds.push_back(srcs[i].get_desc());
    args[DNNL_ARG_MULTIPLE_SRC + static_cast<int>(i)] = srcs[i];
  }
  dnnl::concat::primitive_desc pd(dst.get_desc(), static_cast<int>(axis), mds, engine());
  Add(dnnl::concat(pd), std::move(args));
  ApplyInPlace(dst, out, op.post, 0);
  Store(op.out, dst, out);
}

// Right-aligned broadcast of two shapes; empty when they do not broadcast.
Dims Broadcast(const Dims& a, const Dims& b) {
  // Shapes are aligned at the right, and the missing leading axes count as 1: [2,1,4] and [3,1]
  // give [2,3,4], while [2,3] and [4] give the empty result.
  const std::size_t rank = std::max(a.size(), b.size());
  Dims out(rank);
  for (std::size_t i = 0; i < rank; ++i) {
    const int64_t da = i < rank - a.size() ? 1 : a[i - (rank - a.size())];
    const int64_t db = i < rank - b.size() ? 1 : b[i - (rank - b.size())];
    if (da != db && da != 1 && db != 1) return {};
    out[i] = std::max(da, db);
  }
  return out;
}

Dims LeadingOnes(const Dims& dims, std::size_t rank) {
  // rank must be at least dims' rank: [5] at rank 3 becomes [1,1,5].
  Dims out(rank - dims.size(), 1);
  out.insert(out.end(), dims.begin(), dims.end());
  return out;
}

void Planner::Binary(const FlatOp& op) {
  if (op.in.size() != 2) Fail("binary: two inputs expected");
  const std::string alg = op.Word("alg");
  int a = op.in[0];
  int b = op.in[1];
  Dims out = Broadcast(Get(a).dims, Get(b).dims);
  if (out.empty()) Fail("binary: " + DimsText(Get(a).dims) + " and " + DimsText(Get(b).dims) + " do not broadcast");
  // oneDNN broadcasts only its second operand.
  if (Get(a).dims != out && (alg == "add" || alg == "mul")) std::swap(a, b);
  // sub and div whose first operand would need broadcasting are rejected.
  if (Get(a).dims != out) Fail("binary " + alg + ": the first operand would need broadcasting");
  const memory src0 = Get(a).mem;
  memory src1 = Get(b).mem;
  const Dims bDims = Get(b).dims;
  // oneDNN wants operands of equal rank, so a lower-rank second operand is viewed with leading 1s
  // over a plain copy of its data.
  if (bDims.size() < out.size()) {
    const memory plain = AsPlain(b);
    src1 = Over(plain.get_desc().reshape(LeadingOnes(bDims, out.size())), plain);
  }
  // The output takes the first operand's layout, channels-last or plain.
  const memory dst = NewMemory(src0.get_desc());
  std::unordered_map<int, memory> args = {{DNNL_ARG_SRC_0, src0}, {DNNL_ARG_SRC_1, src1}, {DNNL_ARG_DST, dst}};
  std::size_t fused = 0;
  auto pd = Fused(op.post, out, args, fused, [&](const dnnl::primitive_attr& attr) {
    return dnnl::binary::primitive_desc({BinaryAlg(alg), src0.get_desc(), src1.get_desc(), dst.get_desc()}, attr,
                                        engine());
  });
  Add(dnnl::binary(pd), std::move(args));
  ApplyInPlace(dst, out, op.post, fused);
  Store(op.out, dst, out);
}

void Planner::Eltwise(const FlatOp& op) {
  // The operation's own function is its first post-step; the rest run afterwards in place.
  if (op.post.empty() || op.post.front().binary) Fail("eltwise: must start with an elementwise step");
  const Value& x = Get(op.in[0]);
  const Dims out = x.dims;
  const memory src = x.mem;
  // The output keeps the input's layout.
  const memory dst = NewMemory(src.get_desc());
  const PostStep& first = op.post.front();
  dnnl::eltwise_forward::primitive_desc pd({kInference, EltwiseAlg(first.alg), src.get_desc(), first.alpha, first.beta},
                                           engine());
  Add(dnnl::eltwise_forward(pd), {{DNNL_ARG_SRC, src}, {DNNL_ARG_DST, dst}});
  ApplyInPlace(dst, out, op.post, 1);
  Store(op.out, dst, out);
}

void Planner::MatMul(const FlatOp& op) {
  if (op.in.size() != 2) Fail("matmul: two inputs expected");
  Dims a = Get(op.in[0]).dims;
  Dims b = Get(op.in[1]).dims;
  if (a.size() < 2 || b.size() < 2) Fail("matmul: inputs of rank 2 or more expected");
  const std::size_t rank = std::max(a.size(), b.size());
  // Ranks are padded with leading ones: [8,64,32] by [32,16] treats the second as [1,32,16].
  a = LeadingOnes(a, rank);
  b = LeadingOnes(b, rank);
  if (a[rank - 1] != b[rank - 2]) Fail("matmul: " + DimsText(a) + " by " + DimsText(b));
  // With rank 2 both batch parts are empty and Broadcast returns empty, which is allowed;
  // otherwise empty means the batches do not broadcast.
  Dims out = Broadcast(Dims(a.begin(), a.end() - 2), Dims(b.begin(), b.end() - 2));
  if (out.empty() && rank > 2) Fail("matmul: batch dimensions do not broadcast");
  out.push_back(a[rank - 2]);
  out.push_back(b[rank - 1]);
  const memory aPlain = AsPlain(op.in[0]);
  const memory bPlain = AsPlain(op.in[1]);
  // Views of the padded rank over the plain copies; the bytes are the same, only leading 1s are
  // added.
  const memory src = Over(Plain(a), aPlain);
  const memory weights = Over(Plain(b), bPlain);
  const memory dst = NewMemory(Plain(out));
  std::unordered_map<int, memory> args = {{DNNL_ARG_SRC, src}, {DNNL_ARG_WEIGHTS, weights}, {DNNL_ARG_DST, dst}};
  std::optional<memory> bias;
  if (const int biasTensor = op.Tensor("bias"); biasTensor >= 0) {
    const FlatConst& c = graph().consts.at(biasTensor);
    // The bias must hold one value per output column.
    if (c.count != static_cast<std::size_t>(out.back())) Fail("matmul: bias does not fit");
    // Shaped [1, …, 1, N] so it broadcasts over every row and batch.
    Dims biasDims(rank, 1);
    biasDims.back() = out.back();
    bias = memory(Plain(biasDims), engine(), runner_.ConstMemory(biasTensor).get_data_handle());
    args[DNNL_ARG_BIAS] = *bias;
  }
  std::size_t fused = 0;
  auto pd = Fused(op.post, out, args, fused, [&](const dnnl::primitive_attr& attr) {
    // A matmul descriptor with a bias is a different descriptor, so the lambda chooses between the
    // two forms.
    if (bias)
      return dnnl::matmul::primitive_desc({src.get_desc(), weights.get_desc(), bias->get_desc(), dst.get_desc()}, attr,
                                          engine());
    return dnnl::matmul::primitive_desc({src.get_desc(), weights.get_desc(), dst.get_desc()}, attr, engine());
  });
  Add(dnnl::matmul(pd), std::move(args));
  ApplyInPlace(dst, out, op.post, fused);
  Store(op.out, dst, out);
}

void Planner::Softmax(const FlatOp& op) {
  const Dims x = Get(op.in[0]).dims;
  const auto rank = static_cast<int64_t>(x.size());
  int64_t axis = op.Ints("axis", {1})[0];
  if (axis < 0) axis += rank;
  // The exported graphs take the softmax over the last axis, where the old
  // and the new ONNX definitions agree.
  if (axis != rank - 1) Fail("softmax: only the last axis is supported");
  // Computed on a plain copy of the input.
  const memory src = AsPlain(op.in[0]);
  const memory dst = NewMemory(src.get_desc());
  dnnl::softmax_forward::primitive_desc pd({kInference, src.get_desc(), static_cast<int>(axis)}, engine());
  Add(dnnl::softmax_forward(pd), {{DNNL_ARG_SRC, src}, {DNNL_ARG_DST, dst}});
  ApplyInPlace(dst, x, op.post, 0);
  Store(op.out, dst, x);
}

void Planner::LayerNorm(const FlatOp& op) {
  const Dims x = Get(op.in[0]).dims;
  const int scale = op.Tensor("scale");
  const int shift = op.Tensor("shift");
  // The x.empty() test also guards x.back() below.
  if (scale < 0 || shift < 0 || x.empty()) Fail("layernorm: scale and shift expected");
  // Scale and shift must each hold one value per element of the last axis, which the normalisation
  // runs over.
  if (graph().consts.at(scale).count != static_cast<std::size_t>(x.back()) ||
      graph().consts.at(shift).count != static_cast<std::size_t>(x.back())) {
    Fail("layernorm: scale or shift does not fit " + DimsText(x));
  }
  const memory src = AsPlain(op.in[0]);
  const memory dst = NewMemory(src.get_desc());
  // eps defaults to 1e-5.
  dnnl::layer_normalization_forward::primitive_desc pd(
      {kInference, src.get_desc(), static_cast<float>(op.Number("eps", 1e-5)),
       dnnl::normalization_flags::use_scale | dnnl::normalization_flags::use_shift},
      engine());
  std::unordered_map<int, memory> args = {{DNNL_ARG_SRC, src},
                                          {DNNL_ARG_DST, dst},
                                          {DNNL_ARG_SCALE, runner_.ConstMemory(scale)},
                                          {DNNL_ARG_SHIFT, runner_.ConstMemory(shift)}};
  // Mean and variance buffers are bound only when the descriptor reports a size for them; they are
  // temporaries freed after this operation.
  if (pd.mean_desc().get_size() > 0) {
    args[DNNL_ARG_MEAN] = Temp(pd.mean_desc());
    args[DNNL_ARG_VARIANCE] = Temp(pd.variance_desc());
  }
  // Scratchpad space is likewise a temporary, returned after this operation.
  if (pd.scratchpad_desc().get_size() > 0) args[DNNL_ARG_SCRATCHPAD] = Temp(pd.scratchpad_desc());
  Add(dnnl::layer_normalization_forward(pd), std::move(args));
  ApplyInPlace(dst, x, op.post, 0);
  Store(op.out, dst, x);
}

void Planner::Reshape(const FlatOp& op) {
  const Dims x = Get(op.in[0]).dims;
  std::vector<int64_t> shape = op.Ints("shape");
  // "drop": the input's shape without the listed axes (each of size 1).
  if (op.attrs.contains("drop")) {
    const std::vector<int64_t> drop = op.Ints("drop");
    shape.clear();
    // Axes listed in drop are left out: [1,1,64] with drop {1} becomes [1,64].
    for (std::size_t i = 0; i < x.size(); ++i) {
      if (std::find(drop.begin(), drop.end(), static_cast<int64_t>(i)) == drop.end()) {
        shape.push_back(x[i]);
      } else if (x[i] != 1) {
        Fail("reshape: dropped axis " + std::to_string(i) + " of " + DimsText(x) + " is not 1");
      }
    }
  }
  Dims out(shape.begin(), shape.end());
  int inferred = -1;
  for (std::size_t i = 0; i < out.size(); ++i) {
    // 0 copies the input's extent at the same position: shape [0,-1] on [2,3,4] becomes [2,12],
    // since 24 elements divided by the known product of 2 leaves 12.
    if (out[i] == 0) {
      if (i >= x.size()) Fail("reshape: 0 past the input's rank");
      out[i] = x[i];
    } else if (out[i] == -1) {
      if (inferred >= 0) Fail("reshape: two -1 entries");
      inferred = static_cast<int>(i);
    }
  }
  const int64_t total = Product(x);
  if (inferred >= 0) {
    out[static_cast<std::size_t>(inferred)] = 1;
    const int64_t known = Product(out);
    // known can be 0 when a copied extent is 0, which this test catches before the division.
    if (known == 0 || total % known != 0) Fail("reshape: " + DimsText(x) + " into " + DimsText(out));
    out[static_cast<std::size_t>(inferred)] = total / known;
  }
  // The element count must be unchanged, whether or not an entry was inferred.
  if (Product(out) != total) Fail("reshape: " + DimsText(x) + " into " + DimsText(out));
  const memory plain = AsPlain(op.in[0]);
  // Reshaping does not move row-major data, so a view with the new dims over the plain copy
  // already holds the result.
  const memory view = Over(Plain(out), plain);
  const memory dst = NewMemory(Plain(out));
  // The copy gives the output a buffer of its own, so it does not alias one that Release can hand
  // back to the pool.
  Reorder(view, dst);
  ApplyInPlace(dst, out, op.post, 0);
  Store(op.out, dst, out);
}

void Planner::Transpose(const FlatOp& op) {
  const Value& x = Get(op.in[0]);
  const std::vector<int64_t> perm = op.Ints("perm");
  if (perm.size() != x.dims.size()) Fail("transpose: permutation of the wrong rank");
  std::vector<int> inverse(perm.size(), -1);
  Dims out(perm.size());
  // inverse doubles as a seen-marker, so a repeated axis is caught.
  for (std::size_t i = 0; i < perm.size(); ++i) {
    if (perm[i] < 0 || perm[i] >= static_cast<int64_t>(perm.size()) ||
        inverse[static_cast<std::size_t>(perm[i])] >= 0) {
      Fail("transpose: not a permutation");
    }
    inverse[static_cast<std::size_t>(perm[i])] = static_cast<int>(i);
    // Output axis i takes input axis perm[i]: perm [0,2,1] on [2,3,4] gives [2,4,3].
    out[i] = x.dims[static_cast<std::size_t>(perm[i])];
  }
  // The input's memory seen with the output's axes, copied out plain.
  const memory view = Over(x.mem.get_desc().permute_axes(inverse), x.mem);
  const memory dst = NewMemory(Plain(out));
  Reorder(view, dst);
  const Dims outDims = out;
  ApplyInPlace(dst, outDims, op.post, 0);
  Store(op.out, dst, outDims);
}

void Planner::Slice(const FlatOp& op) {
  const Value& x = Get(op.in[0]);
  const std::vector<int64_t> axes = op.Ints("axes");
  const std::vector<int64_t> starts = op.Ints("starts");
  const std::vector<int64_t> ends = op.Ints("ends");
  if (axes.size() != starts.size() || axes.size() != ends.size()) Fail("slice: axes, starts and ends differ in length");
  Dims out = x.dims;
  Dims offsets(x.dims.size(), 0);
  const auto rank = static_cast<int64_t>(x.dims.size());
  for (std::size_t i = 0; i < axes.size(); ++i) {
    // A negative axis counts from the end.
    int64_t axis = axes[i] < 0 ? axes[i] + rank : axes[i];
    if (axis < 0 || axis >= rank) Fail("slice: bad axis");
    const int64_t size = x.dims[static_cast<std::size_t>(axis)];
    // Negative indices count from the end, then clamp into [0, size]: with size 10, a start of -3
    // becomes 7 and a very large end becomes 10.
    auto clampIndex = [size](int64_t v) { return std::clamp(v < 0 ? v + size : v, int64_t{0}, size); };
    const int64_t start = clampIndex(starts[i]);
    const int64_t end = clampIndex(ends[i]);
    if (end <= start) Fail("slice: empty result");
    offsets[static_cast<std::size_t>(axis)] = start;
    out[static_cast<std::size_t>(axis)] = end - start;
  }
  // A sub-view of the input in its own layout at the offsets, copied out plain.
  const memory view = Over(x.mem.get_desc().submemory_desc(out, offsets), x.mem);
  const memory dst = NewMemory(Plain(out));
  Reorder(view, dst);
  ApplyInPlace(dst, out, op.post, 0);
  Store(op.out, dst, out);
}

// The logical strides of a desc without inner blocks (plain or channels-last).
Dims Strides(const memory::desc& md) {
  // Reads the strides from oneDNN 2.x's C descriptor struct.
  const dnnl_blocking_desc_t& blocking = md.data.format_desc.blocking;
  if (md.data.format_kind != dnnl_blocked || blocking.inner_nblks != 0) Fail("a strided layout was expected");
  return Dims(blocking.strides, blocking.strides + md.data.ndims);
}

// [N, C * bh * bw, H, W] to [N, C, H * bh, W * bw]: channel (c * bh + i) * bw + j
// goes to row h * bh + i, column w * bw + j. Both sides are seen as six axes
// (n, c, h, i, w, j) with strides of their own layouts, and one reorder moves
// the values.
void Planner::DepthToSpace(const FlatOp& op) {
  const Value& x = Get(op.in[0]);
  const std::vector<int64_t> block = op.Ints("block");
  if (x.dims.size() != 4 || block.size() != 2 || block[0] < 1 || block[1] < 1 ||
      x.dims[1] % (block[0] * block[1]) != 0) {
    Fail("depth2space: " + DimsText(x.dims) + " does not split into blocks");
  }
  const int64_t bh = block[0];
  const int64_t bw = block[1];
  // E.g. block 2 × 2 on [1,12,8,8] gives [1,3,16,16].
  const Dims out = {x.dims[0], x.dims[1] / (bh * bw), x.dims[2] * bh, x.dims[3] * bw};
  const Dims six = {out[0], out[1], x.dims[2], bh, x.dims[3], bw};
  const Dims s = Strides(x.mem.get_desc());
  // Input channel c × bh × bw + i × bw + j becomes axis c with stride bh·bw·s1, axis i with stride
  // bw·s1 and axis j with stride s1.
  const memory from = Over({six, kF32, Dims{s[0], bh * bw * s[1], s[2], bw * s[1], s[3], s[1]}}, x.mem);
  const memory dst = NewMemory(Nhwc(out));
  const Dims t = Strides(dst.get_desc());
  // Output row h × bh + i becomes axis h with stride bh·t2 and axis i with stride t2, and columns
  // likewise with t3, so the single reorder places each value.
  const memory to = Over({six, kF32, Dims{t[0], t[1], bh * t[2], t[2], bw * t[3], t[3]}}, dst);
  Reorder(from, to);
  ApplyInPlace(dst, out, op.post, 0);
  Store(op.out, dst, out);
}

void Planner::Build(const Dims& inputDims) {
  // The input is plain because Forward copies the row-major blob straight into it.
  plan_.input = NewMemory(Plain(inputDims));
  Store(graph().input, plan_.input, inputDims);
  for (std::size_t i = 0; i < graph().ops.size(); ++i) {
    const FlatOp& op = graph().ops[i];
    const std::string& k = op.kind;
    if (k == "conv" || k == "deconv") {
      Conv(i, op, k == "deconv");
    } else if (k == "pool") {
      Pool(op);
    } else if (k == "resize") {
      Resize(op);
    } else if (k == "concat") {
      Concat(op);
    } else if (k == "binary") {
      Binary(op);
    } else if (k == "eltwise") {
      Eltwise(op);
    } else if (k == "matmul") {
      MatMul(op);
    } else if (k == "softmax") {
      Softmax(op);
    } else if (k == "layernorm") {
      LayerNorm(op);
    } else if (k == "reshape") {
      Reshape(op);
    } else if (k == "transpose") {
      Transpose(op);
    } else if (k == "slice") {
      Slice(op);
    } else if (k == "depth2space") {
      DepthToSpace(op);
    } else {
      Fail("unknown operation " + k);
    }
    // Release runs after each operation is planned, so buffers that become free are available to
    // the next operation's outputs; its steps run later in order, so the reuse never overwrites a
    // value still to be read.
    Release(i, op);
  }
  const Value& result = Get(graph().output);
  plan_.outputDims = result.dims;
  // The output is always handed out plain; a channels-last result gets one final reorder.
  if (IsPlain(result.mem.get_desc(), result.dims)) {
    plan_.output = result.mem;
  } else {
    plan_.output = NewMemory(Plain(result.dims));
    Reorder(result.mem, plan_.output);
  }
}

}  // namespace

bool DnnlBuilt() {
  return true;
}

std::expected<std::unique_ptr<NetRunner>, std::string> LoadDnnlRunner(const std::string& path, int threads) {
  auto graph = ReadFlatGraph(path);
  if (!graph) return std::unexpected(graph.error());
  try {
    // Constructing the runner creates the oneDNN engine and stream, so oneDNN errors raised here
    // are returned as an error string instead of thrown.
    return std::make_unique<DnnlRunner>(std::move(*graph), threads);
  } catch (const dnnl::error& e) {
    return std::unexpected(std::string("oneDNN refused to start: ") + e.what());
  }
}

}  // namespace quorinth::ocr_engine
