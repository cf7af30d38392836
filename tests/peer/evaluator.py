#!/usr/bin/python3
"""The evaluator's side of the peer test, written from the installed schema
and the wire rules alone (no code of the library): it decodes the parameter
set, a seeded ciphertext and a seeded key that the library sent, checks their
fields, expands every A from its seed with hashlib's SHAKE128 and compares
the words with the library's own expansion (the same objects sent with A in
full), then answers with the ciphertext doubled modulo each prime, framed as
the library frames a protobuf body.

    evaluator.py --classes DIR --word-bytes 8 SESSION_DIR

DIR holds the classes protoc generated from the installed schema; the word
width travels out of band, as nothing on the wire names it."""

import argparse
import hashlib
import math
import os
import struct
import sys

CODEC_PROTO = 1
KIND_PARAMETER, KIND_CIPHERTEXT, KIND_EVALUATION_KEY = 0, 1, 4
MULTIPLICATION_KEY_INDEX = -22222222
SHAKE128 = 0
SEED_BYTES = 32
CHUNK = 256


def expect(condition, what):
    if not condition:
        sys.exit("evaluator: " + what)


# ---- Envelope: codec byte, kind byte, 32-bit little-endian index, then the
# message's length as a varint (at most five bytes) and the message. ----

def read_varint32(data, pos):
    value = 0
    for shift in range(0, 35, 7):
        expect(pos < len(data), "the length prefix runs past the end")
        byte = data[pos]
        pos += 1
        value |= (byte & 0x7F) << shift
        if byte < 0x80:
            expect(value < 2**32, "the length prefix exceeds 32 bits")
            return value, pos
    sys.exit("evaluator: the length prefix is longer than five bytes")


def varint(value):
    out = bytearray()
    while value >= 0x80:
        out.append(value & 0x7F | 0x80)
        value >>= 7
    out.append(value)
    return bytes(out)


def open_envelope(path, kind, message):
    with open(path, "rb") as f:
        data = f.read()
    expect(len(data) >= 6, f"{path}: shorter than the 6-byte tag")
    expect(data[0] == CODEC_PROTO, f"{path}: codec byte {data[0]}, expected protobuf")
    expect(data[1] == kind, f"{path}: kind byte {data[1]}, expected {kind}")
    index = int.from_bytes(data[2:6], "little")
    length, pos = read_varint32(data, 6)
    expect(pos + length == len(data), f"{path}: the body is not exactly one framed message")
    message.ParseFromString(data[pos:])
    return index, message


def frame(kind, index, message):
    body = message.SerializeToString()
    return bytes([CODEC_PROTO, kind]) + index.to_bytes(4, "little") + varint(len(body)) + body


# ---- Words: bytes fields hold little-endian words back to back, limb-major
# (N words per limb) for polynomials. ----

