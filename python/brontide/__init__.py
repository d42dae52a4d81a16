"""Stochastic synthesis of high-frequency earthquake ground motion."""

from importlib.metadata import version as _version

# The one source of the version is pyproject.toml; the installed metadata carries it.
__version__: str = _version("brontide")
