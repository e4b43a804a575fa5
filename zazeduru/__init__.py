"""ZAZEDURU: a CPU-only engine for small decoder-only transformer language models.

The package re-exports every public name of the native module ``_zazeduru`` unchanged
(``zazeduru.Tensor is _zazeduru.Tensor``) and adds the command line::

    python -m zazeduru demo
    python -m zazeduru train FILE... --out DIR
    python -m zazeduru generate DIR "PROMPT"
    python -m zazeduru plot DIR... -o loss.png
    python -m zazeduru export DIR model.safetensors
    python -m zazeduru serve DIR          # HTTP completions (pip install 'zazeduru[serve]')

``zazeduru.open_run(DIR)`` opens a trained run in one call (model, tokenizer, settings).

Optional modules: ``zazeduru.export`` (safetensors files, needs safetensors and numpy),
``zazeduru.torch`` (the model as a PyTorch module, needs torch) and ``zazeduru.plot``
(loss pictures, needs matplotlib).
"""

import _zazeduru
from _zazeduru import *  # noqa: F401,F403  (the whole native surface, as it is)

from zazeduru._run import Run, RunError, open_run  # noqa: E402

__version__ = _zazeduru.__version__
__all__ = sorted([name for name in vars(_zazeduru) if not name.startswith("_")]
                 + ["Run", "RunError", "open_run"])
