#!/usr/bin/python3
"""Proves the model conversion: the converted models, run by OpenCV DNN, give the outputs of
the graphs as shipped, which a small numpy evaluator runs here (OpenCV cannot load them, and
this onnx has no reference evaluator).

Usage: check_convert.py ORIGINAL_ASSETS_DIR CONVERTED_DIR
"""

import sys

import cv2
import numpy as np
import onnx
from onnx import helper, numpy_helper

TOLERANCE = 1e-4

ORIGINALS = {
    "det": "ch_PP-OCRv4_det_infer.onnx",
    "cls": "ch_ppocr_mobile_v2.0_cls_infer.onnx",
    "rec": "ch_PP-OCRv4_rec_infer.onnx",
}
KEYS = "ppocr_keys_v1.txt"


# ---- numpy evaluator of the original graphs ----------------------------------------


def attr(node, name, default=None):
    for a in node.attribute:
        if a.name == name:
            return helper.get_attribute_value(a)
    return default


def pad_nchw(x, pads):
    top, left, bottom, right = pads
    return np.pad(x, ((0, 0), (0, 0), (top, bottom), (left, right)))


def windows(x, kernel, strides, dilations, out_hw):
    """Yields (i, j, view) with view[n, c, oh, ow] = x[n, c, oh*s + i*d, ow*s + j*d]."""
    (sh, sw), (dh, dw), (oh, ow) = strides, dilations, out_hw
    for i in range(kernel[0]):
        for j in range(kernel[1]):
            yield i, j, x[:, :, i * dh : i * dh + sh * (oh - 1) + 1 : sh, j * dw : j * dw + sw * (ow - 1) + 1 : sw]


def out_size(size, kernel, stride, dilation):
    return (size - dilation * (kernel - 1) - 1) // stride + 1


