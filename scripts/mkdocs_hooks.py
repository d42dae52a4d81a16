"""MkDocs hook: lets the API reference read the typed stub of the compiled module.

The reference is generated from the package sources and the stubs, never by
importing a build. The documentation tools find the stub of a top-level compiled
module only as a stubs package, so before each build the stub
`python/_brontide.pyi` is copied to `build/docs-stubs/_brontide-stubs/__init__.pyi`,
a search path in mkdocs.yml. Without the stub nothing is copied.
"""

from __future__ import annotations

import shutil
from pathlib import Path
from typing import Any

from mkdocs.plugins import event_priority

STUBS = {"_brontide": Path("python/_brontide.pyi")}
OUT = Path("build/docs-stubs")


# Before mkdocstrings reads its search paths in its own on_config.
@event_priority(100)
def on_config(config: Any) -> Any:
    root = Path(config.config_file_path).resolve().parent
    out = root / OUT
    shutil.rmtree(out, ignore_errors=True)
    for module, stub in STUBS.items():
        if (root / stub).is_file():
            target = out / f"{module}-stubs" / "__init__.pyi"
            target.parent.mkdir(parents=True, exist_ok=True)
            shutil.copyfile(root / stub, target)
    return config
