#!/usr/bin/env python3
"""The baseline poll: the same POP3 sessions (greeting, USER, PASS, STAT,
QUIT) run by Python's poplib, one after the other. Prints the median time
of one poll in microseconds.

usage: poplib_poll.py PORT ROUNDS USER:PASSWORD...
"""
import poplib
import statistics
import sys
import time


def main():
    port = int(sys.argv[1])
    rounds = int(sys.argv[2])
    accounts = [a.split(":", 1) for a in sys.argv[3:]]
    times = []
    for _ in range(rounds):
        start = time.perf_counter()
        total = 0
        for user, password in accounts:
            session = poplib.POP3("127.0.0.1", port, timeout=5)
            session.user(user)
            session.pass_(password)
            total += session.stat()[0]
            session.quit()
        times.append(time.perf_counter() - start)
    print(f"{statistics.median(times) * 1e6:.0f} {total}")


if __name__ == "__main__":
    main()
