#!/usr/bin/python3
"""Writes data/tiny-seg.onnx: a stand-in for the matting network with the same input and output
names, so the kit's interface can be tested without the large model. Its alpha is 1 on saturated
red pixels and 0 elsewhere: sigmoid(40 * (r - g) - 20) on inputs scaled as (x - 128) / 256.
data/tiny-seg-64.onnx is the same network taking only 64x64 inputs."""
import os

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

w = numpy_helper.from_array(np.array([40.0, -40.0, 0.0], np.float32).reshape(1, 3, 1, 1), "w")
b = numpy_helper.from_array(np.array([-20.0], np.float32), "b")
nodes = [helper.make_node("Conv", ["input", "w", "b"], ["logit"], kernel_shape=[1, 1]),
         helper.make_node("Sigmoid", ["logit"], ["output"])]
for name, side in (("tiny-seg.onnx", "side"), ("tiny-seg-64.onnx", 64)):
    graph = helper.make_graph(nodes, "tiny_seg",
                              [helper.make_tensor_value_info("input", TensorProto.FLOAT, [1, 3, side, side])],
                              [helper.make_tensor_value_info("output", TensorProto.FLOAT, [1, 1, side, side])], [w, b])
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 11)], producer_name="kolv-tests")
    model.ir_version = 7
    onnx.checker.check_model(model)
    onnx.save(model, os.path.join(os.path.dirname(os.path.abspath(__file__)), "data", name))
