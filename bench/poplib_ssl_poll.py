#!/usr/bin/env python3
"""The baseline poll over TLS: the same POP3 sessions (TLS handshake,
greeting, USER, PASS, STAT, QUIT) run by Python's poplib.POP3_SSL, one
after the other, verifying the server against the given CA file. Prints
the median time of one poll in microseconds, the total count, and the
process's CPU time per poll in microseconds.

usage: poplib_ssl_poll.py CAFILE PORT ROUNDS USER:PASSWORD...
"""
import poplib
import resource
import ssl
import statistics
import sys
import time


def main():
    cafile = sys.argv[1]
    port = int(sys.argv[2])
    rounds = int(sys.argv[3])
    accounts = [a.split(":", 1) for a in sys.argv[4:]]
    context = ssl.create_default_context(cafile=cafile)
    times = []
    total = 0
    usage = resource.getrusage(resource.RUSAGE_SELF)
    cpu = usage.ru_utime + usage.ru_stime
    for _ in range(rounds):
        start = time.perf_counter()
        total = 0
        for user, password in accounts:
            session = poplib.POP3_SSL("127.0.0.1", port, timeout=5, context=context)
            session.user(user)
            session.pass_(password)
            total += session.stat()[0]
            session.quit()
        times.append(time.perf_counter() - start)
    usage = resource.getrusage(resource.RUSAGE_SELF)
    cpu = (usage.ru_utime + usage.ru_stime - cpu) / rounds
    print(f"{statistics.median(times) * 1e6:.0f} {total} {cpu * 1e6:.0f}")


if __name__ == "__main__":
    main()
