import subprocess
import sys

import velkdb


def test_version_and_reexport():
    from velkdb import _lib

    assert velkdb.__version__ == "2.4.0"
    assert _lib.__version__ == "2.4.0"


def test_import_has_no_side_effects():
    # Importing must print nothing and start no threads, Python's or native.
    code = (
        "import os, threading, velkdb; "
        "assert threading.active_count() == 1, threading.active_count(); "
        "tasks = os.listdir('/proc/self/task'); "
        "assert len(tasks) == 1, tasks; "
        "print(velkdb.__version__)"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout == "2.4.0\n"
    assert out.stderr == ""


def test_extension_uses_stable_abi():
    from velkdb import _lib

    assert _lib.__file__.endswith(".abi3.so")
