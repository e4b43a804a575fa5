"""Helpers shared by the Python tests: a float32-tolerance comparison that reports the
largest difference, and a save run in a child process whose writes fail past a file size
limit, as on a full disk."""

import subprocess
import sys
import textwrap


def assert_close(got, want, what, rtol=2e-4, atol=2e-5):
    import numpy as np

    got = np.asarray(got, dtype=np.float64)
    want = np.asarray(want, dtype=np.float64)
    assert got.shape == want.shape, f"{what}: shape {got.shape} vs {want.shape}"
    diff = np.abs(got - want)
    scale = np.abs(want).max() if want.size else 0.0
    limit = atol * max(1.0, scale) + rtol * np.abs(want)
    assert np.all(diff <= limit), f"{what}: largest difference {diff.max():.3e} (scale {scale:.3e})"


_LIMITED_SAVE = '''\
import resource, signal, sys
import _zazeduru as z
limit = int(sys.argv[1])
{setup}
if limit:
    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))
try:
    {save}
    print("saved")
except RuntimeError as error:
    print(error)
'''


def save_with_file_size_limit(setup, save, limit, env=None):
    """Runs `setup` (Python source; the module is imported as z) and then the statement
    `save` in a child process in which a write past `limit` bytes of a file fails (0: no
    limit). Returns what the child printed: "saved", or the message of the RuntimeError
    the save raised."""
    source = _LIMITED_SAVE.format(setup=textwrap.dedent(setup).strip(), save=save)
    child = subprocess.run([sys.executable, "-c", source, str(limit)], env=env, capture_output=True,
                           text=True, timeout=120)
    assert child.returncode == 0, child.stderr
    return child.stdout.strip()
