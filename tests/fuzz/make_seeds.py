#!/usr/bin/env python3
"""Writes the hand-made seed inputs of the fuzz targets into
tests/fuzz/corpus/<target>/, and the inputs that once found a fault, as
programs, into tests/fuzz/regressions/<target>/ (run after changing an
input layout, check that each regression input still fails on the code
before its fix, then commit the files).

Most targets read their input through FuzzedDataProvider: bytes and
strings from the front, integers and choices from the back, the first
choice from the last byte. Seed builds an input the same way, so each seed
below reads as the program or file it is meant to be. The stream target's
seeds are programs: the synthesizer makes the frames when they run.
"""
import os
import struct
import sys


class Seed:
    def __init__(self):
        self.front = bytearray()
        self.back = []  # in the order the target consumes them

    def int(self, lo, hi, value):
        """ConsumeIntegralInRange(lo, hi) giving value."""
        assert lo <= value <= hi, (lo, hi, value)
        span = hi - lo
        n = 0
        while span >> (8 * n):
            n += 1
        v = value - lo
        self.back.extend(((v >> (8 * (n - 1 - i))) & 0xFF) for i in range(n))
        return self

    def bool(self, value):
        return self.int(0, 255, 1 if value else 0)

    def u32(self, value):
        return self.int(0, 0xFFFFFFFF, value)

    def bytes(self, data):
        self.front += data
        return self

    def string(self, text):
        """ConsumeRandomLengthString: a backslash doubles, backslash and
        another byte end the string."""
        self.front += text.replace(b"\\", b"\\\\") + b"\\e"
        return self

    def data(self):
        return bytes(self.front) + bytes(reversed(self.back))


# --- stream programs (tests/fuzz/stream_fuzz.cpp) ---------------------------

FORMATS = [(1, 2), (1, 4), (1, 14), (3, 2), (3, 4)]
# Pictures: the synthesizer's, sync words, 4-value noise, black, white,
# noise with seeds 1-3.
DEFAULT, SYNC, ALPHABET, BLACK, WHITE, NOISE = 0, 1, 2, 3, 4, 5
FRAME_BYTES = {(1, 2): 198400, (1, 4): 198400, (1, 14): 390400, (3, 2): 294400, (3, 4): 294400}
OP = dict(frames=0, lines=3, drop=4, insert=5, flip=6, odd=7, truncate=8, garbage=9, rate=10,
          mode=11, reset=12, disabled=13, empty=14, chunks=15, extract=16, arm=17, orientation=18,
          other=19, conditions=20, observer=21)
CHUNKS = [0, 1, 2, 3, 5, 6, 7, 16, 496, 512, 736, 976, 1024, 4096, 16384, 65536]
CODES = [2, 4, 14]


