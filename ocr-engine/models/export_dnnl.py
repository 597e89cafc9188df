#!/usr/bin/python3
"""Writes a PP-OCRv4 ONNX model as the flat operation list the engine's oneDNN backend runs.

Usage: export_dnnl.py --det|--cls|--rec IN.onnx OUT.dnnl

The networks compute what convert.py's graphs compute, from the same input to the same
output (the file numbers its tensors instead of naming them). What differs is the form:
convert.py rewrites for OpenCV's fast paths, this writes for oneDNN's. Everything that
only computes shapes is folded exactly as convert.py does (its functions are reused), then

  - batch normalisation is folded into the convolution before it;
  - the layer-norm chain (ReduceMean, Sub, Pow, ReduceMean, Add, Sqrt, Div, Mul, Add)
    becomes one layer normalisation, x * sigmoid(a * x) one swish, MatMul + bias one
    matrix product with a bias;
  - activations, scalar scales and offsets, and a residual Add that follow a convolution
    or matrix product become its post-operations, so oneDNN applies them while the
    result is still in cache instead of in passes of their own;
  - reshapes keep the batch of their input (see reshape_for_batches), so the direction
    and recognition networks take several images in one run, which convert.py's
    graphs do not.

The file: a text header of lines, then the constants as little-endian float32.

  quorinth-dnnl-graph 1
  input NAME
  output NAME
  const NAME OFFSET NDIMS D0 D1 ...        (OFFSET in floats from the start of the data)
  op KIND out=NAME in=A,B key=v1,v2 ...   (one per operation, in execution order)
  data COUNT
  <COUNT float32>

Tensor names are t<i> for computed tensors and c<i> for constants. The operation kinds
and keys are the ones src/flat_graph.cpp reads and src/dnnl_runner.cpp runs.

Only Debian's python3-onnx and numpy are used, as for convert.py.
"""

import argparse
import os
import sys

import numpy as np
from onnx import helper

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import convert  # noqa: E402  (beside this file)

ConversionError = convert.ConversionError
attr = convert.attr

REC_FOLD_WIDTHS = convert.REC_FOLD_WIDTHS


# ---- graph helpers ------------------------------------------------------------------


def producers_of(graph):
    return {o: n for n in graph.nodes for o in n.output}


def single_reader(readers, name):
    users = readers.get(name, [])
    return users[0] if len(users) == 1 and users[0] is not None else None


def constant_scalar(graph, name):
    value = graph.inits.get(name)
    if value is None or value.size != 1:
        return None
    return float(value.reshape(()))


# ---- ONNX-level fusions ---------------------------------------------------------------


def fold_batch_norm(graph):
    """Conv followed by BatchNormalization (its only reader) becomes one Conv."""
    readers = convert.readers_of(graph)
    removed = set()
    for conv in graph.nodes:
        if conv.op_type != "Conv" or conv.input[1] not in graph.inits:
            continue
        bn = single_reader(readers, conv.output[0])
        if bn is None or bn.op_type != "BatchNormalization" or not all(i in graph.inits for i in bn.input[1:5]):
            continue
        scale, beta, mean, var = (graph.inits[i].astype(np.float64) for i in bn.input[1:5])
        factor = scale / np.sqrt(var + attr(bn, "epsilon", 1e-5))
        weights = graph.inits[conv.input[1]].astype(np.float64)
        channels = weights.shape[0]
        bias = graph.inits[conv.input[2]].astype(np.float64) if len(conv.input) > 2 else np.zeros(channels)
        weight_name = graph.fresh(conv.input[1])
        bias_name = graph.fresh(conv.output[0] + ".bias")
        graph.inits[weight_name] = (weights * factor.reshape(-1, 1, 1, 1)).astype(np.float32)
        graph.inits[bias_name] = ((bias - mean) * factor + beta).astype(np.float32)
        del conv.input[1:]
        conv.input.extend([weight_name, bias_name])
        conv.output[0] = bn.output[0]
        removed.add(id(bn))
    graph.nodes = [n for n in graph.nodes if id(n) not in removed]
    graph.prune()


