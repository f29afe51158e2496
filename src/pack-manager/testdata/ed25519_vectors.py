#!/usr/bin/env python3
"""Writes ed25519_vectors.txt: Ed25519 verification cases for the signature tests.

The RFC 8032 cases are recomputed from their secret keys and compared with the published
values; the crafted cases probe the acceptance rules (cofactorless equation, S < L, keys
that are small-order or non-canonically encoded but still curve points, off-curve keys).

Run: python3 ed25519_vectors.py > ed25519_vectors.txt
"""
import base64
import hashlib

p = 2**255 - 19
L = 2**252 + 27742317777372353535851937790883648493
d = (-121665 * pow(121666, p - 2, p)) % p
SQRT_M1 = pow(2, (p - 1) // 4, p)


def add(P, Q):
    (x1, y1, z1, t1), (x2, y2, z2, t2) = P, Q
    a = (y1 - x1) * (y2 - x2) % p
    b = (y1 + x1) * (y2 + x2) % p
    c = 2 * t1 * t2 * d % p
    dd = 2 * z1 * z2 % p
    e, f, g, h = b - a, dd - c, dd + c, b + a
    return (e * f % p, g * h % p, f * g % p, e * h % p)


def mul(s, P):
    Q = (0, 1, 1, 0)
    while s > 0:
        if s & 1:
            Q = add(Q, P)
        P = add(P, P)
        s >>= 1
    return Q


def neg(P):
    x, y, z, t = P
    return (-x % p, y, z, -t % p)


def encode(P):
    x, y, z, _ = P
    zi = pow(z, p - 2, p)
    x, y = x * zi % p, y * zi % p
    return (y | ((x & 1) << 255)).to_bytes(32, "little")


def recover_x(y, sign):
    """The x of a point with this y (already reduced), or None when there is none."""
    x2 = (y * y - 1) * pow(d * y * y + 1, p - 2, p) % p
    if x2 == 0:
        return 0  # the sign bit is not checked
    x = pow(x2, (p + 3) // 8, p)
    if (x * x - x2) % p != 0:
        x = x * SQRT_M1 % p
    if (x * x - x2) % p != 0:
        return None
    if (x & 1) != sign:
        x = p - x
    return x


def decode(encoded):
    value = int.from_bytes(encoded, "little")
    y = (value & ((1 << 255) - 1)) % p
    x = recover_x(y, value >> 255)
    if x is None:
        return None
    return (x, y, 1, x * y % p)


gy = 4 * pow(5, p - 2, p) % p
B = (recover_x(gy, 0), gy, 1, recover_x(gy, 0) * gy % p)


def sha512_int(*parts):
    return int.from_bytes(hashlib.sha512(b"".join(parts)).digest(), "little")


def secret_expand(secret):
    h = hashlib.sha512(secret).digest()
    a = int.from_bytes(h[:32], "little")
    a &= (1 << 254) - 8
    a |= 1 << 254
    return a, h[32:]


def sign(secret, message):
    a, prefix = secret_expand(secret)
    A = encode(mul(a, B))
    r = sha512_int(prefix, message) % L
    R = encode(mul(r, B))
    k = sha512_int(R, A, message) % L
    S = (r + k * a) % L
    return A, R + S.to_bytes(32, "little")


def verify_cofactorless(key, message, sig):
    A = decode(key)
    if A is None or len(sig) != 64:
        return False
    S = int.from_bytes(sig[32:], "little")
    if S >= L:
        return False
    k = sha512_int(sig[:32], key, message) % L
    return encode(add(mul(S, B), neg(mul(k, A)))) == sig[:32]


def verify_cofactored(key, message, sig):
    A, R = decode(key), decode(sig[:32])
    S = int.from_bytes(sig[32:], "little")
    k = sha512_int(sig[:32], key, message) % L
    lhs = mul(8, mul(S, B))
    rhs = mul(8, add(R, mul(k, A)))
    return encode(lhs) == encode(rhs)


RFC_CASES = [
    ("rfc8032-test1",
     "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60", "",
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e06522490155"
     "5fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"),
    ("rfc8032-test2",
     "4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb", "72",
     "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da"
     "085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"),
    ("rfc8032-test3",
     "c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7", "af82",
     "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac"
     "18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28dc027beceea1ec40a"),
    ("rfc8032-sha-abc",
     "833fe62409237b9d62ec77587520911e9a759cec1d19755b7da901b96dca3d42",
     hashlib.sha512(b"abc").hexdigest(),
     "ec172b93ad5e563bf4932c70e1245034c35467ef2efd4d64ebf819683467e2bf",
     "dc2a4459e7369633a52b1bf277839a00201009a3efbf3ecb69bea2186c26b589"
     "09351fc9ac90b3ecfdfbc7c66431e0303dca179c138ac17ad9bef1177331a704"),
]

rows = []


def row(name, key, message, sig, expect):
    if expect != "bad-key":
        assert verify_cofactorless(key, message, sig) == (expect == "valid"), name
    else:
        assert decode(key) is None, name
    rows.append(f"{name} {key.hex()} {message.hex() or '-'} "
                f"{base64.b64encode(sig).decode()} {expect}")


for name, secret, message, public, signature in RFC_CASES:
    msg = bytes.fromhex(message)
    A, sig = sign(bytes.fromhex(secret), msg)
    assert A.hex() == public and sig.hex() == signature, name
    row(name, A, msg, sig, "valid")

secret = bytes(range(32))
a, _ = secret_expand(secret)
A, good_sig = sign(secret, b"pack manifest")
row("normal-key", A, b"pack manifest", good_sig, "valid")

# S + L satisfies the group equation but is not the canonical scalar.
S = int.from_bytes(good_sig[32:], "little")
row("s-plus-l", A, b"pack manifest", good_sig[:32] + (S + L).to_bytes(32, "little"), "invalid")


def small_order_key_signature(key, message_seed):
    """R = [r]B, S = r: valid cofactorlessly when [k]A is the identity."""
    A_point = decode(key)
    for i in range(1000):
        message = message_seed + str(i).encode()
        r = sha512_int(b"r", message) % L
        R = encode(mul(r, B))
        k = sha512_int(R, key, message) % L
        if encode(mul(k, A_point)) == encode((0, 1, 1, 0)):
            return message, R + r.to_bytes(32, "little")
    raise RuntimeError("no message found")


identity = (1).to_bytes(32, "little")
for name, key in [
    ("identity-key", identity),
    ("y-equals-p", p.to_bytes(32, "little")),                    # y = 0 after reduction
    ("y-equals-p-plus-1", (p + 1).to_bytes(32, "little")),      # identity, non-canonical
    ("x-zero-sign-bit-set", (1 | (1 << 255)).to_bytes(32, "little")),
]:
    message, sig = small_order_key_signature(key, name.encode())
    row(name, key, message, sig, "valid")

# R is the identity (small order): S = k a makes [S]B - [k]A the identity.
message = b"small-order R"
R = identity
k = sha512_int(R, A, message) % L
row("small-order-r", A, message, R + (k * a % L).to_bytes(32, "little"), "valid")

# R = [r]B + T with T of order 8: passes only the cofactored equation.
T = None
for y in range(2, 10000):
    x = recover_x(y, 0)
    if x is None:
        continue
    P = mul(L, (x, y, 1, x * y % p))  # clear the prime-order part
    if encode(mul(4, P)) != encode((0, 1, 1, 0)):
        T = P
        break
message = b"cofactored only"
r = 12345
R = encode(add(mul(r, B), T))
k = sha512_int(R, A, message) % L
sig = R + ((r + k * a) % L).to_bytes(32, "little")
assert verify_cofactored(A, message, sig)
row("cofactored-only", A, message, sig, "invalid")

for y in range(2, 1000):
    if recover_x(y, 0) is None:
        row("off-curve-key", y.to_bytes(32, "little"), b"x", good_sig, "bad-key")
        break

print("# name public-key-hex message-hex signature-base64 expectation (generated by ed25519_vectors.py)")
print("\n".join(rows))