class Program(Seed):
    def __init__(self, mode, code, flag=True, picture=0, sound=0, next_frame=0, orientation=0,
                 baseline=0, capacity=8192):
        super().__init__()
        self.format = (mode, code)
        self.int(0, 4, FORMATS.index((mode, code))).bool(flag).int(0, 7, picture).int(0, 1, sound)
        self.int(0, 1, next_frame).int(0, 5, orientation).int(0, 3, baseline)
        if capacity == 8192:
            self.bool(True)
        else:
            self.bool(False).int(0, 8192, capacity)

    def op(self, name):
        return self.int(0, 21, OP[name])

    def frames(self, n):
        return self.op("frames").int(1, 16, n)

    def lines(self, first, n):
        return self.op("lines").int(0, 401, first).int(1, 480, n)

    def damaged(self, kind, at, *args):
        # The frame's size bounds the offset; tails add a record or less,
        # which only the widest offsets would notice.
        size = FRAME_BYTES[self.format]
        self.op(kind).int(0, size + 976, min(at, size))
        if kind == "drop":
            self.int(1, 4096, args[0])
        elif kind == "insert":
            self.int(1, 4096, args[0]).int(0, 255, args[1])
        elif kind == "flip":
            self.int(0, 401, args[0]).int(0, 31, args[1])
        elif kind == "odd":
            self.int(0, 255, args[0])
        return self

    def garbage(self, kind, n=0, seed=0, literal=b""):
        self.op("garbage").int(0, 3, kind)
        if kind == 3:
            self.int(1, 64, len(literal)).bytes(literal)
        else:
            self.int(1, 65536, n)
            if kind == 0:
                self.u32(seed)
        return self

    def rate(self, code, follows=True, dropped=1):
        self.op("rate").int(0, 3, CODES.index(code) if code in CODES else 3)
        if code not in CODES:
            self.int(0, 255, code)
        self.bool(follows).int(0, 3, dropped)
        if follows and (self.format[0], code) in FRAME_BYTES:
            self.format = (self.format[0], code)
        return self

    def mode(self, mode, follows=True, dropped=0):
        self.op("mode").bool(mode == 3).bool(follows).int(0, 3, dropped)
        if follows and (mode, self.format[1]) in FRAME_BYTES:
            self.format = (mode, self.format[1])
        return self

    def reset(self, dropped=0, restart_kinds=False):
        return self.op("reset").int(0, 3, dropped).bool(restart_kinds)

    def disabled(self, dropped=2):
        return self.op("disabled").int(0, 3, dropped)

    def empty(self):
        return self.op("empty")

    def chunks(self, *sizes):
        self.op("chunks").int(1, 4, len(sizes))
        for s in sizes:
            if s in CHUNKS:
                self.int(0, 16, CHUNKS.index(s))
            else:
                self.int(0, 16, 16).int(1, 1 << 18, s)
        return self

    def extract(self, routine):
        return self.op("extract").int(0, 5, routine)

    def arm(self, n):
        return self.op("arm").int(1, 4, n)

    def orientation(self, index, baseline=0):
        return self.op("orientation").int(0, 5, index).int(0, 3, baseline)

    def sound_reset(self):
        return self.op("other").bool(True).bool(True)

    def sound_capacity(self, capacity):
        return self.op("other").bool(True).bool(False).int(0, 8192, capacity)

    def conditions(self):
        return self.op("conditions")

    def observer(self):
        return self.op("observer")

    def stream_change(self, picture, sound, flag):
        return self.op("other").bool(False).int(0, 7, picture).int(0, 1, sound).bool(flag)


def stream_seeds():
    seeds = {}
    for mode, code in FORMATS:
        for flag in (True, False):
            p = Program(mode, code, flag=flag, orientation=(mode + code) % 4)
            seeds[f"clean-m{mode}-c{code}-{'set' if flag else 'clear'}"] = p.arm(4).frames(4)
    # The ring's wrap, with the frame across its end extracted.
    seeds["ring-wrap-c14"] = Program(1, 14).frames(10).arm(4).frames(3)
    seeds["ring-wrap-m3-c4-turned"] = Program(3, 4, orientation=3).frames(14).arm(4).frames(3)
    # Sync words that lead nowhere: the 61st failed validation restarts.
    seeds["restart-after-61-failures"] = Program(1, 2).frames(1).garbage(1, 400).frames(3).arm(2).frames(2)
    seeds["restart-sync-picture"] = Program(1, 4, picture=SYNC).frames(2).damaged("drop", 5000, 100).frames(4)
    # Each damage once.
    seeds["drop-bytes"] = Program(1, 4).frames(1).damaged("drop", 100000, 10).arm(2).frames(3)
    seeds["insert-bytes"] = Program(3, 2).frames(1).damaged("insert", 70001, 6, 0x33).frames(3)
    seeds["flip-marker-bit"] = Program(1, 14).frames(1).damaged("flip", 0, 80, 20).frames(3)
    seeds["flip-record-80-lower"] = (Program(3, 4, next_frame=1).arm(2).damaged("flip", 0, 80, 17)
                                     .frames(3))
    seeds["flip-next-line-80"] = Program(1, 14, flag=False).arm(3).frames(1).damaged("flip", 0, 80, 18).frames(2)
    seeds["odd-shift"] = Program(1, 2).frames(1).damaged("odd", 0, 0x55).frames(3)
    seeds["truncated-frame"] = Program(1, 14).frames(1).damaged("truncate", 150000).frames(3)
    seeds["garbage-noise"] = Program(3, 4).garbage(0, 3000, seed=7).frames(3)
    seeds["garbage-literal"] = Program(1, 2).garbage(3, literal=b"\x33\xcc\x00\x00\x33\xcc\x01\x00").frames(2)
    seeds["good-lines"] = Program(1, 4).lines(0, 300).frames(3).lines(82, 200).frames(2)
    # Control between buffers.
    seeds["rate-change"] = Program(1, 14).frames(2).rate(4).frames(3).rate(2).frames(2)
    seeds["rate-change-unknown-code"] = Program(1, 4).frames(2).rate(7, follows=False).frames(2).rate(4).frames(2)
    seeds["rate-change-stream-lags"] = Program(1, 2).frames(2).rate(14, follows=False).frames(2)
    seeds["mode-change"] = Program(1, 4).frames(2).mode(3).frames(3).mode(1).frames(2)
    seeds["reset-and-disabled"] = Program(1, 2).frames(1).reset(2).frames(2).disabled(3).frames(2).empty()
    seeds["chunk-sizes-small"] = Program(1, 4).chunks(1, 7, 496, 3).frames(3)
    seeds["chunk-whole-op"] = Program(1, 14).chunks(0).frames(8)
    seeds["chunk-odd-sizes"] = Program(3, 4).chunks(977, 16384, 5).frames(3)
    seeds["extract-now-every-routine"] = (Program(1, 4).frames(3).extract(0).extract(1).extract(2)
                                          .extract(3).extract(4).extract(5))
    seeds["orientations"] = (Program(1, 14).arm(1).frames(2).orientation(1, 1).arm(1).frames(1)
                             .orientation(2).arm(1).frames(1).orientation(4).arm(1).frames(1))
    seeds["sound"] = (Program(1, 4, sound=1, capacity=40).frames(3).sound_capacity(8190).frames(2)
                      .sound_reset().frames(1))
    seeds["stream-change"] = Program(1, 2).frames(2).stream_change(NOISE + 1, 1, False).frames(2)
    seeds["pictures"] = (Program(3, 4, picture=ALPHABET).frames(2).stream_change(BLACK, 0, True).frames(2)
                         .stream_change(WHITE, 0, False).frames(2).stream_change(NOISE + 2, 0, True).frames(2))
    seeds["capture-loop-conditions"] = Program(1, 14).conditions().frames(3).observer().frames(2).observer().frames(1)
    # Record 400 of a 400-record frame carries 400 itself: the frame fails.
    seeds["combined-end-continues"] = Program(1, 14).damaged("flip", 0, 0, 31).frames(3)
    return {k: v.data() for k, v in seeds.items()}


