#!/usr/bin/env python3
"""Encodes and decodes a 256 MB file with nostrel-code and with coreutils
base64 (-w 60, the same line length), and prints speed and peak memory of
each side by side: the medians of five rounds, each running both sides one
after the other, so that a busy moment of the machine hits both.

usage: coding_bench.py NOSTREL_CODE [MEGABYTES]
"""
import filecmp
import os
import statistics
import subprocess
import sys
import tempfile
import time


def run(argv, stdin_path, stdout_path):
    """Wall time in seconds and peak memory in MB of one run. GNU time
    reports the peak of the command itself, not of this script."""
    with open(stdin_path, "rb") as fin, open(stdout_path, "wb") as fout:
        start = time.perf_counter()
        proc = subprocess.run(["/usr/bin/time", "-f", "%M"] + argv, stdin=fin, stdout=fout, stderr=subprocess.PIPE)
        elapsed = time.perf_counter() - start
    if proc.returncode != 0:
        sys.exit(f"{argv[0]} failed: {proc.stderr.decode()}")
    return elapsed, int(proc.stderr.split()[-1]) / 1024


def main():
    tool = sys.argv[1]
    megabytes = int(sys.argv[2]) if len(sys.argv) > 2 else 256
    with tempfile.TemporaryDirectory() as tmp:
        data = os.path.join(tmp, "data.bin")
        with open(data, "wb") as f:
            chunk = os.urandom(1 << 20)
            for i in range(megabytes):
                f.write(chunk[i % 7:] + chunk[: i % 7])
        size = megabytes
        rounds = 5
        ours_txt, base_txt = os.path.join(tmp, "ours.txt"), os.path.join(tmp, "base.txt")
        out_ours, out_base = os.path.join(tmp, "ours.bin"), os.path.join(tmp, "base.bin")
        runs = {key: [] for key in ("e_ours", "e_base", "d_ours", "d_base")}
        for _ in range(rounds):
            # Each output is written afresh, as the first run wrote it.
            for path in (ours_txt, base_txt, out_ours, out_base):
                if os.path.exists(path):
                    os.remove(path)
            runs["e_ours"].append(run([tool, "encode"], data, ours_txt))
            runs["e_base"].append(run(["base64", "-w", "60"], data, base_txt))
            if not filecmp.cmp(ours_txt, base_txt, shallow=False):
                sys.exit("the two encodings differ")
            runs["d_ours"].append(run([tool, "decode"], base_txt, out_ours))
            runs["d_base"].append(run(["base64", "-d"], base_txt, out_base))
            if not filecmp.cmp(out_ours, data, shallow=False):
                sys.exit("our decoding differs from the data")
        median = {key: (statistics.median(t for t, _ in value), max(m for _, m in value)) for key, value in runs.items()}
        e_ours, m_e_ours = median["e_ours"]
        e_base, m_e_base = median["e_base"]
        d_ours, m_d_ours = median["d_ours"]
        d_base, m_d_base = median["d_base"]
        print(f"encode    ours {size / e_ours:7.0f} MB/s {m_e_ours:5.1f} MB peak   coreutils {size / e_base:7.0f} MB/s "
              f"{m_e_base:5.1f} MB peak   speed ratio {e_base / e_ours:.2f} (goal >= 2.50)")
        print(f"decode    ours {size / d_ours:7.0f} MB/s {m_d_ours:5.1f} MB peak   coreutils {size / d_base:7.0f} MB/s "
              f"{m_d_base:5.1f} MB peak   speed ratio {d_base / d_ours:.2f} (goal >= 4.00; memory goal < 32 MB)")
        print(f"          medians of {rounds} rounds; peaks are the largest of any round")

if __name__ == "__main__":
    main()
