#!/usr/bin/env python3
"""Runs build/quillon_bench once and prints each speed target beside the
figure measured in the same run: decode rate against the ring memcpy,
extraction time against a memcpy of the output bytes, the render pass, and
the frame latency of the whole path; and, where the build has libyuv, its
rotation as a peer of the extraction's turned copies.

Timings on a shared machine are noisy, so a target that is missed is
reported, not failed; the script fails only when the benchmark program
itself does (crash, bad arguments) or prints nothing usable.

usage: bench_report.py BENCH_PROGRAM [MIN_TIME_SECONDS]
"""
import json
import subprocess
import sys
import tempfile

EXTRACT_OUT_BYTES = {
    "upper_rgb888": 400 * 240 * 4,
    "lower_rgb888": 320 * 240 * 4,
    "upper_rgb565": 400 * 240 * 2,
    "lower_rgb565": 320 * 240 * 2,
    "combined_upper": 400 * 240 * 2,
    "combined_lower": 320 * 240 * 2,
}


def run(program, min_time):
    with tempfile.NamedTemporaryFile(suffix=".json") as out:
        result = subprocess.run(
            [program, f"--benchmark_min_time={min_time}",
             f"--benchmark_out={out.name}", "--benchmark_out_format=json"],
            stdout=subprocess.DEVNULL, check=False)
        if result.returncode != 0:
            sys.exit(f"bench_report: {program} exited with status {result.returncode}")
        with open(out.name, encoding="utf-8") as f:
            return json.load(f)["benchmarks"]


def mark(met):
    return "met" if met else "NOT MET"


def main():
    if len(sys.argv) not in (2, 3):
        sys.exit(__doc__)
    runs = run(sys.argv[1], sys.argv[2] if len(sys.argv) == 3 else "0.2")
    by_name = {}
    for b in runs:
        by_name[b["name"].split("/iterations:")[0]] = b
    for b in runs:
        if b.get("error_occurred"):
            print(f"{b['name']}: error: {b.get('error_message', '')}")

    def ns(name):
        b = by_name.get(name)
        return None if b is None or b.get("error_occurred") else b["real_time"]

    print("decode (target: rate >= 0.8 of memcpy/16384)")
    base = by_name.get("memcpy/16384")
    for name, b in sorted(by_name.items()):
        if name.startswith("decode/") and base and not b.get("error_occurred"):
            ratio = b["bytes_per_second"] / base["bytes_per_second"]
            print(f"  {name:28s} {ratio:5.2f} of memcpy  {mark(ratio >= 0.8)}")

    print("extract (target: time <= 2x memcpy of the output bytes; "
          "the same against a loop of vector moves for comparison)")
    for routine, out_bytes in EXTRACT_OUT_BYTES.items():
        baseline = ns(f"memcpy/{out_bytes}")
        loop = ns(f"copy_loop/{out_bytes}")
        for orientation in range(4):
            t = ns(f"extract/{routine}/{orientation}")
            if t is None or baseline is None:
                continue
            ratio = t / baseline
            name = f"extract/{routine}/{orientation}"
            against_loop = f"  ({t / loop:4.2f} x copy loop)" if loop else ""
            print(f"  {name:28s} {ratio:5.2f} x memcpy  {mark(ratio <= 2.0):8s}{against_loop}")

    # The peer: libyuv's quarter turn of the upper screen's picture beside
    # the extraction's turned copies (orientations 0 and 2 write each line
    # as a texel column), both against a memcpy of the output bytes.
    peers = [(4, "upper_rgb888", 400 * 240 * 4), (2, "upper_rgb565", 400 * 240 * 2)]
    if any(ns(f"peer/rotate90/{bpp}") for bpp, _, _ in peers):
        print("peer (libyuv's rotation by a quarter turn, and the extraction's turned "
              "copies, which also convert the format; x memcpy of the output)")
        for bpp, routine, out_bytes in peers:
            peer, baseline = ns(f"peer/rotate90/{bpp}"), ns(f"memcpy/{out_bytes}")
            if peer is None or baseline is None:
                continue
            ours = [(o, ns(f"extract/{routine}/{o}")) for o in (0, 2)]
            ours_text = ", ".join(f"/{o} {t / baseline:4.2f} x" for o, t in ours if t)
            faster = [peer / t for _, t in ours if t]
            against = f"; peer takes {min(faster):.1f}-{max(faster):.1f} x ours" if faster else ""
            print(f"  {'peer/rotate90/' + str(bpp):28s} {peer / baseline:5.2f} x memcpy  "
                  f"(extract/{routine} {ours_text}{against})")

    print("render (one pass on 1920x1080; target: under one frame period, 16.7 ms)")
    for name, b in sorted(by_name.items()):
        if name.startswith("render/") and not b.get("error_occurred"):
            cpu_ms = b["cpu_time"] / 1e6 if b.get("time_unit") == "ns" else b["cpu_time"]
            print(f"  {name:28s} {cpu_ms:6.2f} ms CPU  {mark(cpu_ms < 16.7)}")

    print("latency (target: every frame presented, p99 < 16.7 ms)")
    for name, b in sorted(by_name.items()):
        if name.startswith("latency/") and not b.get("error_occurred"):
            presented, p99 = b["presented"], b["p99_ms"]
            print(f"  {name}: presented {presented:.3f}, p50 {b['p50_ms']:.2f} ms, "
                  f"p99 {p99:.2f} ms, max {b['max_ms']:.2f} ms  {mark(presented >= 1.0 and p99 < 16.7)}")


if __name__ == "__main__":
    main()
