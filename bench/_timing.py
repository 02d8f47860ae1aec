"""Timing helpers shared by the Python benchmark scripts."""

import statistics
import time


def best_of(fn, repeat=5):
    """(best, median) wall time in seconds of `repeat` calls of fn."""
    times = []
    for _ in range(repeat):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return min(times), statistics.median(times)


def _per_call(fn, n, scale):
    def loop():
        for _ in range(n):
            fn()

    best, _ = best_of(loop)
    return best / n * scale


def per_call(fn, n):
    """Best time per call of fn over n calls, in nanoseconds."""
    return _per_call(fn, n, 1e9)


def per_call_us(fn, n):
    """Best time per call of fn over n calls, in microseconds."""
    return _per_call(fn, n, 1e6)


def alternating_per_call_us(fns, n, rounds=7):
    """Microseconds per call of each function of `fns` (name -> fn), as
    (median, per-round list) over `rounds` rounds of n calls, after one
    round of warm-up. The functions take turns within every round, so a
    figure and its baseline see the same machine, and the median does not
    follow the one lucky round a best-of figure keeps."""
    def loop(fn):
        t0 = time.perf_counter()
        for _ in range(n):
            fn()
        return (time.perf_counter() - t0) / n * 1e6

    for fn in fns.values():
        loop(fn)
    rounds_us = {name: [] for name in fns}
    for _ in range(rounds):
        for name, fn in fns.items():
            rounds_us[name].append(loop(fn))
    return {name: (statistics.median(t), t) for name, t in rounds_us.items()}


def ratio_spread(values, baselines):
    """The per-round ratios' median, lowest and highest, as text."""
    ratios = sorted(v / b for v, b in zip(values, baselines))
    return f"ratio per round: median x{statistics.median(ratios):.2f}, x{ratios[0]:.2f}-x{ratios[-1]:.2f}"


def reporter(name_width, unit_width, gap=" "):
    """A report(name, value, unit, baseline_name, baseline) printing one
    aligned line: the figure, its baseline and their ratio."""

    def report(name, value, unit, baseline_name, baseline):
        print(f"{name:<{name_width}} {value:>12.1f} {unit:<{unit_width}}{gap}baseline {baseline_name}: "
              f"{baseline:.1f} {unit}  (x{value / baseline:.1f})")

    return report
