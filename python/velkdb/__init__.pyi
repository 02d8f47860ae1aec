"""velkdb: an embedded property-graph database."""

from velkdb._lib import Client as Client, QueryResult as QueryResult, __version__ as __version__

__all__ = ["Client", "QueryResult", "__version__"]
