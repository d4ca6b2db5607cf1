#!/usr/bin/python3
"""Rebuild the SSD-MobileNetV1 face detector of the face-api npm package (tfjs weights) as ONNX.

usage: ssd_to_onnx.py <package model dir> <out.onnx> <out anchors.bin>

Graph input "input" 1x3xSxS RGB scaled to [-1, 1] (S = 512 as trained; the kit may use other multiples
of 32). Outputs the raw heads: "box_encodings" [1, N, 4] (ty, tx, th, tw; scales 10, 10, 5, 5) and
"class_logits" [1, N, 3] (class 1 is the face). Decoding against the anchors is left to the kit;
the anchors of a 512 input (float32 [N, 4] ymin, xmin, ymax, xmax) are written beside the model.
"""
import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import tfjs_weights  # noqa: E402
from onnx_graph import Graph  # noqa: E402

BN_EPS = 0.0010000000474974513
ANCHORS = 5118


def build(W):
    g = Graph()

    def same_pads(k, stride):
        # TF "SAME": stride 1 pads k//2 on each side; stride 2 pads 1 at the end of an even input and
        # 1 on each side of an odd one, which SAME_UPPER expresses for any input size.
        if k == 1:
            return (0, 0, 0, 0)
        return (k // 2,) * 4 if stride == 1 else "SAME_UPPER"

    def relu6(x):
        return g.op("Clip", [x], min=0.0, max=6.0)  # opset-10 attribute form; OpenCV 4.6 wants it

    def pointwise(x, prefix, stride):
        f = W[prefix + "/weights"]  # kh, kw, cin, cout
        y = g.conv(x, np.transpose(f, (3, 2, 0, 1)), W[prefix + "/convolution_bn_offset"], stride, same_pads(f.shape[0], stride))
        return relu6(y)

    def depthwise(x, prefix, stride):
        f = W[prefix + "/depthwise_weights"]  # kh, kw, c, 1
        gamma, beta, mean, var = (W[f"{prefix}/BatchNorm/{n}"] for n in ("gamma", "beta", "moving_mean", "moving_variance"))
        s = gamma / np.sqrt(var + BN_EPS)
        wt = np.transpose(f, (2, 3, 0, 1)) * s[:, None, None, None]
        return relu6(g.conv(x, wt, beta - mean * s, stride, same_pads(f.shape[0], stride), group=f.shape[2]))

    x = pointwise("input", "MobilenetV1/Conv2d_0_pointwise", 2)
    conv11 = None
    for i in range(1, 14):
        x = depthwise(x, f"MobilenetV1/Conv2d_{i}_depthwise", 2 if i in (2, 4, 6, 12) else 1)
        x = pointwise(x, f"MobilenetV1/Conv2d_{i}_pointwise", 1)
        if i == 11:
            conv11 = x
    c = [pointwise(x, "Prediction/Conv2d_0_pointwise", 1)]
    for i in range(1, 8):
        c.append(pointwise(c[-1], f"Prediction/Conv2d_{i}_pointwise", 2 if i % 2 else 1))
    heads = {"box_encodings": ("BoxEncodingPredictor", 4, []), "class_logits": ("ClassPredictor", 3, [])}
    for i, fm in enumerate([conv11, x, c[1], c[3], c[5], c[7]]):
        for kind, depth, parts in heads.values():
            p = f"Prediction/BoxPredictor_{i}/{kind}"
            y = g.conv(fm, np.transpose(W[p + "/weights"], (3, 2, 0, 1)), W[p + "/biases"])
            y = g.op("Transpose", [y], perm=[0, 2, 3, 1])
            # [1, -1, d] keeps the graph usable at other input sizes
            parts.append(g.op("Reshape", [y, g.const("shape", [1, -1, depth], np.int64)]))
    for out, (_, _, parts) in heads.items():
        g.op("Concat", parts, out, axis=1)
    graph = helper.make_graph(
        g.nodes, "ssd_mobilenetv1_face",
        [helper.make_tensor_value_info("input", TensorProto.FLOAT, [1, 3, "side", "side"])],
        [helper.make_tensor_value_info("box_encodings", TensorProto.FLOAT, [1, "anchors", 4]),
         helper.make_tensor_value_info("class_logits", TensorProto.FLOAT, [1, "anchors", 3])],
        g.inits)
    m = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 10)], producer_name="kolv-models")
    m.ir_version = 7
    onnx.checker.check_model(m)
    return m


def main(argv):
    if len(argv) != 4:
        sys.exit(__doc__)
    W = tfjs_weights.load(argv[1], "ssd_mobilenetv1_model")
    anchors = W["Output/extra_dim"].reshape(-1, 4).astype(np.float32)
    if anchors.shape[0] != ANCHORS:
        sys.exit(f"ssd_to_onnx.py: expected {ANCHORS} anchors, found {anchors.shape[0]}")
    m = build(W)
    onnx.save(m, argv[2] + ".tmp")
    anchors.tofile(argv[3] + ".tmp")
    os.replace(argv[2] + ".tmp", argv[2])
    os.replace(argv[3] + ".tmp", argv[3])
    print(f"ssd: saved {argv[2]} and {argv[3]}")


if __name__ == "__main__":
    main(sys.argv)
