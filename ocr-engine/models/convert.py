#!/usr/bin/python3
"""Rewrites the PP-OCRv4 ONNX models into graphs that OpenCV 4.6's DNN importer loads.

Usage: convert.py --det|--cls|--rec IN.onnx OUT.onnx

What the converted models take and give. Batch is always 1; inputs are float32 NCHW with
3 colour channels; one cv::dnn::Net per model may be reused across input sizes (OpenCV
re-plans it for each new size). check_convert.py feeds pixels scaled as x/127.5 - 1.

  det  input  "x" [1,3,H,W], H and W any multiples of 32 (declared as [1,3,576,1024]).
       output "sigmoid_0.tmp_0" [1,1,H,W]: per-pixel text probability, sigmoid applied.
  cls  input  "x" [1,3,48,192].
       output "softmax_0.tmp_0" [1,2]: softmax applied; index 0 = upright, 1 = turned 180.
  rec  input  "x" [1,3,48,W], any W >= 8.
       output "softmax_11.tmp_0" [1,T,6625], T = W/8 when W is a multiple of 8 (else
       floor(ceil(ceil(W/2)/2)/2)); softmax applied over the 6625 classes at each step:
       0 is the CTC blank, 1..6623 are the lines of dict.txt (the shipped keys file) in
       order, 6624 is the space character " ".

Why: OpenCV 4.6 rejects `Shape` of a tensor whose shape it only knows at run time and
`Clip` with min/max given as inputs, and fails to plan Squeeze, last-axis ReduceMean and
per-channel Mul/Add on the recogniser's 3-D tensors. Everything that only computes shapes
is therefore evaluated here, once, for a fixed input size; the recognition model is folded
at two widths and the one shape entry that follows the width becomes -1, so a single file
serves every line width. In the detector, what follows a ConvTranspose is folded into it
(see fold_into_conv_transpose).

Speed: OpenCV runs every node as a pass of its own and has fast paths for only some
shapes, so speed_up rewrites what is slow into what computes the same on a fast path
(per-layer scale and offset folded into convolutions, hard-swish as one layer, depthwise
5x5 convolutions as four 3x3 ones); check_convert.py proves the results unchanged.

Only Debian's python3-onnx and numpy are used, so the build needs nothing else.
"""

import argparse
import os
import sys

import numpy as np
import onnx
from onnx import helper, numpy_helper, shape_inference

# The two widths the recognition model is folded at; any two different multiples of 8 do.
REC_FOLD_WIDTHS = (320, 640)
REC_HEIGHT = 48
CLS_SHAPE = (48, 192)
# The size the detector's input is declared with (it runs at any size; see convert_det).
DET_DECLARED_SHAPE = (576, 1024)


class ConversionError(Exception):
    pass


def np_dtype(onnx_type):
    return onnx.mapping.TENSOR_TYPE_TO_NP_TYPE[onnx_type]


def attr(node, name, default=None):
    for a in node.attribute:
        if a.name == name:
            return helper.get_attribute_value(a)
    return default


def opset_version(model):
    for o in model.opset_import:
        if o.domain in ("", "ai.onnx"):
            return o.version
    raise ConversionError("model has no default-domain opset")


class Graph:
    """The graph as a node list plus initializers held as numpy arrays."""

    def __init__(self, model):
        self.model = model
        self.opset = opset_version(model)
        self.nodes = list(model.graph.node)
        self.inits = {t.name: numpy_helper.to_array(t) for t in model.graph.initializer}
        self.counter = 0

    def fresh(self, base):
        self.counter += 1
        return f"{base}.conv{self.counter}"

    def to_model(self):
        g = self.model.graph
        del g.node[:]
        g.node.extend(self.nodes)
        del g.initializer[:]
        g.initializer.extend(numpy_helper.from_array(v, k) for k, v in self.inits.items())
        # Shapes recorded for one fold size would be wrong for other sizes.
        del g.value_info[:]
        return self.model

    def inferred_shapes(self):
        """Maps every tensor name to its shape (tuple with None for unknown dims)."""
        inferred = shape_inference.infer_shapes(self.to_model())
        shapes = {}
        infos = list(inferred.graph.value_info) + list(inferred.graph.input) + list(inferred.graph.output)
        for vi in infos:
            t = vi.type.tensor_type
            if not t.HasField("shape"):
                continue
            shapes[vi.name] = tuple(d.dim_value if d.HasField("dim_value") else None for d in t.shape.dim)
        for name, value in self.inits.items():
            shapes[name] = value.shape
        return shapes

    def prune(self):
        """Drops nodes whose outputs nobody reads and initializers nobody uses."""
        needed = {o.name for o in self.model.graph.output}
        kept = []
        for node in reversed(self.nodes):
            if any(o in needed for o in node.output):
                kept.append(node)
                needed.update(i for i in node.input if i)
        self.nodes = list(reversed(kept))
        self.inits = {k: v for k, v in self.inits.items() if k in needed}


