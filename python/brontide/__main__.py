"""`python -m brontide`: the command line."""

import sys

from .cli import console

sys.exit(console())
