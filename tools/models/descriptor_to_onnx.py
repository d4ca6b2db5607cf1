#!/usr/bin/python3
"""Rebuild the 128-d ResNet face descriptor of the face-api npm package (tfjs weights) as ONNX.

usage: descriptor_to_onnx.py <package model dir> <out.onnx>

Graph input "input" 1x3x150x150 RGB, normalised as (x - [122.782, 117.001, 104.298]) / 255;
output "descriptor" [1, 128]. Same-person chips land at a Euclidean distance below about 0.6.
"""
import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import tfjs_weights  # noqa: E402
from onnx_graph import Graph  # noqa: E402

SIDE = 150


def build(W):
    g = Graph()

    def conv(x, prefix, stride, relu, same):
        f = W[f"{prefix}/conv/filters"]  # kh, kw, cin, cout
        sw = W[f"{prefix}/scale/weights"]
        # the per-channel scale layer folds into the convolution
        wt = np.transpose(f, (3, 2, 0, 1)) * sw[:, None, None, None]
        bias = W[f"{prefix}/conv/bias"] * sw + W[f"{prefix}/scale/biases"]
        p = f.shape[0] // 2 if same else 0
        y = g.conv(x, wt, bias, stride, (p, p, p, p))
        return g.op("Relu", [y]) if relu else y

    def residual(x, prefix):
        o = conv(x, prefix + "/conv1", 1, True, True)
        o = conv(o, prefix + "/conv2", 1, False, True)
        return g.op("Relu", [g.op("Add", [o, x])])

    def residual_down(x, prefix, side, cin):
        o = conv(x, prefix + "/conv1", 2, True, False)
        o = conv(o, prefix + "/conv2", 1, False, True)
        cout = W[prefix + "/conv2/conv/filters"].shape[3]
        side_conv, side_pool = (side - 3) // 2 + 1, side // 2
        if side_conv != side_pool:  # the shortcut is one pixel larger: zero-pad the branch at bottom/right
            d = side_pool - side_conv
            o = g.op("Pad", [o, g.const("pads", [0, 0, 0, 0, 0, 0, d, d], np.int64)])
        short = g.op("AveragePool", [x], kernel_shape=[2, 2], strides=[2, 2])
        if cout != cin:  # the shortcut gains zero channels: an identity 1x1 convolution
            e = np.zeros((cout, cin, 1, 1), np.float32)
            e[np.arange(cin), np.arange(cin), 0, 0] = 1
            short = g.conv(short, e, None)
        return g.op("Relu", [g.op("Add", [o, short])]), side_pool, cout

    o = conv("input", "conv32_down", 2, True, False)  # 150 -> 72
    o = g.op("MaxPool", [o], kernel_shape=[3, 3], strides=[2, 2])  # -> 35
    side, ch = ((SIDE - 7) // 2 + 1 - 3) // 2 + 1, 32
    for p in ("conv32_1", "conv32_2", "conv32_3"):
        o = residual(o, p)
    o, side, ch = residual_down(o, "conv64_down", side, ch)
    for p in ("conv64_1", "conv64_2", "conv64_3"):
        o = residual(o, p)
    o, side, ch = residual_down(o, "conv128_down", side, ch)
    for p in ("conv128_1", "conv128_2"):
        o = residual(o, p)
    o, side, ch = residual_down(o, "conv256_down", side, ch)
    for p in ("conv256_1", "conv256_2"):
        o = residual(o, p)
    o, side, ch = residual_down(o, "conv256_down_out", side, ch)
    o = g.op("Flatten", [g.op("GlobalAveragePool", [o])], axis=1)
    # OpenCV 4.6 imports Gemm only with transB=1 and a [N, K] weight
    g.op("Gemm", [o, g.const("fc", W["fc"].T)], "descriptor", transB=1)
    graph = helper.make_graph(
        g.nodes, "face_descriptor_128",
        [helper.make_tensor_value_info("input", TensorProto.FLOAT, [1, 3, SIDE, SIDE])],
        [helper.make_tensor_value_info("descriptor", TensorProto.FLOAT, [1, 128])], g.inits)
    m = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 11)], producer_name="kolv-models")
    m.ir_version = 7
    onnx.checker.check_model(m)
    inferred = onnx.shape_inference.infer_shapes(m, strict_mode=True)
    dims = [d.dim_value for d in inferred.graph.output[0].type.tensor_type.shape.dim]
    if dims != [1, 128]:
        sys.exit(f"descriptor_to_onnx.py: graph output is {dims}, expected [1, 128]")
    return m


def main(argv):
    if len(argv) != 3:
        sys.exit(__doc__)
    m = build(tfjs_weights.load(argv[1], "face_recognition_model"))
    onnx.save(m, argv[2] + ".tmp")
    os.replace(argv[2] + ".tmp", argv[2])
    print(f"descriptor: saved {argv[2]}")


if __name__ == "__main__":
    main(sys.argv)
