"""The ring arithmetic of an evaluator, written from docs/evaluator-protocol.md
alone: the NTT form of both rings and its inverse, Montgomery words, the
slot maps in doubles, the centred lift, key switching with digits that a
lower ciphertext holds only in part, and automorphisms.

Polynomials are dicts from a prime to its limb (a list of N plain residues,
not Montgomery words): a ciphertext's b or a over its primes, a key row over
the key's. The primes of a polynomial in limb order come from limb_primes in
evaluator.py; the dicts keep them apart by value."""

import cmath
import math
import random


# ---- Primes and roots ----

def is_prime(n):
    if n < 2:
        return False
    for p in (2, 3, 5, 7, 11, 13, 17, 19, 23, 29, 31, 37):
        if n % p == 0:
            return n == p
    d, s = n - 1, 0
    while d % 2 == 0:
        d, s = d // 2, s + 1
    for a in (2, 3, 5, 7, 11, 13, 17, 19, 23, 29, 31, 37):  # exact below 2^64
        x = pow(a, d, n)
        if x in (1, n - 1):
            continue
        for _ in range(s - 1):
            x = x * x % n
            if x == n - 1:
                break
        else:
            return False
    return True


def prime_factors(n):
    """The distinct prime factors of n (Pollard's rho past the small ones)."""
    factors, stack = set(), [n]
    while stack:
        m = stack.pop()
        for p in (2, 3, 5, 7, 11, 13):
            while m % p == 0:
                factors.add(p)
                m //= p
        if m == 1:
            continue
        if is_prime(m):
            factors.add(m)
            continue
        rng = random.Random(m)
        while True:
            c, x = rng.randrange(1, m), rng.randrange(2, m)
            y, d = x, 1
            while d == 1:
                x = (x * x + c) % m
                y = (y * y + c) % m
                y = (y * y + c) % m
                d = math.gcd(x - y, m)
            if d != m:
                stack.extend([d, m // d])
                break
    return factors


def smallest_generator(q):
    factors = prime_factors(q - 1)
    g = 2
    while any(pow(g, (q - 1) // f, q) == 1 for f in factors):
        g += 1
    return g


def brv(k, bits):
    return int(format(k, f"0{bits}b")[::-1], 2) if bits else 0


# ---- The NTT form of one limb ----

class Limb:
    """The transform of one prime q at degree N on either ring. Standard ring:
    position k holds a(psi^(2 brv(k) + 1)), psi = g^((q-1)/2N). Conjugate-
    invariant ring: the N words x_0 .. x_{N-1} stand for x_0 + sum x_j (X^j +
    X^-j) and position k holds x(zeta^(4 brv(k) + 1)), zeta = g^((q-1)/4N)."""

    def __init__(self, q, n, conjugate_invariant):
        self.q, self.n, self.ci = q, n, conjugate_invariant
        self.bits = n.bit_length() - 1
        g = smallest_generator(q)
        if conjugate_invariant:
            self.zeta = pow(g, (q - 1) // (4 * n), q)
            psi = self.zeta * self.zeta % q
            self.iota = pow(self.zeta, n, q)  # a square root of -1
            self.zeta_pows = [pow(self.zeta, j, q) for j in range(n)]
            self.zeta_inv_pows = [pow(self.zeta, -j, q) for j in range(n)]
        else:
            psi = pow(g, (q - 1) // (2 * n), q)
        self.psi_rev = [pow(psi, brv(k, self.bits), q) for k in range(n)]
        self.psi_inv_rev = [pow(psi, -brv(k, self.bits), q) for k in range(n)]
        self.n_inv = pow(n, -1, q)

    def _negacyclic(self, a):
        """a(psi^(2 brv(k) + 1)) at position k: Cooley-Tukey, natural order in,
        bit-reversed order out."""
        q, n, a = self.q, self.n, list(a)
        t, m = n, 1
        while m < n:
            t //= 2
            for i in range(m):
                w, j = self.psi_rev[m + i], 2 * i * t
                lo, v = a[j:j + t], [x * w % q for x in a[j + t:j + 2 * t]]
                a[j:j + t] = [(x + y) % q for x, y in zip(lo, v)]
                a[j + t:j + 2 * t] = [(x - y) % q for x, y in zip(lo, v)]
            m *= 2
        return a

    def _negacyclic_inverse(self, a):
        q, n, a = self.q, self.n, list(a)
        h, m = 1, n // 2
        while m >= 1:
            for i in range(m):
                w, j = self.psi_inv_rev[m + i], 2 * i * h
                lo, hi = a[j:j + h], a[j + h:j + 2 * h]
                a[j:j + h] = [(x + y) % q for x, y in zip(lo, hi)]
                a[j + h:j + 2 * h] = [(x - y) * w % q for x, y in zip(lo, hi)]
            h, m = 2 * h, m // 2
        return [x * self.n_inv % q for x in a]

    def forward(self, x):
        """Coefficients (residues) to NTT values (plain, not Montgomery)."""
        if not self.ci:
            return self._negacyclic(x)
        q, n = self.q, self.n
        # y_0 = x_0, y_j = (x_j - iota x_{N-j}) zeta^-j: then y at psi^(2b+1)
        # is x at zeta^(4b+1).
        y = [x[0] % q] + [(x[j] - self.iota * x[n - j]) * self.zeta_inv_pows[j] % q
                          for j in range(1, n)]
        return self._negacyclic(y)

    def inverse(self, values):
        """NTT values (plain) to coefficients in [0, q)."""
        y = self._negacyclic_inverse(values)
        if not self.ci:
            return y
        q, n, iota = self.q, self.n, self.iota
        # u_j = zeta^j y_j = x_j - iota x_{N-j}; so x_j = (u_j + iota u_{N-j}) / 2,
        # and x_{N/2} = u_{N/2} / (1 - iota).
        u = [y[j] * self.zeta_pows[j] % q for j in range(n)]
        half = pow(2, -1, q)
        x = [(u[j] + iota * u[n - j]) * half % q if j else u[0] for j in range(n)]
        if n >= 2:
            x[n // 2] = u[n // 2] * pow(1 - iota, -1, q) % q
        return x

    def automorphism(self, values, h):
        """The NTT values of a(X^h): position k takes position k', where
        2 brv(k') + 1 = h (2 brv(k) + 1) mod 2N (4 and 4N on the
        conjugate-invariant ring, h = 1 mod 4 there)."""
        n, bits = self.n, self.bits
        step, order = (4, 4 * n) if self.ci else (2, 2 * n)
        out = [0] * n
        for k in range(n):
            e = h * (step * brv(k, bits) + 1) % order
            out[k] = values[brv((e - 1) // step, bits)]
        return out


class Ring:
    """The limbs of a parameter set's primes, built once each."""

    def __init__(self, n, conjugate_invariant, width):
        self.n, self.ci, self.width = n, conjugate_invariant, width
        self.slots = n if conjugate_invariant else n // 2
        self.order = 4 * n if conjugate_invariant else 2 * n  # M': Galois exponents mod M'
        self._limbs = {}

    def limb(self, q):
        if q not in self._limbs:
            self._limbs[q] = Limb(q, self.n, self.ci)
        return self._limbs[q]

    # Montgomery words: the word of a value v is v 2^w mod q.
    def from_words(self, words, q):
        r_inv = pow(2 ** (8 * self.width), -1, q)
        return [w * r_inv % q for w in words]

    def to_words(self, values, q):
        r = 2 ** (8 * self.width) % q
        return [v * r % q for v in values]


# ---- Polynomials over several primes ----

def limbs_of(words, primes, n):
    return {q: words[i * n:(i + 1) * n] for i, q in enumerate(primes)}


def add(x, y):
    return {q: [(u + v) % q for u, v in zip(x[q], y[q])] for q in x}


def mul(x, y):
    return {q: [u * v % q for u, v in zip(x[q], y[q])] for q in x}


def lift(ring, x, primes, centred=True):
    """The coefficients of x's limbs of `primes` as integers: out of NTT form,
    then by the Chinese remainder theorem into (-Q/2, Q/2] (centred) or [0, Q),
    Q the product of those primes."""
    coefficients = [ring.limb(q).inverse(x[q]) for q in primes]
    modulus = math.prod(primes)
    weights = [(modulus // q) * pow(modulus // q, -1, q) for q in primes]
    out = []
    for k in range(ring.n):
        v = sum(c[k] * w for c, w in zip(coefficients, weights)) % modulus
        out.append(v - modulus if centred and v > modulus // 2 else v)
    return out, modulus


def reduced(ring, integers, primes):
    """Integers reduced modulo each prime, into NTT form."""
    return {q: ring.limb(q).forward([v % q for v in integers]) for q in primes}


def divide_and_round(ring, x, dropped, kept):
    """x / (product of `dropped`), rounded, over `kept`: the dropped limbs
    lifted centred to v, and on each kept limb (x_i - v mod q_i) times the
    product's inverse: step 4 of using a key (a rescale divides alike)."""
    v, modulus = lift(ring, x, dropped)
    v_kept = reduced(ring, v, kept)
    return {q: [(a - b) * pow(modulus, -1, q) % q for a, b in zip(x[q], v_kept[q])] for q in kept}


def key_switch(ring, c, c_primes, key, centred=True):
    """(B, A) over c's primes with B + A s_enc = c s_tgt + a small error, for
    c over `c_primes` (Q primes only) and `key` = (Q primes in limb order,
    aux primes, rows of (b_i, a_i) dicts over all of them, digit size: the
    aux count, or every Q prime for the folded sparse-to-dense key). Digit i
    covers the key's Q limbs i size .. (i + 1) size - 1; c holds all of them,
    some or none: its digit is lifted over the primes it has."""
    key_q, aux, rows, size = key
    digit_of = {q: i // size for i, q in enumerate(key_q)}
    digits = {}
    for q in c_primes:
        digits.setdefault(digit_of[q], []).append(q)
    out_primes = list(c_primes) + list(aux)
    acc_b = {q: [0] * ring.n for q in out_primes}
    acc_a = {q: [0] * ring.n for q in out_primes}
    for i, own in sorted(digits.items()):
        v, _ = lift(ring, c, own, centred)
        d = reduced(ring, v, [q for q in out_primes if q not in own])
        d.update({q: c[q] for q in own})
        b_i, a_i = rows[i]
        acc_b = add(acc_b, mul(d, b_i))
        acc_a = add(acc_a, mul(d, a_i))
    return (divide_and_round(ring, acc_b, aux, c_primes),
            divide_and_round(ring, acc_a, aux, c_primes))


def automorphism(ring, x, h):
    return {q: ring.limb(q).automorphism(x[q], h) for q in x}


# ---- Slots, in doubles ----

def _fft(a, inverse):
    """The DFT sum_k a_k e^(+-2 pi i t k / m) of m = 2^j values, radix 2, each
    root from the cosine and sine of an angle whose integer numerator is
    reduced first; no scaling."""
    m = len(a)
    if m == 1:
        return list(a)
    even, odd = _fft(a[0::2], inverse), _fft(a[1::2], inverse)
    sign = -1 if inverse else 1
    out = [0j] * m
    for t in range(m // 2):
        w = cmath.exp(sign * 2j * math.pi * t / m) * odd[t]
        out[t], out[t + m // 2] = even[t] + w, even[t] - w
    return out


def _slot_positions(n):
    """t_j with 5^j mod 4n = 4 t_j + 1: slot j is the DFT's entry t_j."""
    positions, e = [], 1
    for _ in range(n):
        positions.append((e - 1) // 4)
        e = e * 5 % (4 * n)
    return positions


def decode_coefficients(w):
    """Slot j = sum_k w_k zeta^((5^j mod 4n) k), zeta = e^(i pi / 2n), for the n
    complex coefficients w: a DFT of w_k zeta^k read at t_j."""
    n = len(w)
    twisted = [w[k] * cmath.exp(1j * math.pi * k / (2 * n)) for k in range(n)]
    values = _fft(twisted, False)
    return [values[t] for t in _slot_positions(n)]


def encode_slots(z):
    """The inverse: w_k = (1/n) sum_j z_j zeta^(-(5^j mod 4n) k)."""
    n = len(z)
    a = [0j] * n
    for j, t in enumerate(_slot_positions(n)):
        a[t] = z[j]
    values = _fft(a, True)
    return [values[k] * cmath.exp(-1j * math.pi * k / (2 * n)) / n for k in range(n)]


def coefficients_to_slots(ring, coefficients, n, scale):
    """Integer coefficients (centred) to n slot values at `scale`: on the
    standard ring w_k = (m_{k stride} + i m_{M + k stride}) / scale, stride =
    M / n; on the conjugate-invariant ring the real values of x(e^(i pi 5^j /
    2N)), x_0 and x_j (X^j + X^-j)."""
    stride = ring.slots // n
    if ring.ci:
        # x(Z) with Z^-j = -Z^(2N-j): the coefficients of X^j and X^(2N-j).
        re = [coefficients[k * stride] / scale for k in range(n)]
        w = [complex(re[k], -re[n - k] if k else 0.0) for k in range(n)]
    else:
        w = [complex(coefficients[k * stride], coefficients[ring.slots + k * stride]) / scale
             for k in range(n)]
    values = decode_coefficients(w)
    return [v.real for v in values] if ring.ci else values


def slots_to_coefficients(ring, z, scale):
    """The integer coefficients a plaintext of the n = len(z) values holds:
    round(scale Re w_k) at X^(k stride), and on the standard ring round(scale
    Im w_k) at X^(M + k stride); zeros elsewhere."""
    n = len(z)
    stride = ring.slots // n
    w = encode_slots([complex(v) for v in z])
    out = [0] * ring.n
    for k in range(n):
        out[k * stride] = round_half_away(scale * w[k].real)
        if not ring.ci:
            out[ring.slots + k * stride] = round_half_away(scale * w[k].imag)
    return out


def round_half_away(v):
    return int(math.floor(abs(v) + 0.5)) * (1 if v >= 0 else -1)