def fuse_layer_norm(graph):
    """The layer normalisation the shipped graphs spell out op by op (over the last axis) becomes one node."""
    shapes = getattr(graph, "shapes", {})

    def last_axis(reduce):
        axes = attr(reduce, "axes")
        rank = len(shapes.get(reduce.input[0], ()))
        return axes is not None and len(axes) == 1 and axes[0] in (-1, rank - 1) and attr(reduce, "keepdims", 1) == 1

    readers = convert.readers_of(graph)
    producers = producers_of(graph)
    removed = set()
    nodes = []
    for node in graph.nodes:
        nodes.append(node)
        if node.op_type != "ReduceMean" or id(node) in removed:
            continue
        x = node.input[0]
        try:
            sub = next(r for r in readers.get(node.output[0], []) if r is not None and r.op_type == "Sub")
            if list(sub.input) != [x, node.output[0]]:
                continue
            sub_readers = readers[sub.output[0]]
            pow_ = next(r for r in sub_readers if r.op_type == "Pow")
            div = next(r for r in sub_readers if r.op_type == "Div")
            if len(sub_readers) != 2 or constant_scalar(graph, pow_.input[1]) != 2.0:
                continue
            mean2 = single_reader(readers, pow_.output[0])
            add_eps = single_reader(readers, mean2.output[0])
            sqrt = single_reader(readers, add_eps.output[0])
            if (mean2.op_type, add_eps.op_type, sqrt.op_type) != ("ReduceMean", "Add", "Sqrt"):
                continue
            if producers.get(div.input[1]) is not sqrt or div.input[0] != sub.output[0]:
                continue
            eps = constant_scalar(graph, add_eps.input[1])
            mul = single_reader(readers, div.output[0])
            add = single_reader(readers, mul.output[0]) if mul is not None else None
        except (StopIteration, AttributeError, KeyError):
            continue
        if eps is None or mul is None or add is None or mul.op_type != "Mul" or add.op_type != "Add":
            continue
        if any(not last_axis(reduce) for reduce in (node, mean2)):
            continue
        gamma = next((graph.inits[i] for i in mul.input if i in graph.inits), None)
        beta = next((graph.inits[i] for i in add.input if i in graph.inits), None)
        if gamma is None or beta is None or gamma.ndim != 1 or beta.shape != gamma.shape:
            continue
        gamma_name = graph.fresh(add.output[0] + ".gamma")
        beta_name = graph.fresh(add.output[0] + ".beta")
        graph.inits[gamma_name] = gamma.astype(np.float32)
        graph.inits[beta_name] = beta.astype(np.float32)
        ln = helper.make_node("LayerNorm", [x, gamma_name, beta_name], [add.output[0]], name=add.output[0], epsilon=eps)
        nodes[-1] = ln
        removed.update(id(n) for n in (node, sub, pow_, mean2, add_eps, sqrt, div, mul, add))
    graph.nodes = [n for n in nodes if id(n) not in removed]
    graph.prune()


def fuse_swish(graph):
    """x * Sigmoid(a * x) (a a constant, or no Mul at all) becomes one Swish node."""
    readers = convert.readers_of(graph)
    producers = producers_of(graph)
    removed = set()
    for sig in graph.nodes:
        if sig.op_type != "Sigmoid":
            continue
        source = producers.get(sig.input[0])
        alpha = 1.0
        x = sig.input[0]
        if source is not None and source.op_type == "Mul" and len(readers[source.output[0]]) == 1:
            data = next((i for i in source.input if i not in graph.inits), None)
            a = convert.scalar_operand(graph, source, data) if data is not None else None
            if a is not None:
                alpha, x = a, data
        mul = single_reader(readers, sig.output[0])
        if mul is None or mul.op_type != "Mul" or sorted(mul.input) != sorted([x, sig.output[0]]):
            continue
        if x != sig.input[0]:
            removed.add(id(source))
        removed.add(id(sig))
        mul.op_type = "Swish"
        del mul.input[:]
        mul.input.append(x)
        mul.attribute.append(helper.make_attribute("alpha", alpha))
    graph.nodes = [n for n in graph.nodes if id(n) not in removed]
    graph.prune()


