"""Checks a repaired wheel's licence files and prints what it carries.

    python scripts/check_wheel.py dist/brontide-0.2.0-cp311-cp311-manylinux_2_35_x86_64.whl

The wheel must hold LICENSE and THIRD_PARTY_LICENSES in its dist-info, and the
notice must have a section ("== <library>: ...") for every shared library the
repair step copied into the wheel. Exits 1, naming what is missing, otherwise.
"""

from __future__ import annotations

import re
import sys
import zipfile
from pathlib import Path

LICENCE_FILES = ("LICENSE", "THIRD_PARTY_LICENSES")


def bundled_libraries(names: list[str]) -> dict[str, str]:
    """Library name (`libfftw3f`) -> file in the wheel's `<dist>.libs/` folder.

    The repair step names each copy `<soname stem>-<hash>.so.<version>`.
    """
    out = {}
    for name in names:
        folder, _, file = name.partition("/")
        if folder.endswith(".libs") and file:
            stem = file.split(".so", 1)[0]
            out[re.sub(r"-[0-9a-f]{8}$", "", stem)] = name
    return out


def check(wheel: Path) -> list[str]:
    """The problems found in `wheel`; prints what it carries."""
    problems = []
    with zipfile.ZipFile(wheel) as zf:
        names = zf.namelist()
        dist_info = next(n.split("/", 1)[0] for n in names if n.split("/", 1)[0].endswith(".dist-info"))
        texts = {}
        for f in LICENCE_FILES:
            path = f"{dist_info}/licenses/{f}"
            if path in names:
                texts[f] = zf.read(path).decode()
            else:
                problems.append(f"{wheel.name}: {path} is missing")
        libs = bundled_libraries(names)
    sections = set(re.findall(r"^== (\S+): ", texts.get("THIRD_PARTY_LICENSES", ""), re.MULTILINE))
    for lib, path in sorted(libs.items()):
        if lib not in sections:
            problems.append(
                f"{wheel.name}: {path} is bundled but THIRD_PARTY_LICENSES has no section '== {lib}: ...'"
            )
    size_mib = wheel.stat().st_size / 2**20
    print(f"check_wheel: {wheel.name}: {size_mib:.2f} MiB, bundles {', '.join(sorted(libs)) or 'nothing'}")
    return problems


def main(argv: list[str]) -> int:
    if len(argv) != 2:
        print(__doc__.strip().splitlines()[0], file=sys.stderr)
        return 2
    problems = check(Path(argv[1]))
    for p in problems:
        print(f"check_wheel: {p}", file=sys.stderr)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
