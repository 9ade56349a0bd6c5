"""Measures PatternSet.lines on a Shift-JIS corpus against decode("cp932") and re.

    python3 python/bench_lines.py CORPUS [--workloads W1,W7] [--repeat 3] [--threads 8]

For each workload (the patterns of the C++ benchmark's W1 to W8, and their
``re`` translations written out here), one run measures side by side:

- sift: ``PatternSet.lines`` over the whole corpus (bytes), every matching
  line collected;
- re: the corpus decoded once with ``decode("cp932")``, split at newlines,
  and ``re.search`` of the translation on each line;

and checks that both find the same line numbers. It then counts
``PatternSet.lines`` on each eighth of the corpus (split at line ends) in
one thread, and in one thread per eighth sharing one set (each thread
going over its eighth five times), and prints the speed-up. Each figure is the best of --repeat runs. Not a test: the
machine's load moves every figure, so only ratios from one run mean much.
"""

from __future__ import annotations

import argparse
import os
import re
import sys
import threading
import time
from concurrent.futures import ThreadPoolExecutor
from typing import Callable, List, NamedTuple, Optional, Pattern, Sequence, Tuple

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import siftdll  # noqa: E402


class Workload(NamedTuple):
    name: str
    patterns: Sequence[bytes]
    ignore_case: bool
    translation: str


# The patterns as bench/workloads.cpp spells them, and the same search in re.
WORKLOADS = [
    Workload("W1", [b"fdatasync"], False, "fdatasync"),
    Workload("W2", [b"\x8f\xab\x8a\xfb"], False, "\u5c06\u68cb"),
    Workload("W3", [b"RFC ?[0-9]+"], False, "RFC ?[0-9]+"),
    Workload(
        "W4",
        [b"[0-9]+[\x8c\xc2\x8c\x8f\x89\xf1\x96\x7b\x96\x87\x90\x6c\x93\xfa\x94\x4e\x8c\x8e\x95\x62\x95\xaa]"],
        False,
        "[0-9]+[\u500b\u4ef6\u56de\u672c\u679a\u4eba\u65e5\u5e74\u6708\u79d2\u5206]",
    ),
    Workload("W5", [b"rfc ?[0-9]+"], True, "(?ai:rfc ?[0-9]+)"),
    Workload(
        "W6",
        [
            b"\x83\x74\x83\x40\x83\x43\x83\x8b",
            b"\x83\x66\x83\x42\x83\x8c\x83\x4e\x83\x67\x83\x8a",
            b"\x83\x47\x83\x89\x81\x5b|\x8c\x78\x8d\x90",
            b"[\x83\x40-\x83\x96]+\x83\x58",
            b"^\x96\xbc\x91\x4f$",
            b"^\x8a\xd6\x98\x41\x8d\x80\x96\xda$",
            b"kernel",
            b"socket|pipe",
            b"[0-9]+\x94\x4e",
            b"\x8a\xbf\x8e\x9a",
            b"\\(vs\\)",
            b"errno",
            b"\x90\xdd\x92\xe8(\x83\x74\x83\x40\x83\x43\x83\x8b)?",
            b"^ +-[a-z]",
            b"[\x82\x9f-\x82\xf1]+\x82\xb7\x82\xe9",
            b"https?://[a-z.]+",
        ],
        False,
        "|".join(
            f"(?:{p})"
            for p in [
                "\u30d5\u30a1\u30a4\u30eb",
                "\u30c7\u30a3\u30ec\u30af\u30c8\u30ea",
                "\u30a8\u30e9\u30fc|\u8b66\u544a",
                "[\u30a1-\u30f6]+\u30b9",
                "^\u540d\u524d$",
                "^\u95a2\u9023\u9805\u76ee$",
                "kernel",
                "socket|pipe",
                "[0-9]+\u5e74",
                "\u6f22\u5b57",
                r"\(vs\)",
                "errno",
                "\u8a2d\u5b9a(\u30d5\u30a1\u30a4\u30eb)?",
                "^ +-[a-z]",
                "[\u3041-\u3093]+\u3059\u308b",
                "https?://[a-z.]+",
            ]
        ),
    ),
    Workload("W7", [b"[a-zA-Z\x82\x9f-\x82\xf1]"], False, "[a-zA-Z\u3041-\u3093]"),
    Workload("W8", [b"^[\x83\x40-\x83\x96\x81\x5b]+ /.*/$"], False, "^[\u30a1-\u30f6\u30fc]+ /.*/$"),
]