def fuse_matmul_bias(graph):
    """MatMul by constant weights [K, N] followed by Add of a constant [N] becomes MatMul with a bias input."""
    readers = convert.readers_of(graph)
    removed = set()
    for mm in graph.nodes:
        if mm.op_type != "MatMul" or mm.input[1] not in graph.inits or graph.inits[mm.input[1]].ndim != 2:
            continue
        add = single_reader(readers, mm.output[0])
        if add is None or add.op_type != "Add":
            continue
        other = [i for i in add.input if i != mm.output[0]]
        bias = graph.inits.get(other[0]) if len(other) == 1 else None
        n = graph.inits[mm.input[1]].shape[1]
        if bias is None or bias.size != n or bias.ndim > 1 and any(d != 1 for d in bias.shape[:-1]):
            continue
        bias_name = graph.fresh(add.output[0] + ".bias")
        graph.inits[bias_name] = bias.reshape(n).astype(np.float32)
        mm.input.append(bias_name)
        mm.output[0] = add.output[0]
        removed.add(id(add))
    graph.nodes = [n for n in graph.nodes if id(n) not in removed]
    graph.prune()


# ---- the flat form ------------------------------------------------------------------


class Op:
    def __init__(self, kind, out, inputs, **attrs):
        self.kind = kind
        self.out = out
        self.inputs = list(inputs)
        self.attrs = attrs
        self.post = []  # ("e", alg, alpha, beta) or ("b", alg, tensor)


ELTWISE = {
    "Relu": [("relu", 0.0, 0.0)],
    "HardSwish": [("hardswish", 0.0, 0.0)],
    "Sigmoid": [("logistic", 0.0, 0.0)],
    "Sqrt": [("sqrt", 0.0, 0.0)],
}
BINARY = {"Add": "add", "Sub": "sub", "Mul": "mul", "Div": "div"}


class Flat:
    def __init__(self, graph):
        self.graph = graph
        self.ops = []
        self.consts = {}  # name -> array, in order of first use

    def const(self, array):
        name = f"c{len(self.consts)}"
        self.consts[name] = np.ascontiguousarray(array, dtype=np.float32)
        return name

    def tensor_or_const(self, name):
        if name in self.graph.inits:
            return self.const(self.graph.inits[name])
        return name


def eltwise_of(graph, node):
    """The eltwise chain an ONNX node amounts to, or None."""
    op = node.op_type
    if op in ELTWISE:
        return ELTWISE[op]
    if op == "HardSigmoid":
        # oneDNN 2.6 has no hard-sigmoid: a linear step then a clip.
        return [("linear", attr(node, "alpha", 0.2), attr(node, "beta", 0.5)), ("clip", 0.0, 1.0)]
    if op == "Swish":
        return [("swish", attr(node, "alpha", 1.0), 0.0)]
    if op == "Clip" and len(node.input) == 1:
        return [("clip", attr(node, "min", -3.4e38), attr(node, "max", 3.4e38))]
    if op == "Pow" and len(node.input) == 2 and constant_scalar(graph, node.input[1]) == 2.0:
        return [("square", 0.0, 0.0)]
    if op in BINARY and len(node.input) == 2:
        a, b = node.input
        ca, cb = constant_scalar(graph, a), constant_scalar(graph, b)
        if (ca is None) == (cb is None):
            return None
        # A one-element constant may still carry a rank that broadcasts the result up.
        const = graph.inits[a if ca is not None else b]
        if const.ndim > 1:
            return None
        c = ca if ca is not None else cb
        if op == "Add":
            return [("linear", 1.0, c)]
        if op == "Mul":
            return [("linear", c, 0.0)]
        if op == "Sub":
            return [("linear", 1.0, -c)] if cb is not None else [("linear", -1.0, c)]
        if op == "Div" and cb is not None and c != 0.0:
            return [("linear", 1.0 / c, 0.0)]
    return None


