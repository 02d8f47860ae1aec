"""moto's S3 server with writes made atomic, as S3 makes them.

moto checks a conditional write's precondition and then stores the object in
two steps on its threaded server, so two racing creates (If-None-Match: *)
can both succeed. The tests race conditional writes on purpose; here every
request that changes the store runs alone, reads stay concurrent.

usage: s3_emulator.py HOST PORT
"""

import os
import sys
import threading

from moto.moto_server.werkzeug_app import DomainDispatcherApplication, create_backend_app
from werkzeug.serving import run_simple

WRITES = {"PUT", "POST", "DELETE"}


def serialized(app):
    lock = threading.Lock()

    def handle(environ, start_response):
        if environ.get("REQUEST_METHOD") not in WRITES:
            return app(environ, start_response)
        with lock:
            result = app(environ, start_response)
            try:
                # The write happens while the response is made: finish it
                # under the lock.
                return [b"".join(result)]
            finally:
                close = getattr(result, "close", None)
                if close:
                    close()

    return handle


def main():
    host, port = sys.argv[1], int(sys.argv[2])
    os.environ.setdefault("MOTO_PORT", str(port))
    app = DomainDispatcherApplication(create_backend_app)
    run_simple(host, port, serialized(app), threaded=True)


if __name__ == "__main__":
    main()