def best(repeat: int, run: Callable[[], object]) -> Tuple[float, object]:
    """Returns the shortest time of `repeat` runs and the last run's answer."""
    times = []
    answer: object = None
    for _ in range(repeat):
        start = time.perf_counter()
        answer = run()
        times.append(time.perf_counter() - start)
    return min(times), answer


def sift_numbers(ps: siftdll.PatternSet, data: bytes) -> List[int]:
    return [m.number for m in ps.lines(data)]


def re_numbers(regex: Pattern[str], data: bytes) -> List[int]:
    lines = data.decode("cp932").split("\n")
    if lines and lines[-1] == "":
        lines.pop()
    search = regex.search
    return [n for n, line in enumerate(lines, 1) if search(line)]


def eighths(data: bytes, parts: int) -> List[bytes]:
    """Splits `data` into `parts` pieces of about equal size, each ending at a line end."""
    pieces = []
    start = 0
    for k in range(1, parts + 1):
        end = len(data) if k == parts else data.find(b"\n", len(data) * k // parts) + 1
        if end <= start:
            end = start
        pieces.append(data[start:end])
        start = end
    return pieces


# Passes over its piece that each thread makes in one timed run: a pass over
# an eighth takes about 10 ms, too short next to waking eight threads.
PASSES = 5


def count_lines(ps: siftdll.PatternSet, data: bytes, into: List[int], slot: int) -> None:
    for _ in range(PASSES):
        count = 0
        for _ in ps.lines(data):
            count += 1
    into[slot] = count


def threaded(pool: ThreadPoolExecutor, ps: siftdll.PatternSet, pieces: List[bytes]) -> List[int]:
    """Counts each piece on a thread of its own; a pool's threads keep their scratch between runs."""
    counts = [0] * len(pieces)
    barrier = threading.Barrier(len(pieces))

    def work(k: int) -> None:
        barrier.wait()  # one piece per thread
        count_lines(ps, pieces[k], counts, k)

    list(pool.map(work, range(len(pieces))))
    return counts


def sequential(ps: siftdll.PatternSet, pieces: List[bytes]) -> List[int]:
    counts = [0] * len(pieces)
    for k, piece in enumerate(pieces):
        count_lines(ps, piece, counts, k)
    return counts


def main(argv: Optional[Sequence[str]] = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("corpus", help="a Shift-JIS text, e.g. the benchmark corpus ja.sjis")
    parser.add_argument("--workloads", default=",".join(w.name for w in WORKLOADS))
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--threads", type=int, default=8)
    args = parser.parse_args(argv)
    with open(args.corpus, "rb") as f:
        data = f.read()
    chosen = set(args.workloads.split(","))
    pieces = eighths(data, args.threads)
    cores = os.cpu_count() or 1
    newlines = data.count(b"\n")
    print(f"corpus {args.corpus}: {len(data)} bytes, {newlines} lines; {cores} cores; "
          f"best of {args.repeat}")
    print(f"{'':4} {'lines':>8} {'sift s':>8} {'re s':>8} {'re/sift':>8} "
          f"{'1 thread':>9} {str(args.threads) + ' threads':>10} {'speed-up':>9}")
    for w in WORKLOADS:
        if w.name not in chosen:
            continue
        ps = siftdll.compile(list(w.patterns), ignore_case=w.ignore_case)
        regex = re.compile(w.translation)
        sift_time, sift_found = best(args.repeat, lambda: sift_numbers(ps, data))
        re_time, re_found = best(args.repeat, lambda: re_numbers(regex, data))
        if sift_found != re_found:
            assert isinstance(sift_found, list) and isinstance(re_found, list)
            only_sift = sorted(set(sift_found) - set(re_found))[:5]
            only_re = sorted(set(re_found) - set(sift_found))[:5]
            print(f"{w.name}: the line numbers differ: sift only {only_sift}, re only {only_re}")
            return 1
        one_time, one_counts = best(args.repeat, lambda: sequential(ps, pieces))
        with ThreadPoolExecutor(max_workers=len(pieces)) as pool:
            many_time, many_counts = best(args.repeat, lambda: threaded(pool, ps, pieces))
        assert one_counts == many_counts and isinstance(one_counts, list)
        assert sum(one_counts) == len(sift_found) if isinstance(sift_found, list) else False
        print(f"{w.name:4} {len(sift_found) if isinstance(sift_found, list) else 0:8} {sift_time:8.3f} "
              f"{re_time:8.3f} {re_time / sift_time:7.2f}x {one_time:9.3f} {many_time:10.3f} "
              f"{one_time / many_time:8.2f}x")
    return 0


if __name__ == "__main__":
    sys.exit(main())
