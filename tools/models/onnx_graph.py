"""Small helper for writing ONNX graphs node by node (used by the face model converters)."""
import numpy as np
from onnx import helper, numpy_helper


class Graph:
    def __init__(self):
        self.nodes = []
        self.inits = []
        self._n = 0

    def name(self, prefix):
        self._n += 1
        return f"{prefix}_{self._n}"

    def const(self, prefix, arr, dtype=np.float32):
        n = self.name(prefix)
        self.inits.append(numpy_helper.from_array(np.ascontiguousarray(np.asarray(arr).astype(dtype)), n))
        return n

    def op(self, op_type, inputs, out=None, **attrs):
        out = out or self.name(op_type.lower())
        self.nodes.append(helper.make_node(op_type, inputs, [out], **attrs))
        return out

    def conv(self, x, weight_oihw, bias, stride=1, pads=(0, 0, 0, 0), group=1, out=None):
        """pads: explicit (top, left, bottom, right) or an ONNX auto_pad mode such as "SAME_UPPER"."""
        k = weight_oihw.shape[2:]
        inputs = [x, self.const("w", weight_oihw)]
        if bias is not None:
            inputs.append(self.const("b", bias))
        padding = {"auto_pad": pads} if isinstance(pads, str) else {"pads": list(pads)}
        return self.op("Conv", inputs, out, kernel_shape=list(k), strides=[stride, stride], group=group, **padding)
