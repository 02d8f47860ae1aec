"""velkdb: an embedded property-graph database."""

from velkdb._lib import Client, QueryResult, __version__

__all__ = ["Client", "QueryResult", "__version__"]
