"""Guards of a job on several processes: ranks started with different commands, and a
rank that stops answering."""

import os
import subprocess
import sys

import pytest

from test_cli_distributed import ENV, MPIRUN, MODEL, train  # noqa: F401 - skips without MPI
from test_cli import CHILD_PATH, tiny_corpus

pytest.importorskip("mpi4py")
pytestmark = pytest.mark.skipif(MPIRUN is None, reason="mpirun (Debian openmpi-bin) is not installed")


def test_ranks_started_with_different_commands_stop_at_once(tmp_path):
    (tmp_path / "corpus.txt").write_text(tiny_corpus(), encoding="utf-8")
    python = [sys.executable, "-m", "zazeduru"]
    command = [MPIRUN, "-n", "1", *python, "train", "corpus.txt", "--out", "run", *MODEL,
               ":", "-n", "1", *python, "generate", "run", "hello"]
    done = subprocess.run(command, cwd=tmp_path, env=ENV, capture_output=True, text=True,
                          timeout=120)
    assert done.returncode != 0
    assert "error: rank 1 was started with another command ('generate run hello') than rank 0" \
        in done.stderr
    assert not (tmp_path / "run").exists()


# Rank 1 stops answering in its fourth gradient exchange, as a rank stopped with SIGSTOP
# would; rank 0 is then left waiting in the exchange's Allgather.
STALL = """
import os
if os.environ.get("OMPI_COMM_WORLD_RANK") == "1":
    import time
    from zazeduru import _distributed
    original = _distributed._exchange_class
    def stalling_class():
        base = original()
        class Stalling(base):
            calls = 0
            def all_gather(self, send, received):
                Stalling.calls += 1
                if Stalling.calls == 4:
                    time.sleep(3600)
                return base.all_gather(self, send, received)
        return Stalling
    _distributed._exchange_class = stalling_class
"""


def test_a_rank_that_stops_answering_ends_the_job(tmp_path):
    (tmp_path / "corpus.txt").write_text(tiny_corpus(), encoding="utf-8")
    (tmp_path / "sitecustomize.py").write_text(STALL)
    env = dict(ENV, ZAZEDURU_COLLECTIVE_TIMEOUT="3",
               PYTHONPATH=os.pathsep.join([str(tmp_path), CHILD_PATH]))
    done = train(tmp_path, "run", "--epochs", "2", ranks=2, env=env, timeout=120)
    assert done.returncode != 0
    assert "rank 0: error: waited more than 3 s for the other processes (Allgather)" in done.stderr