def set_input_shape(graph, dims):
    inputs = [i for i in graph.model.graph.input if i.name not in graph.inits]
    if len(inputs) != 1:
        raise ConversionError(f"expected one input, found {len(inputs)}")
    shape = inputs[0].type.tensor_type.shape
    if len(shape.dim) != len(dims):
        raise ConversionError(f"input has rank {len(shape.dim)}, expected {len(dims)}")
    for d, value in zip(shape.dim, dims):
        d.Clear()
        if isinstance(value, str):
            d.dim_param = value
        else:
            d.dim_value = value


def constants_to_initializers(graph):
    kept = []
    for node in graph.nodes:
        if node.op_type == "Constant":
            graph.inits[node.output[0]] = numpy_helper.to_array(attr(node, "value"))
        else:
            kept.append(node)
    graph.nodes = kept


# ---- constant folding -------------------------------------------------------------


def fold_slice(node, args, opset):
    data = args[0]
    if opset < 10:
        starts, ends = attr(node, "starts"), attr(node, "ends")
        axes = attr(node, "axes", list(range(len(starts))))
        steps = [1] * len(starts)
    else:
        starts, ends = args[1].tolist(), args[2].tolist()
        axes = args[3].tolist() if len(args) > 3 and args[3] is not None else list(range(len(starts)))
        steps = args[4].tolist() if len(args) > 4 and args[4] is not None else [1] * len(starts)
    index = [slice(None)] * data.ndim
    for start, end, axis, step in zip(starts, ends, axes, steps):
        index[axis] = slice(start, end, step)
    return data[tuple(index)]


def fold_axes(node, args, opset, input_form_from):
    if opset >= input_form_from:
        return args[1].tolist() if len(args) > 1 else None
    return attr(node, "axes")


def fold_reshape(data, shape):
    shape = [data.shape[i] if s == 0 else s for i, s in enumerate(shape.tolist())]
    return data.reshape(shape)


def fold_div(a, b):
    if np.issubdtype(a.dtype, np.integer):
        return (np.trunc(a / b)).astype(a.dtype)
    return a / b


def fold_node(node, args, opset):
    """Evaluates a node whose inputs are all known; returns its outputs or None."""
    op = node.op_type
    if op == "Identity":
        return [args[0]]
    if op == "Cast":
        return [args[0].astype(np_dtype(attr(node, "to")))]
    if op == "Concat":
        return [np.concatenate(args, axis=attr(node, "axis"))]
    if op == "Slice":
        return [fold_slice(node, args, opset)]
    if op == "Gather":
        return [np.take(args[0], args[1], axis=attr(node, "axis", 0))]
    if op == "Unsqueeze":
        out = args[0]
        axes = fold_axes(node, args, opset, 13)
        for axis in sorted(a if a >= 0 else a + out.ndim + len(axes) for a in axes):
            out = np.expand_dims(out, axis)
        return [out]
    if op == "Squeeze":
        axes = fold_axes(node, args, opset, 13)
        return [np.squeeze(args[0], axis=tuple(axes) if axes is not None else None)]
    if op == "Reshape":
        return [fold_reshape(args[0], args[1])]
    if op in ("Add", "Sub", "Mul", "Div"):
        a, b = args
        out = {"Add": np.add, "Sub": np.subtract, "Mul": np.multiply, "Div": fold_div}[op](a, b)
        return [np.asarray(out, dtype=np.result_type(a, b))]
    return None


