#!/usr/bin/python3
"""Two qnsmtpd binaries side by side on a shared machine: the same intake run for each, one
after the other within the same minute, repeated; prints every pair and the median of the
ratios (B over A), beside smtp-sink measured in the same rounds.

    bench/smtp/alternate.py A_BINARY B_BINARY [--pairs N] [--sessions 20] [--size 1024]
                            [--many] [--state new|full|spool] [--messages N] [--sink] [--ceiling]

Uses bench/run.py's runs, so the no-loss check holds in each. BENCH_TMPDIR as for run.py.
"""

import argparse
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
import run  # noqa: E402


def measure(binary, work, state, sessions, messages, size, opts, expected):
    run.QNSMTPD = binary
    return run.intake_run(work, "qnsmtpd", state, sessions, messages, size, opts, expected)


def store_ceiling(work, sessions, size):
    folder = work.folder("ceiling")
    try:
        out = subprocess.run([os.path.join(run.BIN, "store-ceiling"), "--dir", folder, "--threads", str(sessions),
                              "--size", str(size), "--files", str(max(200, 100 * sessions))],
                             capture_output=True, text=True, timeout=run.RUN_TIMEOUT).stdout
    finally:
        shutil.rmtree(folder, ignore_errors=True)
    m = re.search(r"([\d.]+) files/s", out)
    return float(m.group(1)) if m else None


def main():
    parser = argparse.ArgumentParser(description="alternate two qnsmtpd binaries")
    parser.add_argument("a")
    parser.add_argument("b")
    parser.add_argument("--pairs", type=int, default=5)
    parser.add_argument("--sessions", type=int, default=20)
    parser.add_argument("--size", type=int, default=1024)
    parser.add_argument("--many", action="store_true", help="many messages per connection (smtp-source -d)")
    parser.add_argument("--state", default="new", choices=("new", "full", "spool"))
    parser.add_argument("--messages", type=int, default=0)
    parser.add_argument("--sink", action="store_true", help="also measure smtp-sink in each round")
    parser.add_argument("--ceiling", action="store_true",
                        help="also run build/bin/store-ceiling (the disk's own limit) in each round")
    args = parser.parse_args()

    opts = ["-d"] if args.many else []
    messages = args.messages or (600 if args.sessions > 1 else 300)
    expected = run.reference_hash(args.size, opts)
    base = run.make_base()
    work = run.Work(base)
    ratios, sink_ratios = [], []
    print("%s; %d sessions, %d B, %s, %s folder, %d messages" % (
        run.machine(), args.sessions, args.size, "many/conn" if args.many else "1/conn", args.state, messages))
    try:
        for pair in range(args.pairs):
            # Alternate which goes first, so neither always meets the other's leftovers.
            order = (args.a, args.b) if pair % 2 == 0 else (args.b, args.a)
            got = {}
            for binary in order:
                got[binary] = measure(binary, work, args.state, args.sessions, messages, args.size, opts, expected)
            sink = None
            if args.sink:
                sink = run.intake_run(work, "smtp-sink", "new", args.sessions, 1000, args.size, opts, expected)[0]
            ceiling = store_ceiling(work, args.sessions, args.size) if args.ceiling else None
            (ra, ca), (rb, cb) = got[args.a], got[args.b]
            ratios.append(rb / ra)
            line = "pair %d: A %.0f msgs/s %.0f us/msg, B %.0f msgs/s %.0f us/msg, B/A %.2f" % (
                pair + 1, ra, ca * 1e6, rb, cb * 1e6, rb / ra)
            if sink:
                sink_ratios.append((ra / sink, rb / sink))
                line += ", sink %.0f (A %.2fx, B %.2fx)" % (sink, ra / sink, rb / sink)
            if ceiling:
                line += ", disk ceiling %.0f files/s" % ceiling
            print(line, flush=True)
    finally:
        shutil.rmtree(base, ignore_errors=True)
    print("median B/A %.2f over %d pairs" % (statistics.median(ratios), len(ratios)))
    if sink_ratios:
        print("median vs smtp-sink: A %.2fx, B %.2fx" % (statistics.median(r[0] for r in sink_ratios),
                                                         statistics.median(r[1] for r in sink_ratios)))


if __name__ == "__main__":
    main()
