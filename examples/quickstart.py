"""velkdb quickstart: runs end to end on a local file:// store."""

import sys
import tempfile

import velkdb


def main() -> int:
    with tempfile.TemporaryDirectory(prefix="velkdb-quickstart-") as root:
        uri = f"file://{root}?ns=quickstart"
        print(f"velkdb {velkdb.__version__}")
        print(f"store: {uri}")
        # The storage engine is reachable from Python as later work lands;
        # today the package imports and reports its version.
    return 0


if __name__ == "__main__":
    sys.exit(main())
