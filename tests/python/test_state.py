"""Several PatternSets, threads and processes at once: each set is its own."""

import multiprocessing
import os
import pickle
import threading

import siftdll


def test_two_sets_in_turn():
    first = siftdll.compile(["a+", "b"])
    second = siftdll.compile(["b", "^c"])  # now the one the library holds
    for _ in range(3):
        assert first.match("xaa\nc") == 1
        assert second.match("xaa\nc") == 2
        assert list(first.lines("b\nc\na")) == [(1, "b", 2), (3, "a", 1)]
        assert list(second.lines("b\nc\na")) == [(1, "b", 1), (2, "c", 2)]


def test_ignore_case_belongs_to_its_set():
    exact = siftdll.compile("abc")
    folded = siftdll.compile("abc", ignore_case=True)
    for _ in range(3):
        assert exact.match("ABC") == 0
        assert folded.match("ABC") == 1
        assert exact.match("abc") == 1


def test_a_set_is_unharmed_by_another_one_failing():
    ps = siftdll.compile("x[0-9]")
    for bad in ("[", "(", "*"):
        try:
            siftdll.compile(bad)
        except siftdll.PatternError:
            pass
        assert ps.match("ax7") == 1


def test_generator_interleaved_with_other_sets():
    # lines() asks the library for one batch at a time, so the loop body may
    # use other sets, and this one, on the same thread.
    words = siftdll.compile("w")
    digits = siftdll.compile("[0-9]")
    text = "\n".join(f"w{n}" if n % 3 == 0 else f"x{n}" for n in range(300))
    found = []
    for match in words.lines(text):
        assert digits.match(match.line) == 1
        assert words.match(match.line) == 1
        found.append(match.number)
    assert found == [n + 1 for n in range(0, 300, 3)]


def test_threads():
    # Each thread has its own set and its own texts; every answer must be its own.
    cases = [
        (["^a", "b$"], "ab\nzz", 3),
        (["[0-9]+", "z"], "x12\ny", 1),
        (["\u30a8\u30e9\u30fc", "(ok|ng)"], "ng\n\u30a8\u30e9\u30fc", 3),
        (["q"], "abc", 0),
        (["c", "b", "a"], "a", 4),
        (["x.z"], "xyz", 1),
        (["^$", "e"], "e\n", 3),
        (["a*b+"], "b", 1),
    ]
    # The answers each set gives alone, before any thread runs.
    alone = [siftdll.compile(patterns) for patterns, _, _ in cases]
    expected = [(ps.match(text), list(ps.lines(text))) for ps, (_, text, _) in zip(alone, cases)]
    assert [mask for mask, _ in expected] == [mask for _, _, mask in cases]
    barrier = threading.Barrier(len(cases))
    failures = []

    def work(patterns, text, answer):
        try:
            ps = siftdll.compile(patterns)  # on its own thread, racing the others
            barrier.wait()
            for _ in range(300):
                got = (ps.match(text), list(ps.lines(text)))
                if got != answer:
                    failures.append((patterns, got, answer))
                    return
        except Exception as error:  # reported below, not lost in the thread
            failures.append((patterns, repr(error)))

    threads = [threading.Thread(target=work, args=(patterns, text, answer))
               for (patterns, text, _), answer in zip(cases, expected)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert failures == []


def test_library_path():
    path = siftdll.library_path()
    assert os.path.basename(path).startswith("libsift.so")
    if os.environ.get(siftdll.ENV_VAR):
        assert os.path.samefile(path, os.environ[siftdll.ENV_VAR])


def test_pickle_and_processes():
    ps = siftdll.compile(["a+", "b"], ignore_case=True)
    clone = pickle.loads(pickle.dumps(ps))
    assert (clone.patterns, clone.ignore_case) == (("a+", "b"), True)
    assert clone.match("A\nb") == 3
    with multiprocessing.get_context("fork").Pool(2) as pool:
        assert pool.map(ps.match, ["a", "B", "c", "ab"]) == [1, 2, 0, 3]
    assert ps.match("ab") == 3
