"""velkdb: an embedded property-graph database."""

import os as _os

# The extension links the pyarrow wheel's libarrow for the Parquet loaders;
# its bundled allocator would otherwise start a background thread the moment
# the library loads, and importing velkdb starts no threads. The setting is
# read once, while the library loads, and a value the user set is kept.
_JE_CONF = "JE_ARROW_MALLOC_CONF"
_set_conf = _JE_CONF not in _os.environ
if _set_conf:
    _os.environ[_JE_CONF] = "background_thread:false"
try:
    from velkdb._lib import Client, QueryResult, __version__
finally:
    if _set_conf:
        del _os.environ[_JE_CONF]
    del _set_conf

__all__ = ["Client", "QueryResult", "__version__"]