def reshape_for_batches(node, target, source):
    """A Reshape written for a batch of one, made to keep the batch of its input.

    The shipped graphs fix the batch at 1 in their reshape targets. Where the
    input's first axis is the batch, a leading 1 becomes 0 (copy that axis);
    where the reshape only drops a leading axis of 1 that is not the batch
    (attention's q/k/v after their slice), it becomes a drop of axis 0. The
    result for one image is the same; several images then run in one go.
    """
    out = node.output[0]
    if source is None or None in source or not source or source[0] != 1:
        return Op("reshape", out, [node.input[0]], shape=target)
    known = [d for d in target if d != -1]
    if len(target) == len(source) - 1 and all(t in (s, -1) for t, s in zip(target, source[1:])) and len(known) >= len(target) - 1:
        return Op("reshape", out, [node.input[0]], drop=[0])
    if target and target[0] == 1:
        target = [0] + target[1:]
    return Op("reshape", out, [node.input[0]], shape=target)


def is_pixel_deconv(node, graph):
    """A transposed convolution whose kernel equals its stride, without padding: each input
    pixel writes its own kh x kw block of the output, which nothing else touches."""
    w = graph.inits.get(node.input[1])
    kernel = list(attr(node, "kernel_shape", w.shape[2:] if w is not None else []))
    return (
        w is not None
        and w.ndim == 4
        and attr(node, "group", 1) == 1
        and kernel == list(w.shape[2:])
        and list(attr(node, "strides", [1, 1])) == kernel
        and not any(attr(node, "pads", [0, 0, 0, 0]))
        and list(attr(node, "dilations", [1, 1])) == [1, 1]
        and not any(attr(node, "output_padding", [0, 0]))
        and attr(node, "auto_pad", b"NOTSET") in (b"NOTSET", "NOTSET")
    )


def pixel_deconv(flat, node, graph):
    """Such a transposed convolution as a 1x1 convolution to out * kh * kw channels and a
    depth-to-space step that moves each group of kh * kw channels into its block.

    oneDNN's transposed convolution is slow for few output channels in channels-last
    layout (the detector's last one, 24 to 1 channel at full size, took two thirds of
    the whole network); a 1x1 convolution is its fastest kernel, and the move is a copy.
    Channel (o * kh + i) * kw + j of the convolution lands at row h * kh + i, column
    w * kw + j of output channel o.
    """
    w = graph.inits[node.input[1]]  # [in, out, kh, kw]
    cin, cout, kh, kw = w.shape
    bias = graph.inits[node.input[2]] if len(node.input) > 2 else np.zeros(cout, np.float32)
    weights = w.transpose(1, 2, 3, 0).reshape(cout * kh * kw, cin, 1, 1)
    channels = node.output[0] + ".channels"
    conv = Op(
        "conv",
        channels,
        [node.input[0]],
        w=flat.const(weights),
        b=flat.const(np.repeat(bias.reshape(cout), kh * kw)),
        group=[1],
        stride=[1, 1],
        pad=[0, 0, 0, 0],
        dil=[1, 1],
    )
    return [conv, Op("depth2space", node.output[0], [channels], block=[kh, kw])]