def fold_once(graph):
    """One pass of Shape-to-constant and numpy folding; returns whether anything changed."""
    shapes = graph.inferred_shapes()
    kept = []
    changed = False
    for node in graph.nodes:
        outputs = None
        if node.op_type == "Shape":
            shape = shapes.get(node.input[0])
            if shape is not None and all(d is not None for d in shape):
                outputs = [np.array(shape, dtype=np.int64)]
        elif all(i in graph.inits for i in node.input if i):
            outputs = fold_node(node, [graph.inits[i] if i else None for i in node.input], graph.opset)
        if outputs is None:
            kept.append(node)
            continue
        for name, value in zip(node.output, outputs):
            graph.inits[name] = np.ascontiguousarray(value)
        changed = True
    graph.nodes = kept
    graph.prune()
    return changed


def fold(graph):
    while fold_once(graph):
        pass


# ---- rewrites of what OpenCV 4.6 cannot import ----------------------------------


def clip_inputs_to_attributes(graph):
    for node in graph.nodes:
        if node.op_type != "Clip" or len(node.input) == 1:
            continue
        bounds = {}
        for name, index in (("min", 1), ("max", 2)):
            if len(node.input) > index and node.input[index]:
                source = node.input[index]
                if source not in graph.inits:
                    raise ConversionError(f"Clip {node.name}: {name} is not a constant")
                bounds[name] = float(graph.inits[source].reshape(()))
        del node.input[1:]
        for name, value in bounds.items():
            node.attribute.append(helper.make_attribute(name, value))
    graph.prune()


def fold_into_conv_transpose(graph):
    """Folds a bias Add or a BatchNormalization that follows a ConvTranspose into its weights.

    OpenCV 4.6 fuses such layers into its deconvolution layer again each time the network
    is planned for a new input size, without undoing the previous fusion: the second input
    size gets the bias added twice and the scale applied twice. Folded here, there is
    nothing left for it to fuse.
    """
    readers = {}
    for node in graph.nodes:
        for name in node.input:
            readers.setdefault(name, []).append(node)
    outputs = {o.name for o in graph.model.graph.output}
    removed = set()
    for node in graph.nodes:
        if node.op_type != "ConvTranspose" or id(node) in removed or attr(node, "group", 1) != 1:
            continue
        while node.output[0] not in outputs and len(readers.get(node.output[0], [])) == 1:
            follower = readers[node.output[0]][0]
            weights = graph.inits[node.input[1]].astype(np.float64)
            channels = weights.shape[1]
            bias = graph.inits[node.input[2]].astype(np.float64) if len(node.input) > 2 else np.zeros(channels)
            if follower.op_type == "Add":
                other = [i for i in follower.input if i != node.output[0]]
                term = graph.inits.get(other[0]) if len(other) == 1 else None
                if term is None or term.size not in (1, channels) or term.shape not in ((), (1,), (channels, 1, 1), (1, channels, 1, 1)):
                    break
                bias = bias + term.reshape(-1).astype(np.float64)
            elif follower.op_type == "BatchNormalization" and all(i in graph.inits for i in follower.input[1:]):
                scale, beta, mean, var = (graph.inits[i].astype(np.float64) for i in follower.input[1:5])
                factor = scale / np.sqrt(var + attr(follower, "epsilon", 1e-5))
                weights = weights * factor.reshape(1, -1, 1, 1)
                bias = (bias - mean) * factor + beta
            else:
                break
            weight_name = graph.fresh(node.input[1])
            bias_name = graph.fresh(node.output[0] + ".bias")
            graph.inits[weight_name] = weights.astype(np.float32)
            graph.inits[bias_name] = np.broadcast_to(bias, (channels,)).astype(np.float32)
            del node.input[1:]
            node.input.extend([weight_name, bias_name])
            node.output[0] = follower.output[0]
            removed.add(id(follower))
            for name in follower.input:
                readers[name] = [r for r in readers.get(name, []) if r is not follower]
    graph.nodes = [n for n in graph.nodes if id(n) not in removed]
    graph.prune()


