#!/usr/bin/python3
"""Writes tiny ONNX models shaped like the face detector and recogniser.

Tests and the benchmark run it with a JSON description of the models on
standard input:

  {"detector": {"path": ..., "cells": [{"stride": 8, "index": k, "cls": 1,
                 "obj": 1, "bbox": [4 values], "kps": [10 values]}],
                "extra": {"bbox_8": 1}, "double": ["cls_8"], "omit": ["kps_32"]},
   "embedder": {"path": ..., "fail_above": 200, "offset": 0, "double": false}}

The detector answers the chosen cells (every other value 0) on the twelve
outputs cls_S, obj_S, bbox_S and kps_S for S = 8, 16, 32, whatever its input
[1,3,640,640] shows, except that an all-black input finds nothing (its cls_S
are multiplied by min(largest input value, 1)); "extra" appends that many
zeros to an output, "double" stores an output as float64, "omit" leaves it
out.

The recogniser maps its input [1,3,112,112] to the first 128 input values
plus "offset"; when the largest input value is above "fail_above" it answers
129 values instead, so a test can make it fail on one face and not another.
"""

import json
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

OPSET = 13
IR_VERSION = 8


def save(graph, path):
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", OPSET)])
    model.ir_version = IR_VERSION
    onnx.checker.check_model(model)
    onnx.save(model, path)


def detector(spec):
    widths = {"cls": 1, "obj": 1, "bbox": 4, "kps": 10}
    values = {}
    for stride in (8, 16, 32):
        cells = (640 // stride) ** 2
        for kind, width in widths.items():
            values[f"{kind}_{stride}"] = np.zeros((cells, width), dtype=np.float64)
    for cell in spec.get("cells", []):
        stride, index = cell["stride"], cell["index"]
        for kind in widths:
            if kind in cell:
                values[f"{kind}_{stride}"][index, :] = cell[kind]

    extra = spec.get("extra", {})
    double = set(spec.get("double", []))
    omit = set(spec.get("omit", []))
    nodes = [
        helper.make_node("ReduceMax", ["input"], ["largest"], keepdims=0),
        helper.make_node("Constant", [], ["one"],
                         value=numpy_helper.from_array(np.array(1, dtype=np.float32), "one")),
        helper.make_node("Min", ["largest", "one"], ["lit"]),
    ]
    outputs = []
    for name, table in values.items():
        if name in omit:
            continue
        flat = table.reshape(-1)
        if extra.get(name, 0) > 0:
            flat = np.concatenate([flat, np.zeros(extra[name])])
        kind = TensorProto.DOUBLE if name in double else TensorProto.FLOAT
        array = flat.astype(np.float64 if name in double else np.float32).reshape(1, -1)
        value = numpy_helper.from_array(array, name + "_value")
        if name.startswith("cls_"):
            lit = "lit"
            if name in double:
                nodes.append(helper.make_node("Cast", ["lit"], [name + "_lit"],
                                              to=TensorProto.DOUBLE))
                lit = name + "_lit"
            nodes.append(helper.make_node("Constant", [], [name + "_table"], value=value))
            nodes.append(helper.make_node("Mul", [name + "_table", lit], [name]))
        else:
            nodes.append(helper.make_node("Constant", [], [name], value=value))
        outputs.append(helper.make_tensor_value_info(name, kind, list(array.shape)))
    graph = helper.make_graph(
        nodes, "tiny_detector",
        [helper.make_tensor_value_info("input", TensorProto.FLOAT, [1, 3, 640, 640])], outputs)
    save(graph, spec["path"])


def embedder(spec):
    def const(name, array):
        return helper.make_node("Constant", [], [name], value=numpy_helper.from_array(array, name))

    nodes = [
        const("flat_shape", np.array([1, -1], dtype=np.int64)),
        const("threshold", np.array(float(spec.get("fail_above", 1e9)), dtype=np.float32)),
        const("base_end", np.array([128], dtype=np.int64)),
        const("start", np.array([0], dtype=np.int64)),
        const("axis", np.array([1], dtype=np.int64)),
        const("offset", np.array(float(spec.get("offset", 0)), dtype=np.float32)),
        helper.make_node("Reshape", ["data", "flat_shape"], ["flat"]),
        helper.make_node("ReduceMax", ["data"], ["largest"], keepdims=0),
        helper.make_node("Greater", ["largest", "threshold"], ["too_bright"]),
        helper.make_node("Cast", ["too_bright"], ["one_more"], to=TensorProto.INT64),
        helper.make_node("Add", ["base_end", "one_more"], ["end"]),
        helper.make_node("Slice", ["flat", "start", "end", "axis"], ["head"]),
    ]
    out_type = TensorProto.FLOAT
    if spec.get("double"):
        nodes.append(helper.make_node("Add", ["head", "offset"], ["shifted"]))
        nodes.append(helper.make_node("Cast", ["shifted"], ["fc1"], to=TensorProto.DOUBLE))
        out_type = TensorProto.DOUBLE
    else:
        nodes.append(helper.make_node("Add", ["head", "offset"], ["fc1"]))
    graph = helper.make_graph(
        nodes, "tiny_embedder",
        [helper.make_tensor_value_info("data", TensorProto.FLOAT, [1, 3, 112, 112])],
        [helper.make_tensor_value_info("fc1", out_type, [1, None])])
    save(graph, spec["path"])


def main():
    spec = json.load(sys.stdin)
    if "detector" in spec:
        detector(spec["detector"])
    if "embedder" in spec:
        embedder(spec["embedder"])


if __name__ == "__main__":
    main()
