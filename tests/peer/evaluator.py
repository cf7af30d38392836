#!/usr/bin/python3
"""The evaluator's side of the peer test, written from the installed schema
and docs/evaluator-protocol.md alone (no code of the library). It finds the
word width as the one that reproduces the parameter set's id, decodes the
set, the seeded ciphertexts and keys the library sent, checks their fields,
expands every A from its seed with hashlib's SHAKE128 and compares the words
with the library's own expansion (the same objects sent with A in full). It
decodes the library's plaintexts of plain values and encodes the values
itself, and compares both with what was sent. Then it answers, each answer
put into SESSION_DIR/inbox by a rename so that no half-written file is ever
there, framed as the library frames a protobuf body:

  7   the ciphertext doubled modulo each prime, its index lists empty
  8   the ciphertext as sent, A as its seed
  9   the same with its seed changed (accepted; decrypts to noise)
  10  the ciphertext rotated by 1 with the rotation key
  11  the level-1 ciphertext rotated by 1 with the same key, whose digits it
      holds only in part
  12  the level-1 ciphertext brought to the short base and switched to the
      sparse secret with the dense-to-sparse key
  13  that switched back with the folded sparse-to-dense key
  14  the ciphertext plus the evaluator's own plaintext of the plain values

and leaves an unfinished answer under a temporary name, which the receiver
must leave alone.

    evaluator.py --classes DIR SESSION_DIR

DIR holds the classes protoc generated from the installed schema."""

import argparse
import hashlib
import math
import os
import struct
import sys
import time

import ring

CODEC_PROTO = 1
KIND_PARAMETER, KIND_CIPHERTEXT, KIND_PLAINTEXT, KIND_PLAIN_VALUES = 0, 1, 2, 3
KIND_EVALUATION_KEY, KIND_SPARSE_TO_DENSE_KEY = 4, 5
MULTIPLICATION_KEY_INDEX = -22222222
DENSE_TO_SPARSE_KEY_INDEX, SPARSE_TO_DENSE_KEY_INDEX = -33333333, -44444444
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


def word_width(parameter):
    """The word width in bytes: nothing on the wire names it, but the set's
    fields give its id at its own width. The prime bytes hash alike at
    either width; the digit count, from the lists' lengths in words, does
    not, unless both widths give one digit. Then the primes decide: at the
    set's width each word is a prime below 2^(w-1) that is 1 mod 2N (4N)."""
    lists = (parameter.main_primes, parameter.terminal_primes, parameter.aux_primes)
    found = [w for w in (8, 4) if all(len(data) % w == 0 for data in lists)
             and parameter_set_id(parameter, w) == parameter.id]
    if len(found) == 2:
        order = (4 if parameter.ring_type == 1 else 2) << parameter.log_degree
        found = [w for w in found if all(
            ring.is_prime(q) and q < 2 ** (8 * w - 1) and q % order == 1
            for data in lists for q in words(data, w))]
    expect(len(found) == 1, f"word widths that fit the set: {found}")
    return found[0]


def read_parameter(session, parameter_pb2):
    _, parameter = open_envelope(os.path.join(session, "parameter.bin"), KIND_PARAMETER,
                                 parameter_pb2.Parameter())
    width = word_width(parameter)
    levels = len(parameter.level_config) // 2
    print(f"evaluator: parameter set {parameter.id:#010x}: {8 * width}-bit words (the width "
          f"that reproduces the id), N = 2^{parameter.log_degree}, ring type "
          f"{parameter.ring_type}, {len(parameter.terminal_primes) // width} terminal, "
          f"{len(parameter.main_primes) // width} main, {len(parameter.aux_primes) // width} aux "
          f"primes, {levels} levels")
    return parameter, width


def check_ciphertext(ct, ct_full, parameter, width, index):
    """Checks the seeded ciphertext's fields and expands its A; returns its
    primes and its B and A words."""
    n = 1 << parameter.log_degree
    slots = n if parameter.ring_type == 1 else n // 2
    config = parameter.level_config
    expect(ct.id == parameter.id, "ciphertext of another parameter set")
    expect(ct.log_degree == parameter.log_degree, "ciphertext of another degree")
    expect(2 * ct.current_level < len(config), f"level {ct.current_level} beyond the level table")
    expect((ct.np.num_main, ct.np.num_ter) == tuple(config[2 * ct.current_level:][:2]),
           "prime counts differ from the level's")
    expect(ct.np.num_aux == 0, "a ciphertext with auxiliary primes")
    limbs = ct.np.num_main + ct.np.num_ter
    expect(ct.num_slots == slots and ct.format == 0 and ct.secret_id >= 0, "slots, format, secret")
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


