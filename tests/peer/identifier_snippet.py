#!/usr/bin/python3
"""Runs the identifier snippet of the protocol page exactly as printed (the
first Python block of docs/evaluator-protocol.md) and checks that it gives
the id that the library wrote into a parameter set, and that it refuses a
set without default_num_aux.

    identifier_snippet.py --classes DIR --word-bytes 8 PAGE SESSION_DIR

DIR, the classes protoc generated, stands in for the snippet's OUT."""

import argparse
import os
import sys

from evaluator import KIND_PARAMETER, expect, open_envelope


def snippet(page):
    with open(page, encoding="utf-8") as f:
        lines = f.read().splitlines()
    start = lines.index("```python") + 1
    return "\n".join(lines[start:lines.index("```", start)]) + "\n"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--classes", required=True)
    parser.add_argument("--word-bytes", type=int, choices=(4, 8), required=True)
    parser.add_argument("page")
    parser.add_argument("session")
    args = parser.parse_args()
    sys.path.insert(0, args.classes)
    scope = {"__name__": "identifier_snippet"}
    exec(compile(snippet(args.page), args.page, "exec"), scope)
    parameter_pb2 = scope["parameter_pb2"]

    _, parameter = open_envelope(os.path.join(args.session, "parameter.bin"), KIND_PARAMETER,
                                 parameter_pb2.Parameter())
    got = scope["parameter_set_id"](parameter, args.word_bytes)
    expect(got == parameter.id, f"the page's snippet gives {got:#010x}, the set {parameter.id:#010x}")
    parameter.default_num_aux = 0
    try:
        scope["parameter_set_id"](parameter, args.word_bytes)
        expect(False, "the page's snippet takes a set without default_num_aux")
    except ValueError:
        pass
    print(f"identifier snippet: the protocol page's code, as printed, gives {got:#010x}")


if __name__ == "__main__":
    main()
