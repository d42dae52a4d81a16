"""Stochastic synthesis of high-frequency earthquake ground motion."""

from importlib.metadata import version as _version

__version__: str = _version("brontide")
"""The installed version; its one source is `version` in pyproject.toml."""
