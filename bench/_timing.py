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


def reporter(name_width, unit_width, gap=" "):
    """A report(name, value, unit, baseline_name, baseline) printing one
    aligned line: the figure, its baseline and their ratio."""

    def report(name, value, unit, baseline_name, baseline):
        print(f"{name:<{name_width}} {value:>12.1f} {unit:<{unit_width}}{gap}baseline {baseline_name}: "
              f"{baseline:.1f} {unit}  (x{value / baseline:.1f})")

    return report
