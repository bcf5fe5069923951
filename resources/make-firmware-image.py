#!/usr/bin/env python3
"""Writes the Velmora firmware image that VelmoraUpdater embeds.

Layout (all integers little-endian), 62,740 bytes in total:
  0   4  magic b"OVFW"
  4   2  firmware version, as the device reports it in bcdDevice (0x0102 = v01.02)
  6   2  reserved, 0
  8   4  total image length in bytes, this trailer included
  12  .. body: a deterministic byte stream standing in for the program
  -4  4  CRC-32 (the zlib/IEEE polynomial) of every byte before it

The device accepts an image only when magic, length and CRC hold; it then
reboots into it and reports the version from the header. Running this script
again writes the same bytes.
"""
import struct
import sys
import zlib

IMAGE_SIZE = 62740
MAGIC = b"OVFW"
VERSION = 0x0102
HEADER = struct.Struct("<4sHHI")


def body_bytes(count, seed=0x5EED1234):
    # xorshift32: reproducible everywhere, no dependency on a library's PRNG
    out = bytearray()
    x = seed
    while len(out) < count:
        x ^= (x << 13) & 0xFFFFFFFF
        x ^= x >> 17
        x ^= (x << 5) & 0xFFFFFFFF
        out += struct.pack("<I", x)
    return bytes(out[:count])


def make_image():
    header = HEADER.pack(MAGIC, VERSION, 0, IMAGE_SIZE)
    body = body_bytes(IMAGE_SIZE - HEADER.size - 4)
    payload = header + body
    return payload + struct.pack("<I", zlib.crc32(payload) & 0xFFFFFFFF)


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: make-firmware-image.py OUTPUT")
    image = make_image()
    assert len(image) == IMAGE_SIZE
    with open(sys.argv[1], "wb") as f:
        f.write(image)


if __name__ == "__main__":
    main()
