"""Writes reference_cases.tsv: results computed by Python's own arithmetic,
datetime and str methods, checked by reference_test.cc.

Run from the repository root: .venv/bin/python tests/cpp/exec/gen/gen_reference.py
(the output path is found from this file's own place, so any working folder does).
Each line: kind <TAB> input fields ... <TAB> expected (escapes as \\t \\n \\\\).
"""
import datetime
import decimal
import os
import random

rng = random.Random(20240611)
I64_MIN, I64_MAX = -(1 << 63), (1 << 63) - 1
lines = []


def esc(s):
    return s.replace("\\", "\\\\").replace("\t", "\\t").replace("\n", "\\n")


def checked(v):
    return v if I64_MIN <= v <= I64_MAX else "overflow"


def ints():
    edge = [0, 1, -1, 2, -2, 3, -3, 7, -7, I64_MIN, I64_MAX, I64_MIN + 1, I64_MAX - 1]
    return edge + [rng.randint(I64_MIN, I64_MAX) for _ in range(20)] + [rng.randint(-100, 100) for _ in range(20)]


# Integer arithmetic: +, -, * and truncating / fail outside 64 bits; Euclidean %.
vals = ints()
for _ in range(300):
    a, b = rng.choice(vals), rng.choice(vals)
    lines.append(f"int\t{a}\t+\t{b}\t{checked(a + b)}")
    lines.append(f"int\t{a}\t-\t{b}\t{checked(a - b)}")
    lines.append(f"int\t{a}\t*\t{b}\t{checked(a * b)}")
    if b != 0:
        q = abs(a) // abs(b)
        q = q if (a >= 0) == (b >= 0) else -q
        lines.append(f"int\t{a}\t/\t{b}\t{checked(q)}")
        lines.append(f"int\t{a}\t%\t{b}\t{a % abs(b)}")


# Float text form: shortest round-trip digits, written without exponent.
def plain(f):
    if f != f:
        return "NaN"
    if f in (float("inf"), float("-inf")):
        return "inf" if f > 0 else "-inf"
    d = decimal.Decimal(repr(f))
    s = format(d, "f")
    if "." in s:
        s = s.rstrip("0").rstrip(".")
    if s in ("0", "-0"):
        return "-0" if str(f).startswith("-") else "0"
    return s


floats = [0.0, -0.0, 1.0, 3.0, 0.1, 1.5e-7, 1e21, 1e300, 5e-324, 1.7976931348623157e308, 123456.789, -2.5]
floats += [rng.uniform(-1e6, 1e6) for _ in range(40)]
floats += [rng.uniform(-1, 1) * 10 ** rng.randint(-30, 30) for _ in range(80)]
for f in floats:
    lines.append(f"float\t{f!r}\t{plain(f)}")

# Dates from day counts.
epoch = datetime.date(1970, 1, 1)
for d in [0, -1, 19000, 19782, -719162, 2932896] + [rng.randint(-719162, 2932896) for _ in range(60)]:
    lines.append(f"date\t{d}\t{(epoch + datetime.timedelta(days=d)).isoformat()}")

# Datetime text form of microsecond counts (years 1..9999).
ep = datetime.datetime(1970, 1, 1, tzinfo=datetime.timezone.utc)
for us in [0, -1, 1000, 1500, 1700000000123456, -86400000000] + [rng.randint(-62135596800000000, 253402300799999999) for _ in range(60)]:
    t = ep + datetime.timedelta(microseconds=us)
    frac = ""
    if t.microsecond:
        frac = f".{t.microsecond // 1000:03d}" if t.microsecond % 1000 == 0 else f".{t.microsecond:06d}"
    # strftime does not zero-pad years below 1000
    hms = f"{t.year:04d}-{t.month:02d}-{t.day:02d}T{t.hour:02d}:{t.minute:02d}:{t.second:02d}"
    lines.append(f"datetime_text\t{us}\t{hms}{frac}Z")

# datetime() parsing of offset forms, checked against fromisoformat.
for _ in range(80):
    us = rng.randint(0, 253402300799999999 - 86400 * 10**6)
    t = ep + datetime.timedelta(microseconds=us)
    off = rng.randint(-23 * 60 - 59, 23 * 60 + 59)
    local = t + datetime.timedelta(minutes=off)
    sign = "+" if off >= 0 else "-"
    text = f"{local.year:04d}-{local.month:02d}-{local.day:02d}T{local.hour:02d}:{local.minute:02d}:{local.second:02d}"
    text += f".{local.microsecond:06d}" + f"{sign}{abs(off) // 60:02d}:{abs(off) % 60:02d}"
    parsed = datetime.datetime.fromisoformat(text)
    expect = (parsed - ep) // datetime.timedelta(microseconds=1)
    lines.append(f"datetime_parse\t{text}\t{expect}")

# Case mapping and trimming through Python's str methods.
words = ["straße", "ΣΑΣ ΟΔΟΣ", "ὈΔΥΣΣΕΎΣ", "ﬁne ﬂow", "héllo wörld", "İstanbul", "ǅemal", "ŉ", "ΑΣ.", "Σ", "aΣb",
         "Ærøskøbing", "ПРИВЕТ мир", "ǰ", "ABC xyz", "\u00a0\tpad\u3000"]
for w in words:
    lines.append(f"upper\t{esc(w)}\t{esc(w.upper())}")
    lines.append(f"lower\t{esc(w)}\t{esc(w.lower())}")
    lines.append(f"trim\t{esc(w)}\t{esc(w.strip())}")

out = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "reference_cases.tsv")
with open(out, "w", encoding="utf-8") as fh:
    fh.write("\n".join(lines) + "\n")