def words(data, width):
    expect(len(data) % width == 0, f"{len(data)} bytes are not whole {width}-byte words")
    return list(struct.unpack("<%d%s" % (len(data) // width, "Q" if width == 8 else "I"), data))


def pack(values, width):
    return struct.pack("<%d%s" % (len(values), "Q" if width == 8 else "I"), *values)


def parameter_set_id(parameter, width):
    """The fingerprint every record carries: 32-bit FNV-1a over the set's
    values, each least significant byte first."""
    main = words(parameter.main_primes, width)
    terminal = words(parameter.terminal_primes, width)
    aux = words(parameter.aux_primes, width)
    config = parameter.level_config
    digits = -(-(len(main) + len(terminal)) // parameter.default_num_aux)

    def i32(*values):
        return struct.pack("<%di" % len(values), *values)

    data = b"".join([
        i32(parameter.log_degree, parameter.ring_type, digits, parameter.default_num_aux),
        struct.pack("<d", 2.0 ** parameter.log_default_scale),
        i32(parameter.default_encryption_level, len(config) // 2 - 1,  # residual, highest level
            parameter.max_key_switch_aux),
        bytes([1 if parameter.level_specific_ks else 0]),
        # The sparse weight applies only with a level split; else 32 is hashed.
        i32(parameter.dense_hamming_weight,
            parameter.sparse_hamming_weight if parameter.has_level_split else 32),
        pack(main, width), pack(terminal, width), pack(aux, width),
        i32(*config),
        i32(parameter.additional_base_main, parameter.additional_base_ter),
    ])
    h = 0x811C9DC5
    for byte in data:
        h = (h ^ byte) * 0x01000193 % 2**32
    return h


def limb_primes(parameter, np, width):
    """The primes of a polynomial over np, in limb order: the terminal primes
    from index num_ter - 1 down to 0, the main primes from 0, the auxiliary
    primes from 0."""
    terminal = words(parameter.terminal_primes, width)
    main = words(parameter.main_primes, width)
    aux = words(parameter.aux_primes, width)
    expect(np.num_ter <= len(terminal) and np.num_main <= len(main) and np.num_aux <= len(aux),
           "prime counts beyond the pools")
    return terminal[:np.num_ter][::-1] + main[:np.num_main] + aux[:np.num_aux]


# ---- A from its seed. Limb l is cut into chunks of 256 coefficients; chunk k
# is drawn from its own stream SHAKE128(seed || l || k), l and k as 4 bytes
# little-endian, by masked rejection below the limb's prime q: with L the bit
# length of q - 1, each attempt reads (L + 7) / 8 bytes little-endian, keeps
# the low L bits and is rejected above q - 1. ----

def sample_chunk(stream, count, bound):
    bits = bound.bit_length()
    width, mask = (bits + 7) // 8, (1 << bits) - 1
    length = 2 * count * width + 64
    while True:
        data = stream.digest(length)  # a prefix of the stream; longer if rejections ran it out
        values, pos = [], 0
        while len(values) < count and pos + width <= len(data):
            value = int.from_bytes(data[pos:pos + width], "little") & mask
            pos += width
            if value <= bound:
                values.append(value)
        if len(values) == count:
            return values
        length *= 2


def expand(seed_info, primes, n):
    expect(len(seed_info.seed) == SEED_BYTES, f"a seed of {len(seed_info.seed)} bytes")
    expect(seed_info.backend == SHAKE128, f"backend {seed_info.backend}, expected SHAKE128")
    out = []
    for limb, q in enumerate(primes):
        for k in range((n + CHUNK - 1) // CHUNK):
            stream = hashlib.shake_128(
                seed_info.seed + limb.to_bytes(4, "little") + k.to_bytes(4, "little"))
            out.extend(sample_chunk(stream, min(CHUNK, n - k * CHUNK), q - 1))
    return out


def check_reduced(values, primes, n, what):
    for limb, q in enumerate(primes):
        expect(all(w < q for w in values[limb * n:(limb + 1) * n]),
               f"{what}: a word of limb {limb} is not below its prime")


def doubled(values, primes, n):
    out = []
    for limb, q in enumerate(primes):
        out.extend(2 * w - q if 2 * w >= q else 2 * w for w in values[limb * n:(limb + 1) * n])
    return out


def open_pair(session, name, kind, message_class):
    """An object as sent (A as its seed) and as the library sends it once it
    has expanded A (A in full), with the first one's tag index."""
    index, seeded = open_envelope(os.path.join(session, name + ".bin"), kind, message_class())
    _, full = open_envelope(os.path.join(session, name + "-full.bin"), kind, message_class())
    return index, seeded, full


def read_parameter(session, width, parameter_pb2):
    _, parameter = open_envelope(os.path.join(session, "parameter.bin"), KIND_PARAMETER,
                                 parameter_pb2.Parameter())
    expect(parameter_set_id(parameter, width) == parameter.id,
           "the parameter set's fields do not give its id")
    levels = len(parameter.level_config) // 2
    print(f"evaluator: parameter set {parameter.id:#010x}: N = 2^{parameter.log_degree}, "
          f"{len(parameter.terminal_primes) // width} terminal, "
          f"{len(parameter.main_primes) // width} main, {len(parameter.aux_primes) // width} aux "
          f"primes, {levels} levels; its id recomputed from the fields")
    return parameter


def check_ciphertext(ct, ct_full, parameter, width, index):
    """Checks the seeded ciphertext's fields and expands its A; returns its
    primes and its B and A words."""
    n = 1 << parameter.log_degree
    config = parameter.level_config
    expect(ct.id == parameter.id, "ciphertext of another parameter set")
    expect(ct.log_degree == parameter.log_degree, "ciphertext of another degree")
    expect(2 * ct.current_level < len(config), f"level {ct.current_level} beyond the level table")
    expect((ct.np.num_main, ct.np.num_ter) == tuple(config[2 * ct.current_level:][:2]),
           "prime counts differ from the level's")
    expect(ct.np.num_aux == 0, "a ciphertext with auxiliary primes")
    limbs = ct.np.num_main + ct.np.num_ter
    expect(ct.num_slots == n // 2 and ct.format == 0 and ct.secret_id >= 0, "slots, format, secret")
    expect(list(ct.limb_indices) == list(range(limbs))
           and list(ct.coeff_start_indices) == [0] * limbs
           and list(ct.coeff_end_indices) == [n - 1] * limbs
           and list(ct.chunk_sizes) == [n] * limbs, "limb lists")
    expect(len(ct.bx) == limbs * n * width, "B of the wrong size")
    expect(ct.ax.WhichOneof("payload") == "seed", "A does not travel as its seed")
    expect(ct_full.ax.WhichOneof("payload") == "full" and ct_full.bx == ct.bx,
           "the full copy differs")
    primes = limb_primes(parameter, ct.np, width)
    a = expand(ct.ax.seed, primes, n)
    expect(a == words(ct_full.ax.full, width), "A expanded here differs from the library's")
    b = words(ct.bx, width)
    check_reduced(b, primes, n, "B")
    print(f"evaluator: ciphertext {index}: level {ct.current_level}, {ct.np.num_main} main + "
          f"{ct.np.num_ter} terminal limbs, scale 2^{math.log2(ct.scale):g}, A from its seed "
          f"({len(a)} words) equals the library's")
    return primes, b, a


def check_key(key, key_full, parameter, width, secret_id):
    """Checks the seeded multiplication key's fields and expands the A of
    every digit."""
    n = 1 << parameter.log_degree
    expect(key.id == parameter.id and key.log_degree == parameter.log_degree, "key of another set")
    expect(key.index == MULTIPLICATION_KEY_INDEX and key.secret_id == secret_id,
           f"key index {key.index}, secret {key.secret_id}")
    expect(key.format == 0 and key.np.num_aux >= 1, "key format or auxiliary primes")
    digits = -(-(key.np.num_main + key.np.num_ter) // key.np.num_aux)
    expect(len(key.parts) == digits and len(key_full.parts) == digits,
           f"{len(key.parts)} digits, expected {digits}")
    primes = limb_primes(parameter, key.np, width)
    seeds = set()
    for i, (part, full) in enumerate(zip(key.parts, key_full.parts)):
        expect(len(part.bx) == len(primes) * n * width and part.bx == full.bx, f"digit {i}: B")
        expect(part.ax.WhichOneof("payload") == "seed", f"digit {i}: A not as its seed")
        seeds.add(part.ax.seed.seed)
        expect(expand(part.ax.seed, primes, n) == words(full.ax.full, width),
               f"digit {i}: A expanded here differs from the library's")
        check_reduced(words(part.bx, width), primes, n, f"digit {i}: B")
    expect(len(seeds) == digits, "two digits share a seed")
    print(f"evaluator: multiplication key: {key.np.num_main} main + {key.np.num_ter} terminal + "
          f"{key.np.num_aux} aux limbs, {digits} digits, each A from its own seed equals the "
          f"library's")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--classes", required=True)
    parser.add_argument("--word-bytes", type=int, choices=(4, 8), required=True)
    parser.add_argument("session")
    args = parser.parse_args()
    sys.path.insert(0, args.classes)
    from talvorn.transfer.proto import ciphertext_pb2, evaluation_key_pb2, parameter_pb2

    width, session = args.word_bytes, args.session
    parameter = read_parameter(session, width, parameter_pb2)
    index, ct, ct_full = open_pair(session, "ciphertext", KIND_CIPHERTEXT,
                                   ciphertext_pb2.Ciphertext)
    primes, b, a = check_ciphertext(ct, ct_full, parameter, width, index)
    _, key, key_full = open_pair(session, "key", KIND_EVALUATION_KEY,
                                 evaluation_key_pb2.EvaluationKey)
    check_key(key, key_full, parameter, width, ct.secret_id)

    # The answer: (B, A) doubled limb by limb; A can only travel in full now.
    n = 1 << parameter.log_degree
    answer = ciphertext_pb2.Ciphertext()
    answer.CopyFrom(ct)
    answer.bx = pack(doubled(b, primes, n), width)
    answer.ax.full = pack(doubled(a, primes, n), width)  # replaces the seed in the oneof
    wire = frame(KIND_CIPHERTEXT, index, answer)
    with open(os.path.join(session, "answer.bin"), "wb") as f:
        f.write(wire)
    print(f"evaluator: answer {index}: the ciphertext doubled, {len(wire)} bytes")


if __name__ == "__main__":
    main()
