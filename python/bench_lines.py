"""Measures PatternSet.lines on a Shift-JIS corpus against decode("cp932") and re.

    python3 python/bench_lines.py CORPUS [--workloads W1,W7] [--repeat 3] [--threads 8]

The package is the one in this directory, with its C module compiled first
by the package's build backend, as a wheel would hold it; with SIFTDLL_PURE=1
the module is left out and the pure-Python path is measured.

For each workload (the patterns of the C++ benchmark's W1 to W8, and their
``re`` translations written out here), one run measures side by side:

- sift: ``PatternSet.lines`` over the whole corpus (bytes), every matching
  line collected;
- re: the corpus decoded once with ``decode("cp932")``, split at newlines,
  and ``re.search`` of the translation on each line;

and checks that both find the same line numbers. It then counts the
matching lines of each eighth of the corpus (split at line ends) in one
thread, and in one thread per eighth sharing one set, and prints the
speed-up: once counting what ``PatternSet.lines`` yields, once with
``PatternSet.count``. Each thread goes over its eighth enough times for a
run of at least a tenth of a second in one thread. Each figure is the best
of --repeat runs. Not a test: the machine's load moves every figure, so
only ratios from one run mean much.

The last two columns say how far threads can take ``lines`` at all: "GIL"
is the share of one thread's ``lines`` time spent outside the library,
making line objects with the GIL held (one minus the ratio of ``count``,
which holds the GIL only between batches, to ``lines``), and "bound" the
speed-up that share leaves to the threads (Amdahl's law), were the library
itself to scale perfectly.
"""

from __future__ import annotations

import argparse
import atexit
import importlib
import importlib.util
import os
import re
import shutil
import sys
import tempfile
import threading
import time
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path
from typing import Callable, List, NamedTuple, Optional, Pattern, Sequence, Tuple

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)


def load_module() -> None:
    """Compiles and loads siftdll's C module before the package, unless SIFTDLL_PURE is set."""
    sys.path.insert(0, os.path.join(HERE, "_build"))
    backend = importlib.import_module("siftdll_build")
    if backend.wants_pure():
        return
    work = tempfile.mkdtemp(prefix="siftdll-bench-")
    atexit.register(shutil.rmtree, work, True)
    built = backend.build_extension(Path(work))
    if built is None:
        return
    found = importlib.util.spec_from_file_location("siftdll._lines", str(built))
    assert found is not None and found.loader is not None
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    sys.modules["siftdll._lines"] = module


load_module()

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


# Each thread goes over its piece this many times or more, so that one
# timed run lasts at least this long: a pass over an eighth of the corpus
# can take under a millisecond, too short next to waking eight threads.
MIN_RUN_SECONDS = 0.1


def count_lines(ps: siftdll.PatternSet, data: bytes, passes: int, by_count: bool) -> int:
    """Counts the matching lines of `data`, `passes` times, through lines() or count()."""
    count = 0
    for _ in range(passes):
        if by_count:
            count = ps.count(data)
        else:
            count = 0
            for _ in ps.lines(data):
                count += 1
    return count


def threaded(
    pool: ThreadPoolExecutor, ps: siftdll.PatternSet, pieces: List[bytes], passes: int, by_count: bool
) -> List[int]:
    """Counts each piece on a thread of its own; a pool's threads keep their scratch between runs."""
    barrier = threading.Barrier(len(pieces))

    def work(k: int) -> int:
        barrier.wait()  # one piece per thread
        return count_lines(ps, pieces[k], passes, by_count)

    return list(pool.map(work, range(len(pieces))))


def sequential(ps: siftdll.PatternSet, pieces: List[bytes], passes: int, by_count: bool) -> List[int]:
    return [count_lines(ps, piece, passes, by_count) for piece in pieces]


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
    made_by = "the C module" if siftdll.ACCELERATED else "pure Python"
    print(f"corpus {args.corpus}: {len(data)} bytes, {newlines} lines; {cores} cores; "
          f"best of {args.repeat}; lines made by {made_by}")
    print(f"{'':4} {'lines':>8} {'sift s':>8} {'re s':>8} {'re/sift':>8} | threads: {'1 lines':>8} "
          f"{str(args.threads) + ' lines':>8} {'speed-up':>8} | {'1 count':>8} {str(args.threads) + ' count':>8} "
          f"{'speed-up':>8} | {'GIL':>4} {'bound':>6}")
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
        assert isinstance(sift_found, list)
        figures = []
        one_thread = []
        with ThreadPoolExecutor(max_workers=len(pieces)) as pool:
            for by_count in (False, True):
                once, _ = best(1, lambda: sequential(ps, pieces, 1, by_count))
                passes = max(1, min(100, int(MIN_RUN_SECONDS / max(once, 1e-6)) + 1))
                one_time, one_counts = best(args.repeat, lambda: sequential(ps, pieces, passes, by_count))
                many_time, many_counts = best(args.repeat, lambda: threaded(pool, ps, pieces, passes, by_count))
                assert one_counts == many_counts and isinstance(one_counts, list)
                assert sum(one_counts) == len(sift_found)
                figures.append(f"{one_time:8.3f} {many_time:8.3f} {one_time / many_time:7.2f}x")
                one_thread.append(one_time / passes)
        held = max(0.0, 1.0 - one_thread[1] / one_thread[0])
        bound = 1.0 / (held + (1.0 - held) / len(pieces))
        print(f"{w.name:4} {len(sift_found):8} {sift_time:8.3f} {re_time:8.3f} {re_time / sift_time:7.2f}x | "
              f"         {figures[0]} | {figures[1]} | {held:4.0%} {bound:5.1f}x")
    return 0


if __name__ == "__main__":
    sys.exit(main())