def flatten(graph):
    """Translates the ONNX nodes one by one into the flat form (no fusion yet)."""
    flat = Flat(graph)
    shapes = getattr(graph, "shapes", {})
    for node in graph.nodes:
        op = node.op_type
        out = node.output[0]
        chain = eltwise_of(graph, node)
        if chain is not None:
            data = next(i for i in node.input if i not in graph.inits)
            o = Op("eltwise", out, [data])
            o.post = [("e", *step) for step in chain]
            flat.ops.append(o)
        elif op == "ConvTranspose" and is_pixel_deconv(node, graph):
            flat.ops.extend(pixel_deconv(flat, node, graph))
        elif op in ("Conv", "ConvTranspose"):
            w = graph.inits[node.input[1]]
            group = attr(node, "group", 1)
            if op == "ConvTranspose":
                if group != 1:
                    raise ConversionError(f"ConvTranspose {node.name}: groups are not supported")
                if any(attr(node, "output_padding", [0, 0])):
                    raise ConversionError(f"ConvTranspose {node.name}: output padding is not supported")
                # ONNX keeps [in, out, kh, kw]; oneDNN wants [out, in, kh, kw].
                w = w.transpose(1, 0, 2, 3)
            if attr(node, "auto_pad", b"NOTSET") not in (b"NOTSET", "NOTSET"):
                raise ConversionError(f"{op} {node.name}: auto_pad is not supported")
            channels = w.shape[0]
            bias = graph.inits[node.input[2]] if len(node.input) > 2 else np.zeros(channels, np.float32)
            flat.ops.append(
                Op(
                    "conv" if op == "Conv" else "deconv",
                    out,
                    [node.input[0]],
                    w=flat.const(w),
                    b=flat.const(bias.reshape(channels)),
                    group=[group],
                    stride=list(attr(node, "strides", [1, 1])),
                    pad=list(attr(node, "pads", [0, 0, 0, 0])),
                    dil=list(attr(node, "dilations", [1, 1])),
                )
            )
        elif op == "BatchNormalization":
            raise ConversionError(f"BatchNormalization {node.name} does not follow a convolution")
        elif op == "GlobalAveragePool":
            flat.ops.append(Op("pool", out, [node.input[0]], alg=["gavg"]))
        elif op in ("AveragePool", "MaxPool"):
            if attr(node, "ceil_mode", 0) != 0:
                raise ConversionError(f"{op} {node.name}: ceil_mode is not supported")
            flat.ops.append(
                Op(
                    "pool",
                    out,
                    [node.input[0]],
                    alg=["avg" if op == "AveragePool" else "max"],
                    kernel=list(attr(node, "kernel_shape")),
                    stride=list(attr(node, "strides", [1, 1])),
                    pad=list(attr(node, "pads", [0, 0, 0, 0])),
                    exclude=[0 if attr(node, "count_include_pad", 0) else 1],
                )
            )
        elif op == "Resize":
            if attr(node, "mode", b"nearest") not in (b"nearest", "nearest"):
                raise ConversionError(f"Resize {node.name}: only nearest is supported")
            scales = graph.inits.get(node.input[2]) if len(node.input) > 2 else None
            if scales is None or scales.size != 4 or list(scales[:2]) != [1.0, 1.0]:
                raise ConversionError(f"Resize {node.name}: needs constant scales of H and W only")
            if any(s != int(s) or s < 1 for s in scales[2:]):
                raise ConversionError(f"Resize {node.name}: only whole enlargements are supported")
            # Whole factors: asymmetric/floor and oneDNN's nearest pick the same pixels.
            flat.ops.append(Op("resize", out, [node.input[0]], factor=[int(scales[2]), int(scales[3])]))
        elif op == "Concat":
            flat.ops.append(Op("concat", out, [flat.tensor_or_const(i) for i in node.input], axis=[attr(node, "axis")]))
        elif op in BINARY:
            a, b = (flat.tensor_or_const(i) for i in node.input)
            flat.ops.append(Op("binary", out, [a, b], alg=[BINARY[op]]))
        elif op == "MatMul":
            inputs = [node.input[0], flat.tensor_or_const(node.input[1])]
            o = Op("matmul", out, inputs)
            if len(node.input) > 2:
                o.attrs["bias"] = flat.const(graph.inits[node.input[2]])
            flat.ops.append(o)
        elif op == "Softmax":
            flat.ops.append(Op("softmax", out, [node.input[0]], axis=[attr(node, "axis", 1)]))
        elif op == "LayerNorm":
            flat.ops.append(
                Op(
                    "layernorm",
                    out,
                    [node.input[0]],
                    scale=flat.const(graph.inits[node.input[1]]),
                    shift=flat.const(graph.inits[node.input[2]]),
                    eps=[attr(node, "epsilon")],
                )
            )
        elif op == "Reshape":
            flat.ops.append(reshape_for_batches(node, graph.inits[node.input[1]].tolist(), shapes.get(node.input[0])))
        elif op == "Transpose":
            flat.ops.append(Op("transpose", out, [node.input[0]], perm=list(attr(node, "perm"))))
        elif op == "Slice":
            if graph.opset < 10:
                starts, ends = attr(node, "starts"), attr(node, "ends")
                axes = attr(node, "axes", list(range(len(starts))))
            else:
                starts, ends = (graph.inits[i].tolist() for i in node.input[1:3])
                axes = graph.inits[node.input[3]].tolist() if len(node.input) > 3 else list(range(len(starts)))
                if len(node.input) > 4 and any(s != 1 for s in graph.inits[node.input[4]].tolist()):
                    raise ConversionError(f"Slice {node.name}: steps are not supported")
            flat.ops.append(Op("slice", out, [node.input[0]], axes=list(axes), starts=list(starts), ends=list(ends)))
        else:
            raise ConversionError(f"{op} {node.name} is not supported")
    return flat


