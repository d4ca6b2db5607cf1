"""Read the weights of a tfjs layers model (weights manifest + binary shards) into numpy arrays."""
import json
import os
import sys

import numpy as np

_DTYPES = {"float32": np.float32, "int32": np.int32}
_QUANT = {"uint8": np.uint8, "uint16": np.uint16}


def load(model_dir, stem):
    """Return {weight name: float32 array} for <model_dir>/<stem>-weights_manifest.json."""
    path = os.path.join(model_dir, f"{stem}-weights_manifest.json")
    try:
        groups = json.load(open(path))
    except (OSError, ValueError) as e:
        sys.exit(f"tfjs_weights: cannot read {path}: {e}")
    weights = {}
    for group in groups:
        buf = b"".join(open(os.path.join(model_dir, p), "rb").read() for p in group["paths"])
        off = 0
        for w in group["weights"]:
            shape = w["shape"]
            n = int(np.prod(shape)) if shape else 1
            q = w.get("quantization")
            if q:
                qt = _QUANT.get(q["dtype"])
                if qt is None:
                    sys.exit(f"tfjs_weights: unsupported quantization {q['dtype']} for {w['name']}")
                size = n * np.dtype(qt).itemsize
                a = np.frombuffer(buf, qt, n, off).astype(np.float32) * q["scale"] + q["min"]
            else:
                dt = _DTYPES.get(w["dtype"])
                if dt is None:
                    sys.exit(f"tfjs_weights: unsupported dtype {w['dtype']} for {w['name']}")
                size = n * 4
                a = np.frombuffer(buf, dt, n, off).astype(np.float32)
            off += size
            weights[w["name"]] = a.reshape(shape) if shape else a
        if off != len(buf):
            sys.exit(f"tfjs_weights: {stem}: manifest covers {off} of {len(buf)} bytes")
    return weights