def conv(node, x, w, b=None):
    group = attr(node, "group", 1)
    kernel = w.shape[2:]
    strides = attr(node, "strides", [1, 1])
    dilations = attr(node, "dilations", [1, 1])
    x = pad_nchw(x, attr(node, "pads", [0, 0, 0, 0]))
    n, _, h, wd = x.shape
    m, cg = w.shape[:2]
    oh, ow = (out_size(s, k, st, d) for s, k, st, d in zip((h, wd), kernel, strides, dilations))
    wg = w.reshape(group, m // group, cg, *kernel)
    out = np.zeros((n, group, m // group, oh * ow), dtype=x.dtype)
    for i, j, view in windows(x, kernel, strides, dilations, (oh, ow)):
        patch = np.ascontiguousarray(view).reshape(n, group, cg, oh * ow)
        if group == 1:
            # One plain matrix product, which numpy hands to BLAS.
            out[:, 0] += np.ascontiguousarray(wg[0, :, :, i, j]) @ patch[:, 0]
        else:
            out += np.einsum("gmc,ngcp->ngmp", wg[:, :, :, i, j], patch)
    out = out.reshape(n, m, oh, ow)
    if b is not None:
        out += b.reshape(1, -1, 1, 1)
    return out


def conv_transpose(node, x, w, b=None):
    if attr(node, "group", 1) != 1 or attr(node, "output_padding") or attr(node, "output_shape"):
        raise NotImplementedError("ConvTranspose beyond group=1 without output padding")
    kh, kw = w.shape[2:]
    sh, sw = attr(node, "strides", [1, 1])
    dh, dw = attr(node, "dilations", [1, 1])
    top, left, bottom, right = attr(node, "pads", [0, 0, 0, 0])
    n, _, h, wd = x.shape
    full = np.zeros((n, w.shape[1], (h - 1) * sh + dh * (kh - 1) + 1, (wd - 1) * sw + dw * (kw - 1) + 1), dtype=x.dtype)
    for i in range(kh):
        for j in range(kw):
            contribution = np.einsum("nchw,cm->nmhw", x, w[:, :, i, j])
            full[:, :, i * dh : i * dh + sh * (h - 1) + 1 : sh, j * dw : j * dw + sw * (wd - 1) + 1 : sw] += contribution
    out = full[:, :, top : full.shape[2] - bottom, left : full.shape[3] - right]
    if b is not None:
        out = out + b.reshape(1, -1, 1, 1)
    return out


def pool(node, x, reduce):
    kernel = attr(node, "kernel_shape")
    strides = attr(node, "strides", [1, 1])
    pads = attr(node, "pads", [0, 0, 0, 0])
    if any(pads) or attr(node, "ceil_mode", 0):
        raise NotImplementedError("padded or ceil-mode pooling")
    oh, ow = (out_size(s, k, st, 1) for s, k, st in zip(x.shape[2:], kernel, strides))
    views = [v for _, _, v in windows(x, kernel, strides, (1, 1), (oh, ow))]
    return reduce(np.stack(views), axis=0)


def resize(node, opset, x, *rest):
    mode = attr(node, "mode", b"nearest").decode()
    transform = attr(node, "coordinate_transformation_mode", b"half_pixel").decode()
    rounding = attr(node, "nearest_mode", b"round_prefer_floor").decode()
    if opset < 11 or (mode, transform, rounding) != ("nearest", "asymmetric", "floor"):
        raise NotImplementedError(f"Resize {mode}/{transform}/{rounding}")
    scales = rest[1] if len(rest) > 1 and rest[1] is not None and rest[1].size else None
    if scales is None:
        scales = np.asarray(rest[2], dtype=np.float64) / np.asarray(x.shape)
    out = x
    for axis, scale in enumerate(scales.tolist()):
        # asymmetric + floor: output index i reads input index floor(i / scale).
        index = np.floor(np.arange(int(np.floor(x.shape[axis] * scale))) / scale).astype(np.int64)
        out = np.take(out, np.minimum(index, x.shape[axis] - 1), axis=axis)
    return out


def slice_op(node, opset, data, *rest):
    if opset < 10:
        starts, ends = attr(node, "starts"), attr(node, "ends")
        axes = attr(node, "axes", list(range(len(starts))))
        steps = [1] * len(starts)
    else:
        starts, ends = rest[0].tolist(), rest[1].tolist()
        axes = rest[2].tolist() if len(rest) > 2 else list(range(len(starts)))
        steps = rest[3].tolist() if len(rest) > 3 else [1] * len(starts)
    index = [slice(None)] * data.ndim
    for start, end, axis, step in zip(starts, ends, axes, steps):
        index[axis] = slice(start, end, step)
    return data[tuple(index)]


def reshape(data, shape):
    return data.reshape([data.shape[i] if s == 0 else s for i, s in enumerate(shape.tolist())])


def softmax(node, opset, x):
    axis = attr(node, "axis", 1 if opset < 13 else -1)
    axis = axis % x.ndim
    # Before opset 13 Softmax flattens everything from `axis` on into one row.
    rows = x.reshape(int(np.prod(x.shape[:axis])), -1) if opset < 13 else np.moveaxis(x, axis, -1)
    e = np.exp(rows - rows.max(axis=-1, keepdims=True))
    out = e / e.sum(axis=-1, keepdims=True)
    return out.reshape(x.shape) if opset < 13 else np.moveaxis(out, -1, axis)


def clip(node, opset, x, *bounds):
    if opset < 11:
        low, high = attr(node, "min", -np.inf), attr(node, "max", np.inf)
    else:
        low = bounds[0] if len(bounds) > 0 and bounds[0] is not None else -np.inf
        high = bounds[1] if len(bounds) > 1 and bounds[1] is not None else np.inf
    return np.clip(x, low, high)


def batch_norm(node, x, scale, bias, mean, var):
    def per_channel(v):
        return v.reshape(1, -1, *([1] * (x.ndim - 2)))

    eps = attr(node, "epsilon", 1e-5)
    return (x - per_channel(mean)) / np.sqrt(per_channel(var) + eps) * per_channel(scale) + per_channel(bias)


def float_dtype(t):
    # Evaluate in float64 so the reference carries no rounding of its own.
    np_type = onnx.mapping.TENSOR_TYPE_TO_NP_TYPE[t]
    return np.float64 if np_type == np.float32 else np_type


OPS = {
    "Conv": lambda n, o, *a: conv(n, *a),
    "ConvTranspose": lambda n, o, *a: conv_transpose(n, *a),
    "BatchNormalization": lambda n, o, *a: batch_norm(n, *a),
    "Relu": lambda n, o, x: np.maximum(x, 0),
    "Sigmoid": lambda n, o, x: 1 / (1 + np.exp(-x)),
    "HardSigmoid": lambda n, o, x: np.clip(attr(n, "alpha", 0.2) * x + attr(n, "beta", 0.5), 0, 1),
    "Clip": clip,
    "Add": lambda n, o, a, b: a + b,
    "Sub": lambda n, o, a, b: a - b,
    "Mul": lambda n, o, a, b: a * b,
    "Div": lambda n, o, a, b: a / b if a.dtype.kind == "f" else np.trunc(a / b).astype(a.dtype),
    "Pow": lambda n, o, a, b: np.power(a, b),
    "Sqrt": lambda n, o, x: np.sqrt(x),
    "MatMul": lambda n, o, a, b: np.matmul(a, b),
    "GlobalAveragePool": lambda n, o, x: x.mean(axis=(2, 3), keepdims=True),
    "AveragePool": lambda n, o, x: pool(n, x, np.mean),
    "MaxPool": lambda n, o, x: pool(n, x, np.max),
    "Resize": resize,
    "Concat": lambda n, o, *a: np.concatenate(a, axis=attr(n, "axis")),
    "Shape": lambda n, o, x: np.array(x.shape, dtype=np.int64),
    "Cast": lambda n, o, x: x.astype(float_dtype(attr(n, "to"))),
    "Slice": slice_op,
    "Reshape": lambda n, o, x, s: reshape(x, s),
    "Transpose": lambda n, o, x: np.transpose(x, attr(n, "perm")),
    "ReduceMean": lambda n, o, x: x.mean(axis=tuple(attr(n, "axes")), keepdims=bool(attr(n, "keepdims", 1))),
    "Squeeze": lambda n, o, x: np.squeeze(x, axis=tuple(attr(n, "axes"))),
    "Softmax": softmax,
    "Identity": lambda n, o, x: x,
}


def as_reference(value):
    return value.astype(np.float64) if value.dtype == np.float32 else value


def evaluate(model, x):
    """Runs the graph as shipped on x and returns its first output."""
    opset = next(o.version for o in model.opset_import if o.domain in ("", "ai.onnx"))
    values = {t.name: as_reference(numpy_helper.to_array(t)) for t in model.graph.initializer}
    values[model.graph.input[0].name] = as_reference(x)
    for node in model.graph.node:
        if node.op_type == "Constant":
            values[node.output[0]] = as_reference(numpy_helper.to_array(attr(node, "value")))
            continue
        if node.op_type not in OPS:
            raise NotImplementedError(f"evaluator has no {node.op_type}")
        args = [values[i] if i else None for i in node.input]
        values[node.output[0]] = OPS[node.op_type](node, opset, *args)
    return values[model.graph.output[0].name]


# ---- the comparison ---------------------------------------------------------------


def random_input(height, width, seed):
    # The range of a normalised picture.
    return np.random.default_rng(seed).uniform(-1, 1, (1, 3, height, width)).astype(np.float32)


def text_input(height, width, text):
    """A rendered dark-on-light line scaled to [-1, 1]: unlike noise, it gives confident scores
    and a detection map that is not all near zero."""
    picture = np.full((height, width, 3), 235, dtype=np.uint8)
    scale = height / 40
    cv2.putText(picture, text, (2, int(height * 0.7)), cv2.FONT_HERSHEY_SIMPLEX, scale, (20, 20, 20), max(1, int(scale * 2)))
    return (picture.astype(np.float32) / 127.5 - 1).transpose(2, 0, 1)[None].copy()


# (model, what the input is, the input). One network per model runs its cases in order, as
# the engine reuses it: OpenCV re-plans for each new size, and a model can be right at the
# first size and wrong at the next. rec runs at widths other than those it was folded at,
# because its converted graph must not depend on the width.
CASES = [
    ("cls", "random 48x192", lambda: random_input(48, 192, 1)),
    ("cls", "text 48x192", lambda: text_input(48, 192, "Start game")),
    ("rec", "random 48x40", lambda: random_input(48, 40, 2)),
    ("rec", "random 48x100 (not a multiple of 8)", lambda: random_input(48, 100, 3)),
    ("rec", "text 48x256", lambda: text_input(48, 256, "Options 42")),
    ("det", "random 64x96", lambda: random_input(64, 96, 5)),
    ("det", "text 96x160", lambda: text_input(96, 160, "HP 100")),
]

# Sizes OpenCV must accept that are too large to evaluate here, with the output shape expected.
SHAPE_CASES = [
    ("rec", (48, 1200), (1, 150, None)),
    ("det", (576, 1024), (1, 1, 576, 1024)),
    ("det", (320, 320), (1, 1, 320, 320)),
]


def load_nets(converted, failures):
    nets = {}
    for model in ORIGINALS:
        try:
            nets[model] = cv2.dnn.readNetFromONNX(f"{converted}/{model}.onnx")
        except cv2.error as error:
            failures.append(f"{model}: OpenCV does not load it: {error}")
    return nets


def forward(net, x):
    """The converted model's output, or the text of OpenCV's refusal."""
    try:
        net.setInput(x)
        return net.forward(), None
    except cv2.error as error:
        return None, str(error).strip().splitlines()[-1]


def main(argv):
    if len(argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    assets, converted = argv
    originals = {k: onnx.load(f"{assets}/{v}") for k, v in ORIGINALS.items()}
    failures = []
    nets = load_nets(converted, failures)

    for model, what, make in CASES:
        if model not in nets:
            continue
        x = make()
        got, error = forward(nets[model], x)
        if error:
            failures.append(f"{model} {what}: OpenCV fails: {error}")
            continue
        expected = evaluate(originals[model], x)
        if got.shape != expected.shape:
            failures.append(f"{model} {what}: shape {got.shape}, expected {expected.shape}")
            continue
        diff = float(np.max(np.abs(got - expected)))
        print(f"{model} {what}: max abs diff {diff:.2e} (outputs {expected.min():.3g}..{expected.max():.3g})")
        if not diff <= TOLERANCE:
            failures.append(f"{model} {what}: max abs diff {diff:.2e} > {TOLERANCE}")

    # The recogniser's classes are the blank, every line of the keys file, and the space.
    with open(f"{converted}/dict.txt", encoding="utf-8") as f:
        keys = f.read().splitlines()
    with open(f"{assets}/{KEYS}", encoding="utf-8") as f:
        if f.read().splitlines() != keys:
            failures.append("dict.txt differs from the shipped keys")
    for model, (h, w), expected in SHAPE_CASES:
        if model not in nets:
            continue
        expected = tuple(len(keys) + 2 if e is None else e for e in expected)
        got, error = forward(nets[model], random_input(h, w, 6))
        shape = error or got.shape
        print(f"{model} {h}x{w}: output {shape}")
        if shape != expected:
            failures.append(f"{model} {h}x{w}: output {shape}, expected {expected}")

    for failure in failures:
        print("FAIL", failure, file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
