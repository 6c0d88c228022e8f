#!/usr/bin/env python3
"""Writes the development images of the simulated board into resources/dev/.

These stand in for the board maker's FX2 firmware and FPGA designs, which
are not part of this tree. They are well-formed where the host looks:

FX2 firmware (fx2_fw_512.fw, fx2_fw_1024.fw): the 8 leading bytes
"QVFX2FW\\x01", then a chain of records (big-endian length with bit 15 as
the last-record flag, big-endian RAM address, data): the 8051 vectors, two
blocks of code, the USB descriptors of the running identity 0x0752:0xF2C0
with the bulk packet size, an information block "QVFW" (version, packet
size little-endian, identity) that the simulated board reads after boot,
and a last record that writes 0x00 to CPUCS (0xE600) and so starts the CPU.

FPGA bit files (Xilinx layout, part 3s50atq144, whose IDCODE is
0x02210093): preamble, 'a' design name, 'b' part, 'c' date, 'd' time, 'e'
configuration data. The data begins with dummy bytes and the Spartan-3A
sync word AA 99 55 66; right after it comes "QVDESIGN" and one byte naming
what the design does:
  0x300001 qv_capture_mode1   byte 1: capture, 16-bit RGB565 lines
  0x300003 qv_capture_mode3   byte 3: capture, 24-bit RGB888 lines
  0x300002 qv_test_pattern    byte 2: no capture; streams a fixed colour-bar
                              frame in the 16-bit line format, to check the
                              USB path and decoder without a device attached
  0x400001 qv_idle            byte 0: register port only, no stream; parks
                              the board (library only)
Each has its own build time, so their configuration stamps differ.

Run from anywhere: python3 tools/resource_packer/make_dev_images.py
"""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "..", "..", "resources", "dev")

RUNNING_VID, RUNNING_PID = 0x0752, 0xF2C0


def lcg(seed):
    state = seed & 0xFFFFFFFF
    while True:
        state = (state * 1103515245 + 12345) & 0xFFFFFFFF
        yield (state >> 16) & 0xFF


def record(address, data, last=False):
    return struct.pack(">HH", (0x8000 if last else 0) | len(data), address) + bytes(data)


def firmware(packet_size):
    rnd = lcg(packet_size)
    # 8051 vectors: LJMP 0x0100 at reset, RETI in the interrupt slots.
    vectors = bytearray([0x02, 0x01, 0x00])
    for _ in range(3, 0x33):
        vectors.append(0x32 if len(vectors) % 8 == 3 else 0x00)
    code1 = bytes(next(rnd) for _ in range(1024))
    code2 = bytes(next(rnd) for _ in range(768))
    device = bytes([18, 1, 0x00, 0x02, 0xFF, 0xFF, 0xFF, 64,
                    RUNNING_VID & 0xFF, RUNNING_VID >> 8, RUNNING_PID & 0xFF, RUNNING_PID >> 8,
                    0x00, 0x01, 0, 0, 0, 1])
    endpoints = b"".join(bytes([7, 5, ep, 2, size & 0xFF, size >> 8, 0])
                         for ep, size in ((0x01, 512), (0x81, 512), (0x82, packet_size)))
    config = bytes([9, 2, 39, 0, 1, 1, 0, 0x80, 50, 9, 4, 0, 0, 3, 0xFF, 0xFF, 0xFF, 0]) + endpoints
    info = b"QVFW" + bytes([1]) + struct.pack("<H", packet_size) + struct.pack("<HH", RUNNING_VID, RUNNING_PID)
    chain = bytearray(b"QVFX2FW\x01")
    chain += record(0x0000, vectors)
    chain += record(0x0100, code1)
    chain += record(0x0500, code2)
    chain += record(0x1000, device + config)
    chain += record(0x1F00, info)
    chain += record(0xE600, b"\x00", last=True)
    return bytes(chain)


def field(tag, text):
    data = text.encode("ascii") + b"\x00"
    return bytes([ord(tag)]) + struct.pack(">H", len(data)) + data


def bit_file(design, mode, date, time, seed):
    # Size of an XC3S50A bitstream: 437,312 bits.
    size = 54664
    rnd = lcg(seed)
    data = bytearray(b"\xFF" * 16 + b"\xAA\x99\x55\x66")
    data += b"QVDESIGN" + bytes([mode])
    # Type-1 packet headers as the configuration logic expects them: CMD
    # RCRC, FLR, COR1, IDCODE, CMD WCFG, FAR, then the FDRI frame data.
    data += bytes.fromhex("32A10000 2000 31410000 2000 31610900 31A10000 32E1 02210093"
                          " 3301 0001 2000 32A10001 3021 0000 2000".replace(" ", ""))
    frames = bytearray(size - len(data) - 16)
    for i in range(len(frames)):
        if next(rnd) < 40:
            frames[i] = next(rnd)
    data += frames
    # CMD DESYNC and padding NOOPs.
    data += bytes.fromhex("30A1000D2000200020002000" + "20002000")
    head = bytes.fromhex("00090FF00FF00FF00FF0000001")
    return (head + field("a", f"{design}.ncd;UserID=0xFFFFFFFF") + field("b", "3s50atq144")
            + field("c", date) + field("d", time) + b"e" + struct.pack(">I", len(data)) + bytes(data))


def main():
    os.makedirs(OUT, exist_ok=True)
    images = {
        "fx2_fw_512.fw": firmware(512),
        "fx2_fw_1024.fw": firmware(1024),
        "fpga_mode1.bit": bit_file("qv_capture_mode1", 1, "2026/11/30", "10:21:07", 1),
        "fpga_test_pattern.bit": bit_file("qv_test_pattern", 2, "2026/11/30", "11:02:33", 2),
        "fpga_mode3.bit": bit_file("qv_capture_mode3", 3, "2026/11/30", "10:24:51", 3),
        "fpga_idle.bit": bit_file("qv_idle", 0, "2026/11/30", "11:40:12", 4),
    }
    for name, blob in images.items():
        with open(os.path.join(OUT, name), "wb") as f:
            f.write(blob)


if __name__ == "__main__":
    main()
