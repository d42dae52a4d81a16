"""brontide: stochastic synthesis of high-frequency earthquake ground motion."""

from brontide.gmm import compare_gmm
from brontide.merge import Motion, merge

__all__ = ["Motion", "compare_gmm", "merge"]
