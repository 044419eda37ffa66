#!/usr/bin/env python3
# quickXorHash written the way its published reference does it (three
# 64-bit cells, the last holding 32 bits, bytes placed 11 bits apart,
# whole 160-byte rounds XORed together), independent of the JavaScript
# server: it gives the known answers that onedrive-selftest.js pins.
#   python3 quickxorhash.py   -> one "name base64" line per sample
import base64
import struct

WIDTH = 160
SHIFT = 11
LAST_CELL_BITS = 32
MASK = (1 << 64) - 1


class QuickXor:
    def __init__(self):
        self.data = [0, 0, 0]
        self.length = 0
        self.shift_so_far = 0

    def update(self, array):
        cb = len(array)
        current = self.shift_so_far
        index = current // 64
        offset = current % 64
        for i in range(min(cb, WIDTH)):
            last = index == len(self.data) - 1
            bits = LAST_CELL_BITS if last else 64
            if offset <= bits - 8:
                for j in range(i, cb, WIDTH):
                    self.data[index] ^= (array[j] << offset) & MASK
            else:
                index2 = 0 if last else index + 1
                low = bits - offset
                x = 0
                for j in range(i, cb, WIDTH):
                    x ^= array[j]
                self.data[index] ^= (x << offset) & MASK
                self.data[index2] ^= x >> low
            offset += SHIFT
            while offset >= bits:
                index = 0 if last else index + 1
                offset -= bits
                last = index == len(self.data) - 1
                bits = LAST_CELL_BITS if last else 64
        self.shift_so_far = (self.shift_so_far + SHIFT * (cb % WIDTH)) % WIDTH
        self.length += cb

    def digest(self):
        out = bytearray(struct.pack('<Q', self.data[0]) + struct.pack('<Q', self.data[1]) +
                        struct.pack('<Q', self.data[2])[:4])
        for i, b in enumerate(struct.pack('<q', self.length)):
            out[WIDTH // 8 - 8 + i] ^= b
        return base64.b64encode(bytes(out)).decode()


def pattern(n):
    return bytes(((i * 7 + 3) & 255) for i in range(n))


SAMPLES = [
    ('empty', b''),
    ('hello', b'hello'),
    ('pattern160', pattern(160)),
    ('pattern1000', pattern(1000)),
    ('pattern327681', pattern(327681)),
]

if __name__ == '__main__':
    for name, data in SAMPLES:
        h = QuickXor()
        # Fed in uneven pieces: the running shift must carry across updates.
        at = 0
        step = 1
        while at < len(data):
            h.update(data[at:at + step])
            at += step
            step = step * 3 + 1
        whole = QuickXor()
        whole.update(data)
        assert h.digest() == whole.digest(), name
        print(name, whole.digest())