def readers_of(graph):
    readers = {}
    for node in graph.nodes:
        for name in node.input:
            readers.setdefault(name, []).append(node)
    for output in graph.model.graph.output:
        readers.setdefault(output.name, []).append(None)
    return readers


def scalar_operand(graph, node, data):
    """The constant operand of a two-input node whose other input is `data`, when it is one number."""
    others = [i for i in node.input if i != data]
    if len(node.input) != 2 or len(others) != 1:
        return None
    value = graph.inits.get(others[0])
    if value is None or value.size != 1 or value.ndim > 1:
        return None
    return float(value.reshape(()))


def fold_scalar_affine_into_conv(graph):
    """Folds Mul and Add by single constants that follow a convolution into its weights and bias.

    Every layer of the PP-OCRv4 backbones ends in such a pair (a learnable scale and
    offset); OpenCV runs each as a pass of its own over the feature map.
    """
    changed = True
    while changed:
        changed = False
        readers = readers_of(graph)
        for node in graph.nodes:
            if node.op_type != "Conv" or node.input[1] not in graph.inits:
                continue
            users = readers.get(node.output[0], [])
            if len(users) != 1 or users[0] is None or users[0].op_type not in ("Mul", "Add"):
                continue
            follower = users[0]
            value = scalar_operand(graph, follower, node.output[0])
            if value is None:
                continue
            weights = graph.inits[node.input[1]].astype(np.float64)
            channels = weights.shape[0]
            bias = graph.inits[node.input[2]].astype(np.float64) if len(node.input) > 2 else np.zeros(channels)
            if follower.op_type == "Mul":
                weights, bias = weights * value, bias * value
            else:
                bias = bias + value
            weight_name = graph.fresh(node.input[1])
            bias_name = graph.fresh(node.output[0] + ".bias")
            graph.inits[weight_name] = weights.astype(np.float32)
            graph.inits[bias_name] = bias.astype(np.float32)
            del node.input[1:]
            node.input.extend([weight_name, bias_name])
            node.output[0] = follower.output[0]
            graph.nodes = [n for n in graph.nodes if n is not follower]
            changed = True
            break
    graph.prune()


def fold_scalar_affine_into_next_conv(graph):
    """Folds x*a + b (single constants) that only feeds a convolution into it.

    Without padding every output reads only real inputs, so conv(a*x + b) is exactly
    conv with weights a*W and bias B + b*sum(W). With padding the border reads zeros
    where the interior reads b, so only the scale moves: conv_W(a*x + b) equals
    conv_aW(x + b/a) (the padding is zero in both), one pass over the map instead of two.
    """
    changed = True
    while changed:
        changed = False
        readers = readers_of(graph)
        producers = {o: n for n in graph.nodes for o in n.output}
        for conv in graph.nodes:
            if conv.op_type != "Conv" or conv.input[1] not in graph.inits:
                continue
            if attr(conv, "auto_pad", b"NOTSET") not in (b"NOTSET", "NOTSET"):
                continue
            padded = any(p != 0 for p in attr(conv, "pads", [0, 0, 0, 0]))
            add = producers.get(conv.input[0])
            if add is None or add.op_type != "Add" or len(readers.get(add.output[0], [])) != 1:
                continue
            mul = next((producers.get(i) for i in add.input if i in producers), None)
            if mul is None or mul.op_type != "Mul" or len(readers.get(mul.output[0], [])) != 1:
                continue
            offset = scalar_operand(graph, add, mul.output[0])
            data = next((i for i in mul.input if i not in graph.inits), None)
            scale = scalar_operand(graph, mul, data) if data is not None else None
            if offset is None or scale is None or (padded and scale == 0.0):
                continue
            weights = graph.inits[conv.input[1]].astype(np.float64)
            weight_name = graph.fresh(conv.input[1])
            graph.inits[weight_name] = (weights * scale).astype(np.float32)
            if padded:
                offset_name = graph.fresh(add.output[0] + ".offset")
                graph.inits[offset_name] = np.array(offset / scale, dtype=np.float32)
                del add.input[:]
                add.input.extend([data, offset_name])
                conv.input[1] = weight_name
                graph.nodes = [n for n in graph.nodes if n is not mul]
            else:
                channels = weights.shape[0]
                bias = graph.inits[conv.input[2]].astype(np.float64) if len(conv.input) > 2 else np.zeros(channels)
                bias = bias + offset * weights.reshape(channels, -1).sum(axis=1)
                bias_name = graph.fresh(conv.output[0] + ".bias")
                graph.inits[bias_name] = bias.astype(np.float32)
                del conv.input[:]
                conv.input.extend([data, weight_name, bias_name])
                graph.nodes = [n for n in graph.nodes if n is not mul and n is not add]
            changed = True
            break
    graph.prune()