# ---- Keys as the ring arithmetic takes them: (Q primes in limb order, aux
# primes, one (b, a) pair of prime -> limb dicts per digit, digit size), A
# expanded. ----

def a_words(ax, primes, n, width):
    if ax.WhichOneof("payload") == "seed":
        return expand(ax.seed, primes, n)
    return words(ax.full, width)


def values_of(r, word_list, primes):
    """Limb-major Montgomery words as prime -> limb of plain values."""
    return {q: r.from_words(v, q) for q, v in ring.limbs_of(word_list, primes, r.n).items()}


def read_keys(session, parameter, width, pb2, r):
    """Every key of the map the library sent, by index; the sparse-to-dense
    key as its one folded row: B is bx0, A the sum of its parts."""
    n = 1 << parameter.log_degree
    keys = {}
    folder = os.path.join(session, "keys")
    for name in sorted(os.listdir(folder)):
        with open(os.path.join(folder, name), "rb") as f:
            kind = f.read(2)[1]
        if kind == KIND_SPARSE_TO_DENSE_KEY:
            _, key = open_envelope(os.path.join(folder, name), kind, pb2.SparseToDenseKey())
            index = SPARSE_TO_DENSE_KEY_INDEX
        else:
            _, key = open_envelope(os.path.join(folder, name), KIND_EVALUATION_KEY,
                                   pb2.EvaluationKey())
            index = key.index
        expect(key.id == parameter.id and key.secret_id == 0, f"key {index}: set or secret")
        primes = limb_primes(parameter, key.np, width)
        q_count = len(primes) - key.np.num_aux
        if kind == KIND_SPARSE_TO_DENSE_KEY:
            a_sum = [0] * (len(primes) * n)
            for part in key.ax_parts:
                a_sum = [x + y for x, y in zip(a_sum, a_words(part, primes, n, width))]
            rows = [(values_of(r, words(key.bx0, width), primes), values_of(r, a_sum, primes))]
        else:
            rows = [(values_of(r, words(part.bx, width), primes),
                     values_of(r, a_words(part.ax, primes, n, width), primes))
                    for part in key.parts]
        size = q_count if kind == KIND_SPARSE_TO_DENSE_KEY else key.np.num_aux
        keys[index] = (key.np, (primes[:q_count], primes[q_count:], rows, size))
    return keys


