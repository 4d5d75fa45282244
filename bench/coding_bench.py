#!/usr/bin/env python3
"""Encodes and decodes a 256 MB file with nostrel-code and with coreutils
base64 (-w 60, the same line length), and prints speed and peak memory of
each side by side.

usage: coding_bench.py NOSTREL_CODE [MEGABYTES]
"""
import os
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
        ours_txt, base_txt = os.path.join(tmp, "ours.txt"), os.path.join(tmp, "base.txt")
        e_ours, m_e_ours = run([tool, "encode"], data, ours_txt)
        e_base, m_e_base = run(["base64", "-w", "60"], data, base_txt)
        if open(ours_txt, "rb").read(4096) != open(base_txt, "rb").read(4096):
            sys.exit("the two encodings differ")
        out_ours, out_base = os.path.join(tmp, "ours.bin"), os.path.join(tmp, "base.bin")
        d_ours, m_d_ours = run([tool, "decode"], base_txt, out_ours)
        d_base, m_d_base = run(["base64", "-d"], base_txt, out_base)
        if os.path.getsize(out_ours) != os.path.getsize(data):
            sys.exit("our decoding lost bytes")
        print(f"encode    ours {size / e_ours:7.0f} MB/s {m_e_ours:5.1f} MB peak   coreutils {size / e_base:7.0f} MB/s "
              f"{m_e_base:5.1f} MB peak   speed ratio {e_base / e_ours:.2f} (goal >= 1.00)")
        print(f"decode    ours {size / d_ours:7.0f} MB/s {m_d_ours:5.1f} MB peak   coreutils {size / d_base:7.0f} MB/s "
              f"{m_d_base:5.1f} MB peak   speed ratio {d_base / d_ours:.2f} (goal >= 2.00; memory goal < 32 MB)")


if __name__ == "__main__":
    main()