def hard_swish(graph):
    """Replaces x * Clip(x + 3, 0, 6) / 6 by one HardSwish, which OpenCV fuses into the convolution before it."""
    readers = readers_of(graph)
    producers = {o: n for n in graph.nodes for o in n.output}
    removed = set()
    for div in graph.nodes:
        if div.op_type != "Div" or scalar_operand(graph, div, div.input[0]) != 6.0:
            continue
        mul = producers.get(div.input[0])
        if mul is None or mul.op_type != "Mul" or len(mul.input) != 2:
            continue
        clip = next((producers[i] for i in mul.input if i in producers and producers[i].op_type == "Clip"), None)
        if clip is None or attr(clip, "min") != 0.0 or attr(clip, "max") != 6.0 or len(clip.input) != 1:
            continue
        add = producers.get(clip.input[0])
        x = next((i for i in mul.input if i != clip.output[0]), None)
        if add is None or add.op_type != "Add" or x not in add.input or scalar_operand(graph, add, x) != 3.0:
            continue
        if any(len(readers.get(n.output[0], [])) != 1 for n in (mul, clip, add)):
            continue
        removed.update(id(n) for n in (mul, clip, add))
        div.op_type = "HardSwish"
        del div.input[:]
        div.input.append(x)
    graph.nodes = [n for n in graph.nodes if id(n) not in removed]
    graph.prune()


def speed_up(graph):
    """Rewrites that only make OpenCV faster; the graph computes the same function."""
    fold_scalar_affine_into_conv(graph)
    hard_swish(graph)
    fold_scalar_affine_into_next_conv(graph)
    split_depthwise_5x5(graph)


# Where each 3x3 part of a 5x5 kernel starts (row, column), and which of its rows and
# columns it leaves to another part so that every tap is counted once: the middle row
# belongs to the upper parts, the middle column to the left ones.
DEPTHWISE_5X5_PARTS = ((0, 0), (0, 2), (2, 0), (2, 2))


def split_depthwise_5x5(graph):
    """Runs each depthwise 5x5 convolution as four depthwise 3x3 ones whose results are added.

    OpenCV 4.6 has a vectorised depthwise path for 3x3 kernels only; a 5x5 depthwise
    convolution falls to its general path, which costs ~40x more per pixel (a third of the
    recogniser's time, a sixth of the detector's). Each 3x3 part reads the input where its
    taps sit in the 5x5 window: padded 2 - r0 above and r0 below (same for columns), it
    gives an output of the original size, with any stride.
    """
    nodes = []
    for node in graph.nodes:
        weights = graph.inits.get(node.input[1]) if node.op_type == "Conv" and len(node.input) > 1 else None
        if (
            weights is None
            or weights.shape[1:] != (1, 5, 5)
            or attr(node, "group", 1) != weights.shape[0]
            or list(attr(node, "pads", [0, 0, 0, 0])) != [2, 2, 2, 2]
            or list(attr(node, "dilations", [1, 1])) != [1, 1]
            or attr(node, "auto_pad", b"NOTSET") not in (b"NOTSET", "NOTSET")
        ):
            nodes.append(node)
            continue
        channels = weights.shape[0]
        strides = list(attr(node, "strides", [1, 1]))
        parts = []
        for index, (r0, c0) in enumerate(DEPTHWISE_5X5_PARTS):
            kernel = weights[:, :, r0 : r0 + 3, c0 : c0 + 3].copy()
            if r0 == 2:
                kernel[:, :, 0, :] = 0
            if c0 == 2:
                kernel[:, :, :, 0] = 0
            kernel_name = graph.fresh(node.input[1])
            graph.inits[kernel_name] = kernel
            inputs = [node.input[0], kernel_name]
            if index == 0 and len(node.input) > 2:
                inputs.append(node.input[2])
            part = graph.fresh(node.output[0] + ".part")
            parts.append(part)
            nodes.append(
                helper.make_node(
                    "Conv",
                    inputs,
                    [part],
                    name=part,
                    group=channels,
                    kernel_shape=[3, 3],
                    pads=[2 - r0, 2 - c0, r0, c0],
                    strides=strides,
                )
            )
        total = parts[0]
        for index, part in enumerate(parts[1:], start=1):
            out = node.output[0] if index == len(parts) - 1 else graph.fresh(node.output[0] + ".sum")
            nodes.append(helper.make_node("Add", [total, part], [out], name=out))
            total = out
    graph.nodes = nodes


