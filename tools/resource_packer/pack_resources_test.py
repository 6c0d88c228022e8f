#!/usr/bin/env python3
"""Checks of the packer's image readers: PNG rows under every filter,
Intel HEX firmware turned into a record chain, and the refusal of
malformed firmware chains and bit files. Run by CTest."""
import os
import random
import struct
import sys
import unittest
import zlib

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import pack_resources as pr  # noqa: E402


def paeth(a, b, c):
    p = a + b - c
    pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
    return a if pa <= pb and pa <= pc else (b if pb <= pc else c)


def png(pixels, width, height, filters, colour=0):
    raw = bytearray()
    prev = bytes(width)
    for y in range(height):
        row = pixels[y * width:(y + 1) * width]
        f = filters[y % len(filters)]
        raw.append(f)
        for x in range(width):
            a = row[x - 1] if x else 0
            b = prev[x]
            c = prev[x - 1] if x else 0
            pred = [0, a, b, (a + b) >> 1, paeth(a, b, c)][f]
            raw.append((row[x] - pred) & 0xFF)
        prev = row

    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))

    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, colour, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(bytes(raw))) + chunk(b"IEND", b""))


def hex_line(address, kind, data):
    body = bytes([len(data), address >> 8, address & 0xFF, kind]) + bytes(data)
    return ":" + (body + bytes([(-sum(body)) & 0xFF])).hex().upper()


class PackerTest(unittest.TestCase):
    def test_png_rows_under_every_filter(self):
        rnd = random.Random(7)
        pixels = bytes(rnd.randrange(256) if rnd.random() < 0.3 else 17 for _ in range(512 * 512))
        blob = png(pixels, 512, 512, [0, 1, 2, 3, 4])
        self.assertEqual(pr.grey_from_png(blob, "t.png"), pixels)

    def test_png_of_another_shape_is_refused(self):
        with self.assertRaises(pr.ImageError):
            pr.grey_from_png(png(bytes(64 * 64), 64, 64, [0]), "small.png")
        with self.assertRaises(pr.ImageError):
            pr.grey_from_png(b"GIF89a", "not.png")

    def test_hex_becomes_a_chain_ending_with_the_cpu_start(self):
        text = "\n".join([hex_line(0x0000, 0, [0x02, 0x01, 0x00]), hex_line(0x0003, 0, [0x32]),
                          hex_line(0x0100, 0, list(range(16))), hex_line(0xE600, 0, [0x00]),
                          hex_line(0, 1, [])])
        chain = pr.firmware_from_hex(text, "fw.hex")
        self.assertEqual(chain[:8], pr.FIRMWARE_LEAD)
        self.assertEqual(chain[8:12], struct.pack(">HH", 4, 0x0000))
        self.assertEqual(chain[12:16], bytes([0x02, 0x01, 0x00, 0x32]))
        self.assertEqual(chain[16:20], struct.pack(">HH", 16, 0x0100))
        self.assertEqual(chain[36:], struct.pack(">HH", 0x8001, 0xE600) + b"\x00")

    def test_bad_hex_is_refused(self):
        good = hex_line(0x0000, 0, [1, 2])
        for text in (good[:-2] + "00", "0000", hex_line(0, 4, [0, 1]) + "\n" + good):
            with self.assertRaises(pr.ImageError, msg=text):
                pr.firmware_from_hex(text, "bad.hex")

    def test_malformed_chains_and_bit_files_are_refused(self):
        lead = pr.FIRMWARE_LEAD
        for chain in (lead, lead + struct.pack(">HH", 1, 0) + b"\x00", lead + struct.pack(">HH", 0x8005, 0) + b"ab",
                      lead + struct.pack(">HH", 0x8000 | 0x2000, 0) + bytes(0x2000)):
            with self.assertRaises(pr.ImageError):
                pr.check_firmware_chain(chain, "fw")
        pre = bytes(13)
        fields = b"".join(bytes([t]) + struct.pack(">H", 1) + b"x" for t in b"abcdfg")
        for image in (pre + fields + b"e" + struct.pack(">I", 1) + b"z",
                      pre + b"a" + struct.pack(">H", 1) + b"x" + b"e" + struct.pack(">I", 9) + b"short",
                      pre[:10]):
            with self.assertRaises(pr.ImageError):
                pr.check_bit_file(image, "bit")
        five = b"".join(bytes([t]) + struct.pack(">H", 1) + b"x" for t in b"abcdf")
        self.assertTrue(pr.check_bit_file(pre + five + b"e" + struct.pack(">I", 1) + b"z", "bit"))


if __name__ == "__main__":
    unittest.main()
