"""The records store under its first name: `brontide.store` is `brontide.io._zarr`.

The store's layout and functions live with every other on-disk form in
`brontide.io`; this alias keeps ``from brontide import store`` and
``brontide.store.open_store(...)`` working. It is the same module object, so
whatever is set on one is seen through the other.
"""

import sys

from .io import _zarr

sys.modules[__name__] = _zarr
