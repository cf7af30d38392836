#!/usr/bin/python3
"""What lifting a key-switching digit to [0, Q_i) instead of (-Q_i/2, Q_i/2]
costs: rotates a lift_client session's ciphertext by 1 with its rotation key
twice, once with each lift, into SESSION_DIR/centred.bin and uncentred.bin,
for lift_client to decrypt and compare.

    measure_lift.py --classes DIR SESSION_DIR"""

import argparse
import os
import sys

import ring
from evaluator import (KIND_CIPHERTEXT, Poly, frame, open_envelope, read_keys, read_parameter,
                       rotate, rotation_key)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--classes", required=True)
    parser.add_argument("session")
    args = parser.parse_args()
    sys.path.insert(0, args.classes)
    from talvorn.transfer.proto import ciphertext_pb2, evaluation_key_pb2, parameter_pb2

    parameter, width = read_parameter(args.session, parameter_pb2)
    r = ring.Ring(1 << parameter.log_degree, parameter.ring_type == 1, width)
    _, ct = open_envelope(os.path.join(args.session, "ciphertext.bin"), KIND_CIPHERTEXT,
                          ciphertext_pb2.Ciphertext())
    key = rotation_key(read_keys(args.session, parameter, width, evaluation_key_pb2, r),
                       parameter, ct.current_level, 1)
    for name, centred in (("centred", True), ("uncentred", False)):
        c = Poly(r, ct, parameter, width)
        rotate(r, c, key, 1, centred)
        with open(os.path.join(args.session, name + ".bin"), "wb") as f:
            f.write(frame(KIND_CIPHERTEXT, 0, c.message(r, parameter, ciphertext_pb2)))


if __name__ == "__main__":
    main()
