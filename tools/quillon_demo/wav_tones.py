#!/usr/bin/env python3
"""Prints the length, rate and the main tone of each channel of a 16-bit
WAV file recorded from the viewer (counted from rising zero crossings)."""
import struct
import sys


def main(path):
    with open(path, "rb") as f:
        data = f.read()
    if len(data) < 44 or data[0:4] != b"RIFF" or data[8:12] != b"WAVE":
        print("(not a WAV file)")
        return 1
    pos, fmt, samples = 12, None, b""
    while pos + 8 <= len(data):
        tag, size = data[pos:pos + 4], struct.unpack_from("<I", data, pos + 4)[0]
        body = data[pos + 8:pos + 8 + size]
        if tag == b"fmt ":
            fmt = struct.unpack_from("<HHIIHH", body)
        elif tag == b"data":
            samples = body
        pos += 8 + size + (size & 1)
    if fmt is None or fmt[5] != 16 or fmt[1] < 1:
        print("(not 16-bit PCM)")
        return 1
    channels, rate = fmt[1], fmt[2]
    count = len(samples) // (2 * channels)
    values = struct.unpack_from("<%dh" % (count * channels), samples)
    tones = []
    for c in range(channels):
        ch = values[c::channels]
        crossings = [i for i in range(1, len(ch)) if ch[i - 1] < 0 <= ch[i]]
        if len(crossings) < 2:
            tones.append("silent")
            continue
        hz = (len(crossings) - 1) * rate / (crossings[-1] - crossings[0])
        tones.append("%.0f Hz" % hz)
    print("(%.1f s at %d Hz; tone %s)" % (count / rate, rate, ", ".join(tones)))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