def fuse_post_ops(flat, outputs):
    """Moves eltwise steps and residual adds into the convolution or product before them."""
    changed = True
    while changed:
        changed = False
        readers = {}
        for index, o in enumerate(flat.ops):
            for i in o.inputs:
                readers.setdefault(i, []).append(index)
            for step in o.post:
                if step[0] == "b":
                    readers.setdefault(step[2], []).append(index)
        position = {o.out: index for index, o in enumerate(flat.ops)}
        producers = {o.out: o for o in flat.ops}
        for index, o in enumerate(flat.ops):
            # An elementwise step commutes with depth-to-space's move of values:
            # it goes into the convolution before the move.
            if o.kind == "depth2space" and o.out not in outputs and len(readers.get(o.out, [])) == 1:
                follower = flat.ops[readers[o.out][0]]
                conv = producers.get(o.inputs[0])
                if follower.kind == "eltwise" and conv is not None and len(readers.get(conv.out, [])) == 1:
                    conv.post.extend(follower.post)
                    o.out = follower.out
                    flat.ops.remove(follower)
                    changed = True
                    break
            if o.kind not in ("conv", "deconv", "matmul", "eltwise") or o.out in outputs:
                continue
            users = readers.get(o.out, [])
            if len(users) != 1:
                continue
            follower = flat.ops[users[0]]
            if follower.kind == "eltwise" and follower.inputs == [o.out]:
                o.post.extend(follower.post)
            elif follower.kind == "binary" and follower.attrs["alg"] == ["add"] and o.kind in ("conv", "deconv"):
                other = next((i for i in follower.inputs if i != o.out), None)
                # The other term must exist when the convolution runs, and have its shape.
                if other is None or other in flat.consts or position.get(other, len(flat.ops)) >= index:
                    continue
                o.post.append(("b", "add", other))
            else:
                continue
            o.out = follower.out
            del flat.ops[users[0]]
            changed = True
            break


def merge_linear_steps(flat):
    """Two linear steps in a row are one: a2 * (a1 * x + b1) + b2."""
    for o in flat.ops:
        merged = []
        for step in o.post:
            if merged and step[0] == "e" and step[1] == "linear" and merged[-1][:2] == ("e", "linear"):
                _, _, a1, b1 = merged[-1]
                _, _, a2, b2 = step
                merged[-1] = ("e", "linear", a1 * a2, a2 * b1 + b2)
            else:
                merged.append(step)
        o.post = merged


def rename(flat, graph_input, graph_output):
    names = {graph_input: "t0"}
    for o in flat.ops:
        o.inputs = [i if i in flat.consts else names[i] for i in o.inputs]
        o.post = [(s[0], s[1], names[s[2]]) if s[0] == "b" else s for s in o.post]
        names[o.out] = f"t{len(names)}"
        o.out = names[o.out]
    return names[graph_output]


def number(value):
    if isinstance(value, float):
        return repr(float(np.float32(value))) if np.isfinite(value) else ("3.4e38" if value > 0 else "-3.4e38")
    return str(int(value))


def header_lines(flat, output):
    lines = ["quorinth-dnnl-graph 1", "input t0", f"output {output}"]
    offset = 0
    for name, value in flat.consts.items():
        lines.append(" ".join(["const", name, str(offset), str(value.ndim)] + [str(d) for d in value.shape]))
        offset += value.size
    for o in flat.ops:
        words = ["op", o.kind, f"out={o.out}", "in=" + ",".join(o.inputs)]
        for key, value in o.attrs.items():
            if isinstance(value, str):
                words.append(f"{key}={value}")
            else:
                words.append(f"{key}=" + ",".join(v if isinstance(v, str) else number(v) for v in value))
        for step in o.post:
            if step[0] == "e":
                words.append(f"post=e:{step[1]}:{number(float(step[2]))}:{number(float(step[3]))}")
            else:
                words.append(f"post=b:{step[1]}:{step[2]}")
        lines.append(" ".join(words))
    return lines, offset