def squeeze_to_reshape(graph, shapes):
    for node in graph.nodes:
        if node.op_type != "Squeeze":
            continue
        out_shape = shapes.get(node.output[0])
        if out_shape is None or None in out_shape:
            raise ConversionError(f"Squeeze {node.name}: output shape unknown")
        target = graph.fresh(node.output[0] + ".shape")
        graph.inits[target] = np.array(out_shape, dtype=np.int64)
        data = node.input[0]
        node.op_type = "Reshape"
        del node.input[:]
        node.input.extend([data, target])
        del node.attribute[:]


def reduce_mean_to_matmul(graph, shapes):
    """ReduceMean over the last axis as x @ ones(C,1)/C, which OpenCV runs as a dense layer."""
    for node in graph.nodes:
        if node.op_type != "ReduceMean":
            continue
        shape = shapes.get(node.input[0])
        axes = attr(node, "axes")
        if shape is None or axes is None or len(axes) != 1 or axes[0] not in (-1, len(shape) - 1):
            raise ConversionError(f"ReduceMean {node.name}: only the last axis is supported")
        if attr(node, "keepdims", 1) != 1:
            raise ConversionError(f"ReduceMean {node.name}: keepdims=0 is not supported")
        channels = shape[-1]
        weights = graph.fresh(node.output[0] + ".mean")
        graph.inits[weights] = np.full((channels, 1), 1.0 / channels, dtype=np.float32)
        node.op_type = "MatMul"
        node.input.append(weights)
        del node.attribute[:]


def wrap_channel_ops(graph, shapes):
    """Per-channel Mul/Add of a [1,T,C] tensor with [C] weights as Reshape(-1,C), op, Reshape(1,-1,C).

    OpenCV 4.6 cannot plan a 1-D constant against a 3-D tensor (its shape computation
    fails); against a 2-D [T,C] tensor it applies the weights per column as intended.
    """
    nodes = []
    for node in graph.nodes:
        if node.op_type not in ("Mul", "Add") or len(node.input) != 2:
            nodes.append(node)
            continue
        a, b = node.input
        weight, data = (a, b) if a in graph.inits else (b, a)
        shape = shapes.get(data)
        w = graph.inits.get(weight)
        if w is None or data in graph.inits or w.ndim != 1 or w.size == 1 or shape is None or len(shape) != 3:
            nodes.append(node)
            continue
        channels = w.size
        if shape[-1] != channels:
            raise ConversionError(f"{node.op_type} {node.name}: weights of {channels} against shape {shape}")
        flat_shape = graph.fresh(node.output[0] + ".flat")
        back_shape = graph.fresh(node.output[0] + ".back")
        graph.inits[flat_shape] = np.array([-1, channels], dtype=np.int64)
        graph.inits[back_shape] = np.array([1, -1, channels], dtype=np.int64)
        flat = graph.fresh(node.output[0] + ".in2d")
        result = graph.fresh(node.output[0] + ".out2d")
        nodes.append(helper.make_node("Reshape", [data, flat_shape], [flat], name=flat))
        nodes.append(helper.make_node(node.op_type, [flat, weight], [result], name=node.name))
        nodes.append(helper.make_node("Reshape", [result, back_shape], [node.output[0]], name=result))
    graph.nodes = nodes


