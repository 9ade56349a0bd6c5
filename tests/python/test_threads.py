"""One set shared by many threads, and texts far larger than a batch."""

import random
import threading

import siftdll

PATTERNS = ["[0-9]+\u5e74", "^ab", "c.d$", "\u30a8\u30e9\u30fc", "x(y|z)+"]


def _random_text(rng, lines):
    words = ["ab", "cxd", "12", "\u5e74", "\u30a8\u30e9\u30fc", "xyzzy", " ", "q", "\x00"]
    return "\n".join("".join(rng.choice(words) for _ in range(rng.randint(0, 8))) for _ in range(lines))


def _answers(ps, text):
    lines = list(ps.lines(text))
    spans = [list(ps.finditer(m.line)) for m in lines[:50]]
    return ps.match(text), lines, spans, list(ps.lines(text, invert=True, max_count=20))


def test_threads_sharing_one_set_answer_as_one_thread():
    rng = random.Random(7)
    # A small budget, so that the threads' scratches clear while they race.
    ps = siftdll.compile(PATTERNS, budget=256 * 1024)
    texts = [_random_text(rng, 3000) for _ in range(8)]
    alone = [_answers(ps, text) for text in texts]
    assert all(mask for mask, *_ in alone)
    barrier = threading.Barrier(len(texts))
    failures = []

    def work(k):
        try:
            barrier.wait()
            for round in range(4):
                # Each thread goes through every text, starting at its own.
                index = (k + round) % len(texts)
                got = _answers(ps, texts[index])
                if got != alone[index]:
                    failures.append((k, index))
        except Exception as error:  # reported below, not lost in the thread
            failures.append((k, repr(error)))

    threads = [threading.Thread(target=work, args=(k,)) for k in range(len(texts))]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert failures == []


def test_a_generator_moved_to_another_thread():
    ps = siftdll.compile("b")
    text = b"b\n" * 20000
    found = ps.lines(text)
    first = [next(found)]
    rest = []
    thread = threading.Thread(target=lambda: rest.extend(found))
    thread.start()
    thread.join()
    assert len(first + rest) == 20000


def test_many_short_lived_threads():
    # Each thread's scratch goes with the thread; the set outlives them all.
    ps = siftdll.compile(["a", "b"])
    results = []
    for _ in range(5):
        threads = [threading.Thread(target=lambda: results.append(ps.match("a\nb"))) for _ in range(20)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
    assert results == [3] * 100
    del ps


def test_a_very_large_text():
    # 96 MiB: a line of 64 MiB, then a million short lines.
    big = b"x" * (64 << 20) + b"needle\n" + b"hay\n" * 1000000 + b"\x83\x41needle"
    ps = siftdll.compile([b"needle$", b"^hay$", b"^\x83\x41"])
    assert ps.match(big) == 0b111
    found = list(ps.lines(big, max_count=3))
    assert [(m.number, len(m.line), m.mask) for m in found] == [(1, (64 << 20) + 6, 1), (2, 3, 2), (3, 3, 2)]
    count = 0
    last = None
    for last in ps.lines(big):
        count += 1
    assert count == 1000002
    assert last == (1000002, b"\x83\x41needle", 0b101)
    spans = list(ps.finditer(big[: (64 << 20) + 6]))
    assert spans == [((64 << 20), (64 << 20) + 6, 0, b"needle")]