# --- parser seeds -----------------------------------------------------------

def le32(*words):
    return b"".join(w.to_bytes(4, "little") for w in words)


def settings_seeds():
    maxima = [3, 3, 1, 1, 1, 2, 1, 2]
    builtin = [1, 0, 0, 1, 0, 2, 0, 1]

    def seed(file, generation=4, same_pi=True, serial=0x1A2B3C4D, before=builtin, allow=True):
        s = Seed().int(0, 4, generation).bool(same_pi).u32(serial)
        for v, m in zip(before, maxima):
            s.int(0, m, v)
        return s.int(0, 7, 1 if allow else 0).bytes(file).data()

    good = le32(100, 0, 4, 0x1A2B3C4D, 2, 3, 1, 0, 1, 0, 1, 2, 0, 0, 0, 0)
    return {
        "valid": seed(good),
        "valid-generation-2": seed(good, generation=2),
        "out-of-range": seed(le32(100, 0, 4, 0x1A2B3C4D, 4, 0xFFFFFFFF, 2, 7, 1, 3, 9, 3, 0, 0, 0, 0)),
        "other-pi": seed(good, same_pi=False),
        "wrong-marker": seed(le32(101) + good[4:]),
        "short": seed(good[:63]),
        "long": seed(good + b"\x00" * 16),
        "not-allowed": seed(good, allow=False),
    }


def board_identify_seeds():
    def seed(cmdline, cpuinfo, have_cmdline=True, have_cpuinfo=True):
        return Seed().int(0, 7, 1 if have_cmdline else 0).int(0, 7, 1 if have_cpuinfo else 0) \
            .string(cmdline).bytes(cpuinfo).data()

    cmdline = (b"coherent_pool=1M 8250.nr_uarts=0 bcm2708_fb.fbwidth=1920 bcm2708_fb.fbheight=1080 "
               b"bcm2709.boardrev=0xa02082 bcm2709.serial=0x1a2b3c4d bcm2709.uart_clock=48000000 "
               b"console=tty1 root=/dev/mmcblk0p2 rootfstype=ext4 rootwait\n")
    cpuinfo = (b"processor\t: 0\nmodel name\t: ARMv7 Processor rev 4 (v7l)\nBogoMIPS\t: 38.40\n"
               b"Features\t: half thumb fastmult vfp edsp neon vfpv3 tls vfpv4 idiva idivt vfpd32 lpae evtstrm crc32 \n"
               b"CPU implementer\t: 0x41\nCPU architecture: 7\nCPU variant\t: 0x0\nCPU part\t: 0xd03\n"
               b"CPU revision\t: 4\n\nHardware\t: BCM2835\nRevision\t: a21041\nSerial\t\t: 00000000ca7b0e12\n"
               b"Model\t\t: Raspberry Pi 2 Model B Rev 1.1\n")
    return {
        "pi3-cmdline": seed(cmdline, cpuinfo),
        "no-serial-on-cmdline": seed(cmdline.replace(b"serial", b"sn"), cpuinfo),
        "old-board-rev": seed(b"bcm2708.boardrev=0x000e bcm2708.serial=0xdeadbeef\n", cpuinfo),
        "zero-board": seed(b"bcm2708.boardrev=0x900093 bcm2708.serial=0x12:34\n", b""),
        "cpuinfo-only": seed(b"", cpuinfo, have_cmdline=False),
        "nothing": seed(b"", b"", have_cmdline=False, have_cpuinfo=False),
        "long-cmdline": seed(b"x" * 4090 + b" boardrev=0xa02082 serial=0x1\n", cpuinfo),
    }


