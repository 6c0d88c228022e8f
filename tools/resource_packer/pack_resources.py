#!/usr/bin/env python3
"""Packer of the resource tables: reads the source images, checks them,
packs each with the run-length code of the resource store and writes the
C++ table the capture-device library is built with.

Runs on the build host (also when cross-compiling): plain Python 3, no
modules beyond the standard library.

Usage:
  pack_resources.py table OUT.cpp ID=KIND:PATH ...
      KIND is fw (record chain), hex (Intel HEX firmware, turned into a
      record chain), bit (Xilinx bit file), png (8-bit grey PNG), raw (any
      bytes), zero (PATH is a byte count).
  pack_resources.py pack IN OUT [IN OUT ...]
      Packs single files (used by the tests).

Packed format: runs read until the packed length is consumed. Control byte
k >= 0x80: literal run of (k & 0x7F) + 1 bytes, each XOR MASK. k < 0x80:
fill run, the next byte (unmasked) repeated k + 2 times.
"""
import struct
import sys
import zlib

# Must equal kResourceMask in capusb/resources.h.
MASK = 0xA5

FIRMWARE_AREA = 8192          # the library's firmware area
BIT_FILE_AREA = 128 * 1024    # the viewer's bit-file area
GRAPHICS_SIZE = 512 * 512     # the display's graphics area
FIRMWARE_LEAD = b"QVFX2FW\x01"  # the 8 leading bytes the loader skips
CPUCS = 0xE600
MAX_RECORD = 1023


class ImageError(Exception):
    pass


def pack(data):
    """Greedy run-length packing: fill runs for 3 or more equal bytes (2
    at the end of a literal would cost the same), literal runs otherwise."""
    out = bytearray()
    i, n = 0, len(data)
    literal = bytearray()

    def flush_literal():
        for start in range(0, len(literal), 128):
            chunk = literal[start:start + 128]
            out.append(0x80 | (len(chunk) - 1))
            out.extend(b ^ MASK for b in chunk)
        literal.clear()

    while i < n:
        run = 1
        while i + run < n and run < 129 and data[i + run] == data[i]:
            run += 1
        if run >= 3 or (run == 2 and not literal):
            flush_literal()
            out.append(run - 2)
            out.append(data[i])
            i += run
        else:
            literal.append(data[i])
            i += 1
    flush_literal()
    return bytes(out)


def unpack(packed):
    out = bytearray()
    i = 0
    while i < len(packed):
        k = packed[i]
        if k & 0x80:
            n = (k & 0x7F) + 1
            out.extend(b ^ MASK for b in packed[i + 1:i + 1 + n])
            i += n + 1
        else:
            out.extend(bytes([packed[i + 1]]) * (k + 2))
            i += 2
    return bytes(out)


def check_firmware_chain(image, name):
    offset = 8
    while True:
        if offset + 4 > len(image):
            raise ImageError(f"{name}: record chain ends without the last-record flag")
        field, address = struct.unpack_from(">HH", image, offset)
        n = field & 0x7FFF
        if offset + 4 + n > len(image):
            raise ImageError(f"{name}: record at {offset} reaches past the image")
        offset += 4 + n
        if field & 0x8000:
            break
    if len(image) > FIRMWARE_AREA:
        raise ImageError(f"{name}: {len(image)} bytes do not fit the {FIRMWARE_AREA}-byte firmware area")
    return image


def firmware_from_hex(text, name):
    memory = {}
    base = 0
    for number, line in enumerate(text.splitlines(), 1):
        line = line.strip()
        if not line:
            continue
        if not line.startswith(":"):
            raise ImageError(f"{name}:{number}: not an Intel HEX record")
        try:
            raw = bytes.fromhex(line[1:])
        except ValueError:
            raise ImageError(f"{name}:{number}: bad hex digits")
        if len(raw) < 5 or len(raw) != raw[0] + 5 or sum(raw) & 0xFF:
            raise ImageError(f"{name}:{number}: bad length or checksum")
        count, address, kind = raw[0], (raw[1] << 8) | raw[2], raw[3]
        data = raw[4:4 + count]
        if kind == 0:
            for j, b in enumerate(data):
                memory[base + address + j] = b
        elif kind == 1:
            break
        elif kind in (2, 4):
            value = (data[0] << 8) | data[1] if len(data) == 2 else 0
            base = value << (4 if kind == 2 else 16)
        # Start addresses (3, 5) mean nothing to the FX2 loader.
    if any(a > 0xFFFF for a in memory):
        raise ImageError(f"{name}: data beyond the FX2's 64 KiB address space")
    # The host never releases the CPU itself: the image's last record does.
    memory.pop(CPUCS, None)
    chain = bytearray(FIRMWARE_LEAD)
    addresses = sorted(memory)
    i = 0
    while i < len(addresses):
        start = addresses[i]
        chunk = bytearray()
        while (i < len(addresses) and addresses[i] == start + len(chunk)
               and len(chunk) < MAX_RECORD):
            chunk.append(memory[addresses[i]])
            i += 1
        chain += struct.pack(">HH", len(chunk), start) + chunk
    chain += struct.pack(">HH", 0x8000 | 1, CPUCS) + b"\x00"
    return check_firmware_chain(bytes(chain), name)