# ---- the three models -------------------------------------------------------------


def load(path, input_dims):
    graph = Graph(onnx.load(path))
    set_input_shape(graph, input_dims)
    constants_to_initializers(graph)
    fold(graph)
    return graph


def convert_det(src):
    # The detector holds no shape arithmetic: its size can stay free.
    graph = load(src, [1, 3, "H", "W"])
    clip_inputs_to_attributes(graph)
    fold_into_conv_transpose(graph)
    speed_up(graph)
    # Declared with a concrete size, OpenCV sees at import that the attention blocks'
    # x * weights multiplies a [1,C,H,W] map by [1,C,1,1] and makes it a per-channel
    # scale; with a free size it plans a general broadcast, ~4x slower. It re-plans for
    # every input size it is given, so any multiple of 32 still runs.
    set_input_shape(graph, [1, 3, *DET_DECLARED_SHAPE])
    return graph


def convert_cls(src):
    graph = load(src, [1, 3, *CLS_SHAPE])
    clip_inputs_to_attributes(graph)
    shapes = graph.inferred_shapes()
    squeeze_to_reshape(graph, shapes)
    speed_up(graph)
    return graph


def convert_rec_at(src, width):
    graph = load(src, [1, 3, REC_HEIGHT, width])
    clip_inputs_to_attributes(graph)
    shapes = graph.inferred_shapes()
    squeeze_to_reshape(graph, shapes)
    reduce_mean_to_matmul(graph, shapes)
    wrap_channel_ops(graph, shapes)
    speed_up(graph)
    return graph


def convert_rec(src):
    """Folds at two widths; the single shape entry that differs is the width's and becomes -1."""
    first, second = (convert_rec_at(src, w) for w in REC_FOLD_WIDTHS)
    if [n.SerializeToString() for n in first.nodes] != [n.SerializeToString() for n in second.nodes]:
        raise ConversionError("rec graphs folded at two widths differ in structure")
    if first.inits.keys() != second.inits.keys():
        raise ConversionError("rec graphs folded at two widths differ in constants")
    for name, a in first.inits.items():
        b = second.inits[name]
        if a.shape != b.shape:
            raise ConversionError(f"rec constant {name} changes shape with the width")
        if np.array_equal(a, b):
            continue
        differing = np.flatnonzero(a != b)
        if a.dtype != np.int64 or a.ndim != 1 or differing.size != 1:
            raise ConversionError(f"rec constant {name} depends on the width in more than one entry")
        a[differing[0]] = -1
    # The input keeps a concrete width: OpenCV plans broadcasts at import from the declared
    # shape and takes a symbolic dimension as 0, which breaks the layer-norm division.
    # It re-plans for every input size it is given, so any width still runs.
    return first


CONVERTERS = {"det": convert_det, "cls": convert_cls, "rec": convert_rec}


def check_supported(graph):
    """Fails the build on what OpenCV 4.6 is known to reject, rather than at run time."""
    for node in graph.nodes:
        if node.op_type in ("Shape", "Constant", "Squeeze", "ReduceMean"):
            raise ConversionError(f"{node.op_type} {node.name} is left in the graph")
        if node.op_type == "Clip" and len(node.input) != 1:
            raise ConversionError(f"Clip {node.name} still has min/max inputs")


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n", 1)[0])
    kind = parser.add_mutually_exclusive_group(required=True)
    for name in CONVERTERS:
        kind.add_argument(f"--{name}", dest="kind", action="store_const", const=name)
    parser.add_argument("src", help="model as shipped")
    parser.add_argument("dst", help="converted model to write")
    args = parser.parse_args(argv)

    try:
        graph = CONVERTERS[args.kind](args.src)
        check_supported(graph)
        model = graph.to_model()
    except (ConversionError, OSError) as error:
        print(f"convert.py: {args.src}: {error}", file=sys.stderr)
        return 1

    # Written beside the target and renamed, so an interrupted build never leaves a
    # truncated model that looks up to date.
    tmp = args.dst + ".tmp"
    onnx.save(model, tmp)
    os.replace(tmp, args.dst)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