def input_devices_seeds():
    keyboard = (b'I: Bus=0003 Vendor=04d9 Product=1603 Version=0110\n'
                b'N: Name="USB Keyboard"\n'
                b'P: Phys=usb-3f980000.usb-1.3/input0\n'
                b'S: Sysfs=/devices/platform/soc/3f980000.usb/usb1/1-1/1-1.3/1-1.3:1.0/0003:04D9:1603.0001/input/input0\n'
                b'U: Uniq=\n'
                b'H: Handlers=sysrq kbd leds event0 \n'
                b'B: PROP=0\nB: EV=120013\nB: KEY=1000000000007 ff800000000007ff febeffdff3cfffff fffffffffffffffe\n'
                b'B: MSC=10\nB: LED=1f\n\n')
    mouse = (b'I: Bus=0003 Vendor=046d Product=c077 Version=0111\nN: Name="USB Optical Mouse"\n'
             b'H: Handlers=mouse0 event1 \nB: PROP=0\nB: EV=17\n\n')

    def seed(text, size=None):
        s = Seed()
        if size is None:
            s.bool(True)
        else:
            s.bool(False).int(0, 40, size)
        return s.bytes(text).data()

    return {
        "keyboard": seed(keyboard),
        "keyboard-after-mouse": seed(mouse * 40 + keyboard.replace(b"event0", b"event12")),
        "no-keyboard": seed(mouse),
        "no-digit": seed(keyboard.replace(b"event0", b"eventx")),
        "cut-at-end": seed(b"H: Handlers=sysrq kbd event3"),
        "small-buffer": seed(keyboard, size=17),
    }


def options_seeds():
    words = ["?", "-?", "-rgb16", "-rgb24", "-fps30", "-usb:512", "-usb:1024", "-sndrate", "-btntype2",
             "-pi_grade", "-fullscrn", "30001", "34999", "30000", "35000", "-1", "0", "3", "4",
             "32500abc", " 31000", "99999999999999999999", "", "-RGB16"]

    def seed(*args):
        s = Seed().bool(False).int(0, 1, 0).bool(False).int(30001, 34999, 32500).int(0, 4, 4).bool(False)
        s.int(0, 12, len(args))
        for a in args:
            if a in words:
                s.int(0, 24, words.index(a))
            else:
                s.int(0, 24, 24).string(a.encode())
        return s.data()

    return {
        "all-options": seed("rpi_quillon_view", "-rgb24", "-fps30", "-usb:1024", "-sndrate", "31000",
                            "-btntype2", "-pi_grade", "3"),
        "help-first": seed("rpi_quillon_view", "-?", "-btntype2"),
        "bad-rate": seed("x", "-sndrate", "35000", "-sndrate", "30000"),
        "value-missing": seed("x", "-pi_grade"),
        "negative-grade": seed("x", "-pi_grade", "-1", "-btntype2", "-btntype2"),
    }


def unpack_seeds():
    mask = 0xA5

    def literal(data):
        return bytes([0x80 | (len(data) - 1)]) + bytes(b ^ mask for b in data)

    def fill(n, v):
        return bytes([n - 2, v])

    image = literal(b"QVFX2FW\x01") + fill(129, 0) + literal(bytes(range(128))) + fill(2, mask)
    return {
        "firmware-area": b"\x00" + image,
        "truncated-literal": b"\x00" + image + b"\x85\x01\x02",
        "fill-without-value": b"\x00" + image + b"\x10",
        "too-long-for-area": b"\x03\x40\x00" + fill(129, 7) * 2,
        "empty": b"\x01",
    }