def rotation_key(keys, parameter, level, rotation):
    """A key that rotates a ciphertext of `level` by `rotation`: index r, or an
    exact rotation index of r, with at least the level's counts and an aux
    prime; the one of fewest digits."""
    main, ter = parameter.level_config[2 * level:2 * level + 2]
    found = [(-(-(main + np.num_ter) // np.num_aux), np.num_aux, np.num_main + np.num_ter, index)
             for index, (np, _) in keys.items()
             if (index == rotation or (index > 0 and index & 0x60000000 == 0x40000000
                                       and index & 0x7FFF == rotation))
             and np.num_main >= main and np.num_ter >= ter and np.num_aux >= 1]
    expect(found, f"no rotation key by {rotation} for level {level}")
    return keys[min(found)[3]][1]


# ---- Ciphertexts as polynomials ----

class Poly:
    """A ciphertext's (b, a) as prime -> limb dicts of plain NTT values, its
    primes in limb order, scale, slots and secret."""

    def __init__(self, r, ct, parameter, width):
        self.primes = limb_primes(parameter, ct.np, width)
        self.b = values_of(r, words(ct.bx, width), self.primes)
        self.a = values_of(r, a_words(ct.ax, self.primes, r.n, width), self.primes)
        self.np = (ct.np.num_main, ct.np.num_ter)
        self.scale, self.num_slots, self.secret_id = ct.scale, ct.num_slots, ct.secret_id
        self.current_level = ct.current_level

    def message(self, r, parameter, pb2):
        """A Ciphertext message of (b, a), A in full, the four index lists
        left empty."""
        primes = self.primes
        out = pb2.Ciphertext()
        out.id, out.log_degree = parameter.id, parameter.log_degree
        out.num_slots, out.current_level, out.scale = self.num_slots, self.current_level, self.scale
        out.secret_id = self.secret_id
        out.np.num_main, out.np.num_ter = self.np
        out.bx = pack([w for q in primes for w in r.to_words(self.b[q], q)], r.width)
        out.ax.full = pack([w for q in primes for w in r.to_words(self.a[q], q)], r.width)
        return out


def rotate(r, c, key, rotation, centred=True):
    """(b + B, A) from switching a with the rotation key, then X -> X^(5^r):
    slot j of the result holds slot j + r."""
    switched_b, switched_a = ring.key_switch(r, c.a, c.primes, key, centred)
    h = pow(5, rotation, r.order)
    c.b = ring.automorphism(r, ring.add(c.b, switched_b), h)
    c.a = ring.automorphism(r, switched_a, h)


def switch_secret(r, c, key, secret_id):
    switched_b, switched_a = ring.key_switch(r, c.a, c.primes, key)
    c.b, c.a, c.secret_id = ring.add(c.b, switched_b), switched_a, secret_id


def to_short_base(parameter, c, width):
    """Drops the limbs the short base lacks: level 0's primes minus the
    additional base, the first primes of each pool. Nothing is divided: the
    scale stays."""
    main, ter = parameter.level_config[0:2]
    short = (main - parameter.additional_base_main, ter - parameter.additional_base_ter)
    kept = set(words(parameter.main_primes, width)[:short[0]]
               + words(parameter.terminal_primes, width)[:short[1]])
    c.primes = [q for q in c.primes if q in kept]
    c.b = {q: c.b[q] for q in c.primes}
    c.a = {q: c.a[q] for q in c.primes}
    c.np, c.current_level = short, 0


# ---- Plain values, encoded here ----

def plaintext_coefficients(r, pt, parameter, width):
    """A plaintext's integer coefficients (centred over its primes)."""
    primes = limb_primes(parameter, pt.np, width)
    return ring.lift(r, values_of(r, words(pt.mx, width), primes), primes)[0]


def check_plain_values(session, name, r, parameter, width, pb2):
    """The library's plaintext of plain values against the evaluator's own
    encoding of them (a period p: the p values' own encoding, its
    coefficients at X^(k M / p)), and decoded here against the values.
    Returns the values the plaintext holds."""
    _, values = open_envelope(os.path.join(session, name + "-values.bin"), KIND_PLAIN_VALUES,
                              pb2.PlainValues())
    _, pt = open_envelope(os.path.join(session, name + "-plaintext.bin"), KIND_PLAINTEXT,
                          pb2.Plaintext())
    z = [complex(x, values.imag[i] if values.imag else 0.0) for i, x in enumerate(values.real)]
    n = 1 << (len(z) - 1).bit_length()
    z += [0j] * (n - len(z))
    period = values.slot_period
    used = z[:period] if 0 < period < n else z
    ours = ring.slots_to_coefficients(r, used, pt.scale)
    library = plaintext_coefficients(r, pt, parameter, width)
    expect(pt.num_slots == n, f"{name}: {pt.num_slots} slots, expected {n}")
    difference = max(abs(x - y) for x, y in zip(ours, library))
    decoded = ring.coefficients_to_slots(r, library, n, pt.scale)
    expected = [used[j % len(used)] for j in range(n)]
    error = max(abs(x - y) for x, y in zip(decoded, expected))
    expect(error < 2.0 ** 14 / pt.scale, f"{name}: the library's plaintext decodes {error:.3g} off")
    # Both encodings round the same doubles up to their last bits.
    expect(difference <= 4, f"{name}: this encoding is {difference} off the library's")
    print(f"evaluator: plain values '{name}' ({len(values.real)} values in {n} slots, period "
          f"{period}): the library's plaintext, decoded here, is within {error:.3g} of them; "
          f"this encoding differs from its coefficients by at most {difference} "
          f"(of up to 2^{math.log2(max(map(abs, library))):.1f})")
    return used


# ---- Putting answers into the inbox ----

class Inbox:
    """Puts files into the client's inbox so that no half-written file is
    ever there: each is written and flushed under a name the receiver skips,
    or in a folder beside the inbox on the same file system, then renamed to
    its name."""

    def __init__(self, session):
        self.dir = os.path.join(session, "inbox")
        self.staging = os.path.join(session, "outgoing")
        os.makedirs(self.dir, exist_ok=True)
        os.makedirs(self.staging, exist_ok=True)
        self.count = 0

    def temporary_name(self, name):
        """".<name>.talvorn-tmp.<pid>-<n>-<t>", three lowercase hex fields."""
        self.count += 1
        return f".{name}.talvorn-tmp.{os.getpid():x}-{self.count:x}-{time.monotonic_ns():x}"

    def write(self, path, data):
        with open(path, "wb") as f:
            f.write(data)
            f.flush()
            os.fsync(f.fileno())

    def put(self, name, data, through_staging=False):
        folder = self.staging if through_staging else self.dir
        path = os.path.join(folder, self.temporary_name(name) if not through_staging else name)
        self.write(path, data)
        os.rename(path, os.path.join(self.dir, name))  # never a copy: same file system

    def leave_unfinished(self, name, data):
        self.write(os.path.join(self.dir, self.temporary_name(name)), data)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--classes", required=True)
    parser.add_argument("session")
    args = parser.parse_args()
    sys.path.insert(0, args.classes)
    from talvorn.transfer.proto import (ciphertext_pb2, evaluation_key_pb2, parameter_pb2,
                                        plaintext_pb2)

    session = args.session
    parameter, width = read_parameter(session, parameter_pb2)
    n = 1 << parameter.log_degree
    r = ring.Ring(n, parameter.ring_type == 1, width)
    index, ct, ct_full = open_pair(session, "ciphertext", KIND_CIPHERTEXT,
                                   ciphertext_pb2.Ciphertext)
    primes, b, a = check_ciphertext(ct, ct_full, parameter, width, index)
    _, key, key_full = open_pair(session, "key", KIND_EVALUATION_KEY,
                                 evaluation_key_pb2.EvaluationKey)
    check_key(key, key_full, parameter, width, ct.secret_id)
    keys = read_keys(session, parameter, width, evaluation_key_pb2, r)
    values = check_plain_values(session, "plain", r, parameter, width, plaintext_pb2)
    check_plain_values(session, "packed", r, parameter, width, plaintext_pb2)
    inbox = Inbox(session)
    answers = []

    # 7: (B, A) doubled limb by limb; A can only travel in full now. The
    # index lists may be empty.
    answer = ciphertext_pb2.Ciphertext()
    answer.CopyFrom(ct)
    answer.bx = pack(doubled(b, primes, n), width)
    answer.ax.full = pack(doubled(a, primes, n), width)  # replaces the seed in the oneof
    for field in ("limb_indices", "coeff_start_indices", "coeff_end_indices", "chunk_sizes"):
        answer.ClearField(field)
    answers.append((7, answer, "the ciphertext doubled"))
    # 8 and 9: seeded answers; nothing checks that a seed is the one used.
    answers.append((8, ct, "the ciphertext as sent"))
    wrong = ciphertext_pb2.Ciphertext()
    wrong.CopyFrom(ct)
    wrong.ax.seed.seed = bytes([ct.ax.seed.seed[0] ^ 1]) + ct.ax.seed.seed[1:]
    answers.append((9, wrong, "its seed changed"))

    top = len(parameter.level_config) // 2 - 1
    c = Poly(r, ct, parameter, width)
    rotate(r, c, rotation_key(keys, parameter, top, 1), 1)
    answers.append((10, c.message(r, parameter, ciphertext_pb2), "rotated by 1"))

    _, low = open_envelope(os.path.join(session, "ciphertext-low.bin"), KIND_CIPHERTEXT,
                           ciphertext_pb2.Ciphertext())
    c = Poly(r, low, parameter, width)
    rotate(r, c, rotation_key(keys, parameter, low.current_level, 1), 1)
    answers.append((11, c.message(r, parameter, ciphertext_pb2), "level 1 rotated by 1"))

    c = Poly(r, low, parameter, width)
    to_short_base(parameter, c, width)
    switch_secret(r, c, keys[DENSE_TO_SPARSE_KEY_INDEX][1], 1)
    answers.append((12, c.message(r, parameter, ciphertext_pb2), "dense to sparse"))
    switch_secret(r, c, keys[SPARSE_TO_DENSE_KEY_INDEX][1], 0)
    answers.append((13, c.message(r, parameter, ciphertext_pb2), "sparse to dense"))

    # 14: a plaintext (words of the rounded coefficients, in NTT form) adds to
    # b alone, at the ciphertext's scale.
    c = Poly(r, ct, parameter, width)
    mx = ring.reduced(r, ring.slots_to_coefficients(r, values, c.scale), c.primes)
    c.b = ring.add(c.b, mx)
    answers.append((14, c.message(r, parameter, ciphertext_pb2), "plus the plain values"))

    for number, (index, message, what) in enumerate(answers):
        wire = frame(KIND_CIPHERTEXT, index, message)
        inbox.put(f"answer-{index}.bin", wire, through_staging=number == 0)
        print(f"evaluator: answer {index}: {what}, {len(wire)} bytes")
    inbox.leave_unfinished("answer-99.bin", wire[:len(wire) // 2])
    print("evaluator: an unfinished answer left under a temporary name")


if __name__ == "__main__":
    main()
