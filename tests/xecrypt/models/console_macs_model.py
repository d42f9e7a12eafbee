#!/usr/bin/env python3
"""Independent model of the console's RotSum, Parve and ChainAndSumMac, written from their
definitions rather than from the module's code. Prints the vectors that the XeCrypt tests keep
frozen (console_macs_test.cpp). Not run in CI: run it by hand after changing a definition."""
import hashlib

MASK64 = (1 << 64) - 1
M = 0x7FFFFFFF
C = 242854337


def pattern(size, seed):
    """The tests' deterministic bytes: byte i = (i * 37 + seed * 11 + (i >> 3)) mod 256."""
    return bytes((i * 37 + seed * 11 + (i >> 3)) & 0xFF for i in range(size))


def rotl64(x, n):
    return ((x << n) | (x >> (64 - n))) & MASK64


def rotsum_sha1(data1, data2, length=20):
    c = s = b = d = 0
    for data in (data1, data2):
        for k in range(len(data) // 8):
            w = int.from_bytes(data[8 * k:8 * k + 8], 'big')
            total = s + w
            if total > MASK64:
                c = (c + 1) & MASK64
            s = total & MASK64
            d = (d - w) & MASK64
            if d > w:
                b = (b - 1) & MASK64
            s = rotl64(s, 29)
            d = rotl64(d, 31)
    block = b''.join(v.to_bytes(8, 'big') for v in (c, s, b, d))
    inverse = bytes(x ^ 0xFF for x in block)
    return hashlib.sha1(block + block + data1 + data2 + inverse + inverse).digest()[:length]


def rotl8(x):
    return ((x << 1) | (x >> 7)) & 0xFF


def parve(key, table, block):
    b = list(block)
    for i in range(8, 0, -1):
        for j in range(8):
            nxt = (j + 1) % 8
            b[nxt] = rotl8((b[nxt] + table[(b[j] + key[j] + i) % 256]) % 256)
    return bytes(b)


def parve_cbc_mac(key, table, iv, data):
    v = bytes(iv)
    for k in range(len(data) // 8):
        v = parve(key, table, bytes(x ^ y for x, y in zip(v, data[8 * k:8 * k + 8])))
    return v


def chain_and_sum_mac(p, q, words):
    p0, p1 = p[0] % M, p[1] % M
    q0, q1 = q[0] % M, q[1] % M
    n = s = 0
    for k in range(len(words) // 2):
        e = (q1 + q0 * ((n + words[2 * k] * C) % M)) % M
        n = ((p0 * (e + words[2 * k + 1])) % M) + p1
        if n >= M:
            n -= M
        s += e + n
    out0 = q1 + n
    if out0 >= M:
        out0 -= M
    return out0, (p1 + s) % M


def words_of(data):
    return [int.from_bytes(data[4 * i:4 * i + 4], 'big') for i in range(len(data) // 4)]


def main():
    print('RotSum')
    cases = [
        ('abc', b'abc', b'defg'),
        ('4 + 12', pattern(4, 1), pattern(12, 2)),
        ('16 + 0', pattern(4, 1) + pattern(12, 2), b''),
        ('all-ones then 1', b'\xff' * 8 + (1).to_bytes(8, 'big'), b''),
        ('100 + 37', pattern(100, 3), pattern(37, 4)),
        ('4096 + 4096', pattern(4096, 5), pattern(4096, 6)),
    ]
    for name, a, b in cases:
        print(f'  {name}: {rotsum_sha1(a, b).hex()}')
    key = pattern(8, 7)
    table = pattern(256, 8)
    print('Parve')
    for seed in (9, 10, 11):
        print(f'  block {seed}: {parve(key, table, pattern(8, seed)).hex()}')
    iv = pattern(8, 12)
    data = pattern(40, 13)
    for length in (0, 7, 8, 15, 16, 40):
        print(f'  cbc-mac {length}: {parve_cbc_mac(key, table, iv, data[:length]).hex()}')
    print('ChainAndSumMac')
    p, q = (0x01234567, 0x89ABCDEF), (0xFEDCBA98, 0x76543210)
    for count in (0, 1, 2, 3, 10, 101):
        out = chain_and_sum_mac(p, q, words_of(pattern(4 * count, 14)))
        print(f'  count {count}: {out[0]:08x} {out[1]:08x}')
    out = chain_and_sum_mac(p, q, [0xFFFFFFFF] * 1000000)
    print(f'  10^6 all-ones: {out[0]:08x} {out[1]:08x}')
    out = chain_and_sum_mac((0xFFFFFFFF, 0x7FFFFFFF), (0xFFFFFFFE, 0xFFFFFFFF), [0xFFFFFFFF] * 1000000)
    print(f'  10^6 all-ones, high keys: {out[0]:08x} {out[1]:08x}')


if __name__ == '__main__':
    main()