def export(graph):
    graph_input = next(i.name for i in graph.model.graph.input if i.name not in graph.inits)
    graph_output = graph.model.graph.output[0].name
    fold_batch_norm(graph)
    fuse_layer_norm(graph)
    fuse_swish(graph)
    fuse_matmul_bias(graph)
    flat = flatten(graph)
    fuse_post_ops(flat, {graph_output})
    merge_linear_steps(flat)
    output = rename(flat, graph_input, graph_output)
    return flat, output


# ---- the three models -------------------------------------------------------------


def prepare(src, dims, has_shape_ops):
    graph = convert.load(src, dims)
    convert.clip_inputs_to_attributes(graph)
    # Shapes are inferred here, before the rewrites: ONNX knows no HardSwish at
    # the shipped opsets and stops inferring after one.
    graph.shapes = graph.inferred_shapes() if has_shape_ops else {}
    if has_shape_ops:
        convert.squeeze_to_reshape(graph, graph.shapes)
    convert.fold_into_conv_transpose(graph)
    convert.fold_scalar_affine_into_conv(graph)
    convert.hard_swish(graph)
    return graph


def export_det(src):
    return export(prepare(src, [1, 3, "H", "W"], False))


def export_cls(src):
    return export(prepare(src, [1, 3, *convert.CLS_SHAPE], True))


def export_rec(src):
    """Exported at two widths; the reshape entries that follow the width become -1."""
    first, output = export(prepare(src, [1, 3, convert.REC_HEIGHT, REC_FOLD_WIDTHS[0]], True))
    second, _ = export(prepare(src, [1, 3, convert.REC_HEIGHT, REC_FOLD_WIDTHS[1]], True))
    if len(first.ops) != len(second.ops) or first.consts.keys() != second.consts.keys():
        raise ConversionError("rec graphs exported at two widths differ in structure")
    for name, value in first.consts.items():
        if not np.array_equal(value, second.consts[name]):
            raise ConversionError(f"rec constant {name} depends on the width")
    for a, b in zip(first.ops, second.ops):
        if (a.kind, a.out, a.inputs, a.post) != (b.kind, b.out, b.inputs, b.post) or a.attrs.keys() != b.attrs.keys():
            raise ConversionError("rec graphs exported at two widths differ in structure")
        for key in a.attrs:
            if a.attrs[key] == b.attrs[key]:
                continue
            differing = [i for i, (x, y) in enumerate(zip(a.attrs[key], b.attrs[key])) if x != y]
            if a.kind != "reshape" or len(differing) != 1:
                raise ConversionError(f"rec {a.kind} {a.out}: {key} depends on the width")
            a.attrs[key][differing[0]] = -1
    return first, output


EXPORTERS = {"det": export_det, "cls": export_cls, "rec": export_rec}


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n", 1)[0])
    kind = parser.add_mutually_exclusive_group(required=True)
    for name in EXPORTERS:
        kind.add_argument(f"--{name}", dest="kind", action="store_const", const=name)
    parser.add_argument("src", help="model as shipped")
    parser.add_argument("dst", help="operation list to write")
    args = parser.parse_args(argv)

    try:
        flat, output = EXPORTERS[args.kind](args.src)
        lines, count = header_lines(flat, output)
    except (ConversionError, OSError) as error:
        print(f"export_dnnl.py: {args.src}: {error}", file=sys.stderr)
        return 1

    # Written beside the target and renamed, as convert.py does.
    tmp = args.dst + ".tmp"
    with open(tmp, "wb") as out:
        out.write(("\n".join(lines) + f"\ndata {count}\n").encode("ascii"))
        for value in flat.consts.values():
            out.write(value.astype("<f4").tobytes())
    os.replace(tmp, args.dst)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