def firmware_records(*records):
    out = b"QVFX2FW\x01"
    for last, address, data in records:
        out += ((0x8000 if last else 0) | len(data)).to_bytes(2, "big") + address.to_bytes(2, "big") + data
    return out


def firmware_seeds():
    chain = firmware_records((False, 0x0000, bytes(range(16))), (False, 0x1000, b"QVFW\x02\x00"),
                             (True, 0xE600, b"\x00"))
    return {
        "chain": b"\x01" + chain,
        "first-record-last": b"\x01" + firmware_records((True, 0xE600, b"\x00")),
        "no-last-record": b"\x01" + chain[:-5],
        "cut-record": b"\x01" + chain[:-1],
        "refused-second": b"\x04" + chain,
    }


def bit_file(fields):
    out = bytes([0x00, 0x09, 0x0F, 0xF0, 0x0F, 0xF0, 0x0F, 0xF0, 0x0F, 0xF0, 0x00, 0x00, 0x01])
    for tag, data in fields:
        if tag == b"e":
            out += tag + len(data).to_bytes(4, "big") + data
        else:
            out += tag + len(data).to_bytes(2, "big") + data
    return out


def bit_file_seeds():
    config = b"\xff" * 8 + b"\xaa\x99\x55\x66" + b"QVDESIGN\x01"
    ordinary = [(b"a", b"quillon_mode1.ncd\x00"), (b"b", b"3s50atq144\x00"), (b"c", b"2024/01/01\x00"),
                (b"d", b"12:34:56\x00"), (b"e", config)]
    return {
        "ordinary": bit_file(ordinary),
        "e-sixth": bit_file([(b"x", b"")] + ordinary),
        "e-seventh": bit_file([(b"x", b""), (b"y", b"")] + ordinary),
        "no-time": bit_file([f for f in ordinary if f[0] != b"d"]),
        "e-too-long": bit_file(ordinary)[:-4],
        "e-negative": bit_file(ordinary[:4]) + b"e\xff\xff\xff\xf0",
    }


# --- inputs that found a fault (tests/fuzz/regressions/<target>/) ---------

def stream_regressions():
    # A 1-byte buffer at ring offset 0, then one from offset 1: the mirror
    # bytes missed ring bytes 1-3 (the decoder refreshed them only for a
    # buffer starting at 0 or wrapping).
    # Four combined frames with bit 31 clear, the first one's screens
    # extracted turned (orientation 3) as the render loop does, and the
    # sound: it stopped an unfinished build of the picture and sound checks;
    # the capture code passes it (replayed under ASan, UBSan and every
    # kernel set), kept as it was found.
    return {"mirror-bytes-head-written-from-offset-1": Program(1, 2).chunks(1, 65536).frames(1).data(),
            "combined-bit31-clear-turned-extracted":
                Program(1, 14, flag=False, orientation=3).arm(4).frames(4).data()}


def recording_header(mode=1, code=14, rate=32500, version=1, length=32, start_ns=5, start_s=1700000000):
    return (b"QVRECORD" + struct.pack("<HHBBHIIQ", version, length, mode, code, 0, rate, start_ns, start_s))


def recording_header_seeds():
    return {
        "mode1-code14": recording_header() + b"\x00" * 16,
        "mode3-code4": recording_header(3, 4, 48000),
        "e-newer-version": recording_header(version=2),
        "e-mode3-code14": recording_header(3, 14),
        "e-short": recording_header()[:20],
        "raw-dump": b"\x00\x01" * 20,
    }


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    sets = {
        "stream": stream_seeds(),
        "settings": settings_seeds(),
        "board_identify": board_identify_seeds(),
        "input_devices": input_devices_seeds(),
        "options": options_seeds(),
        "unpack": unpack_seeds(),
        "firmware": firmware_seeds(),
        "bit_file": bit_file_seeds(),
        "recording_header": recording_header_seeds(),
    }
    regressions = {"stream": stream_regressions()}
    only = sys.argv[1:]
    for kind, target, seeds in [("corpus", t, s) for t, s in sets.items()] + \
            [("regressions", t, s) for t, s in regressions.items()]:
        if only and target not in only:
            continue
        folder = os.path.join(here, kind, target)
        os.makedirs(folder, exist_ok=True)
        for name, data in seeds.items():
            with open(os.path.join(folder, name), "wb") as f:
                f.write(data)
        print(f"{kind}/{target}: {len(seeds)} inputs")


if __name__ == "__main__":
    main()
