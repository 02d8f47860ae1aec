"""velkdb: an embedded property-graph database."""

from velkdb._lib import *  # noqa: F401,F403
from velkdb._lib import __version__  # noqa: F401