def check_bit_file(image, name):
    offset = 13
    for _ in range(6):
        if offset >= len(image):
            break
        tag = image[offset]
        if tag == ord("e"):
            if offset + 5 > len(image):
                break
            (length,) = struct.unpack_from(">I", image, offset + 1)
            if offset + 5 + length > len(image):
                raise ImageError(f"{name}: configuration data reaches past the file")
            if len(image) > BIT_FILE_AREA:
                raise ImageError(f"{name}: larger than the {BIT_FILE_AREA}-byte bit-file area")
            return image
        if offset + 3 > len(image):
            break
        (length,) = struct.unpack_from(">H", image, offset + 1)
        offset += 3 + length
    raise ImageError(f"{name}: no configuration data field among the first six fields")


def grey_from_png(blob, name):
    if blob[:8] != b"\x89PNG\r\n\x1a\n":
        raise ImageError(f"{name}: not a PNG file")
    pos, idat, header = 8, bytearray(), None
    while pos + 8 <= len(blob):
        length, kind = struct.unpack_from(">I4s", blob, pos)
        body = blob[pos + 8:pos + 8 + length]
        pos += 12 + length
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            idat += body
        elif kind == b"IEND":
            break
    if header is None:
        raise ImageError(f"{name}: no IHDR chunk")
    width, height, depth, colour, _, _, interlace = header
    if (width, height, depth, colour, interlace) != (512, 512, 8, 0, 0):
        raise ImageError(f"{name}: must be 512x512, 8-bit grey, not interlaced")
    raw = zlib.decompress(bytes(idat))
    stride = width
    if len(raw) != height * (stride + 1):
        raise ImageError(f"{name}: image data has the wrong size")
    out = bytearray()
    previous = bytearray(stride)
    for row in range(height):
        filt = raw[row * (stride + 1)]
        line = bytearray(raw[row * (stride + 1) + 1:(row + 1) * (stride + 1)])
        for x in range(stride):
            a = line[x - 1] if x else 0
            b = previous[x]
            c = previous[x - 1] if x else 0
            if filt == 1:
                line[x] = (line[x] + a) & 0xFF
            elif filt == 2:
                line[x] = (line[x] + b) & 0xFF
            elif filt == 3:
                line[x] = (line[x] + ((a + b) >> 1)) & 0xFF
            elif filt == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                pred = a if pa <= pb and pa <= pc else (b if pb <= pc else c)
                line[x] = (line[x] + pred) & 0xFF
            elif filt != 0:
                raise ImageError(f"{name}: unknown filter {filt}")
        out += line
        previous = line
    return bytes(out)


def load(kind, path):
    if kind == "zero":
        return bytes(int(path, 0))
    with open(path, "rb") as f:
        blob = f.read()
    if kind == "fw":
        return check_firmware_chain(blob, path)
    if kind == "hex":
        return firmware_from_hex(blob.decode("ascii", "replace"), path)
    if kind == "bit":
        return check_bit_file(blob, path)
    if kind == "png":
        return grey_from_png(blob, path)
    if kind == "raw":
        return blob
    raise ImageError(f"unknown image kind {kind}")


def write_table(out_path, entries):
    lines = [
        "// Generated at build time by tools/resource_packer/pack_resources.py",
        "// from the images in resources/; do not edit.",
        '#include "capusb/resources.h"',
        "",
        "namespace {",
    ]
    table = []
    for ident, image in entries:
        packed = pack(image)
        assert unpack(packed) == image
        name = f"kPacked{ident:06X}"
        lines.append(f"// 0x{ident:06X}: {len(image)} bytes unpacked, {len(packed)} packed")
        lines.append(f"const uint8_t {name}[] = {{")
        for start in range(0, len(packed), 16):
            lines.append("  " + ", ".join(f"0x{b:02X}" for b in packed[start:start + 16]) + ",")
        lines.append("};")
        table.append(f"  {{0x{ident:06X}u, {name}, sizeof({name}), {len(image)}u}},")
    lines += ["}  // namespace", "", "const ResourceEntry kResourceTable[] = {"]
    lines += table
    lines += ["};", "const size_t kResourceCount = sizeof(kResourceTable) / sizeof(kResourceTable[0]);", ""]
    text = "\n".join(lines)
    try:
        with open(out_path) as f:
            if f.read() == text:
                return
    except OSError:
        pass
    with open(out_path, "w") as f:
        f.write(text)


def main(argv):
    if len(argv) >= 2 and argv[1] == "pack" and len(argv) % 2 == 0:
        for src, dst in zip(argv[2::2], argv[3::2]):
            with open(src, "rb") as f:
                data = f.read()
            with open(dst, "wb") as f:
                f.write(pack(data))
        return 0
    if len(argv) >= 3 and argv[1] == "table":
        entries = []
        for spec in argv[3:]:
            ident, _, rest = spec.partition("=")
            kind, _, path = rest.partition(":")
            entries.append((int(ident, 0), load(kind, path)))
        write_table(argv[2], entries)
        return 0
    sys.stderr.write(__doc__)
    return 2


if __name__ == "__main__":
    try:
        sys.exit(main(sys.argv))
    except (ImageError, OSError, zlib.error) as error:
        sys.stderr.write(f"pack_resources: {error}\n")
        sys.exit(1)
