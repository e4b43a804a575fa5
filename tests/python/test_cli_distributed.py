"""train on several processes (mpirun): the bytes of one process accumulating the same
batches, resume, failing ranks, and a launch without mpi4py."""

import filecmp
import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

from test_cli import CHILD_PATH, tiny_corpus

pytest.importorskip("mpi4py")
pytest.importorskip("numpy")
MPIRUN = shutil.which("mpirun")
pytestmark = pytest.mark.skipif(MPIRUN is None, reason="mpirun (Debian openmpi-bin) is not installed")

MODEL = ["--preset", "defined", "--seq-len", "12", "--vocab-size", "40", "--embed-dim", "16", "--heads", "2",
         "--hidden-dim", "24", "--layers", "2", "--batch-size", "3", "--lr", "0.01",
         "--save-every", "7", "--eval-every", "5"]
RUN_FILES = ["model.kvrw", "checkpoint-0002.kvrcp"]
# CI runs as root, which Open MPI refuses without these; 3 ranks on 2 cores oversubscribe.
ENV = dict(os.environ, PYTHONPATH=CHILD_PATH, OMPI_ALLOW_RUN_AS_ROOT="1",
           OMPI_ALLOW_RUN_AS_ROOT_CONFIRM="1", OMPI_MCA_rmaps_base_oversubscribe="1")


def train(cwd, out, *args, ranks=0, env=None, timeout=180):
    command = [sys.executable, "-m", "zazeduru", "train", "corpus.txt", "--out", out, *MODEL, *args]
    if ranks:
        command = [MPIRUN, "-n", str(ranks)] + command
    return subprocess.run(command, cwd=cwd, env=env or ENV, capture_output=True, text=True,
                          timeout=timeout)


@pytest.fixture(scope="module")
def corpus(tmp_path_factory):
    root = tmp_path_factory.mktemp("mpi")
    (root / "corpus.txt").write_text(tiny_corpus(), encoding="utf-8")
    return root


def same_files(a, b, names=RUN_FILES):
    return {name: filecmp.cmp(a / name, b / name, shallow=False) for name in names}


def losses(run_dir):
    lines = (run_dir / "metrics.csv").read_text().splitlines()
    return [",".join(line.split(",")[:6]) for line in lines]  # epoch .. val_perplexity


# gpt untied: dropout, whose masks follow the batch and not the rank (a tied weight's two
# gradient contributions per batch are added in another order on several processes).
@pytest.mark.parametrize("ranks,preset", [(2, "defined"), (3, "defined"), (2, "gpt")])
def test_ranks_match_one_process_accumulating_their_batches(corpus, ranks, preset):
    variant = ["--preset", preset] + (["--no-tie-embeddings"] if preset == "gpt" else [])
    one = train(corpus, f"one-{ranks}-{preset}", "--epochs", "2", "--grad-accum", str(ranks), *variant)
    assert one.returncode == 0, one.stderr
    many = train(corpus, f"many-{ranks}-{preset}", "--epochs", "2", "--grad-accum", "1", *variant, ranks=ranks)
    assert many.returncode == 0, many.stdout + many.stderr
    assert f"training on {ranks} processes" in many.stdout + many.stderr
    assert same_files(corpus / f"one-{ranks}-{preset}", corpus / f"many-{ranks}-{preset}") == \
        dict.fromkeys(RUN_FILES, True)
    assert losses(corpus / f"one-{ranks}-{preset}") == losses(corpus / f"many-{ranks}-{preset}")


def test_resume_on_two_ranks_matches_an_uninterrupted_run(corpus):
    # A constant rate: the cosine schedule is planned for the epochs a run starts with.
    straight = train(corpus, "straight", "--epochs", "2", "--grad-accum", "2", "--schedule", "constant")
    assert straight.returncode == 0, straight.stderr
    first = train(corpus, "resumed", "--epochs", "1", "--schedule", "constant", ranks=2)
    assert first.returncode == 0, first.stdout + first.stderr
    resumed = subprocess.run([MPIRUN, "-n", "2", sys.executable, "-m", "zazeduru", "train", "--resume",
                              "--out", "resumed", "--epochs", "2"], cwd=corpus, env=ENV,
                             capture_output=True, text=True, timeout=180)
    assert resumed.returncode == 0, resumed.stdout + resumed.stderr
    assert same_files(corpus / "straight", corpus / "resumed") == dict.fromkeys(RUN_FILES, True)

    # The number of processes is part of the run.
    alone = subprocess.run([sys.executable, "-m", "zazeduru", "train", "--resume", "--out", "resumed",
                            "--epochs", "3"], cwd=corpus, env=ENV, capture_output=True, text=True,
                           timeout=60)
    assert alone.returncode == 1
    assert "this run trains on 2 processes; resume it with mpirun -n 2" in alone.stderr


# A rank that fails is made by a sitecustomize module on the children's path: it wraps
# the native training loop of one rank with an observer that fails.
FAULT = """
import os
if os.environ.get("OMPI_COMM_WORLD_RANK") == "1":
    import signal
    import _zazeduru
    from zazeduru import _distributed

    class Failing(_zazeduru.TrainerCallback):
        calls = 0

        def on_batch_end(self, metrics):
            Failing.calls += 1
            if Failing.calls == 2:
                if os.environ["FAULT"] == "kill":
                    os.kill(os.getpid(), signal.SIGKILL)
                raise RuntimeError("disk on fire")

    original = _distributed.attach

    def attach(trainer, world):
        trainer.add_callback(Failing())
        return original(trainer, world)
    _distributed.attach = attach
"""


@pytest.mark.parametrize("fault", ["raise", "kill"])
def test_a_failing_rank_stops_the_job(corpus, tmp_path, fault):
    (tmp_path / "sitecustomize.py").write_text(FAULT)
    env = dict(ENV, FAULT=fault, PYTHONPATH=os.pathsep.join([str(tmp_path), CHILD_PATH]))
    done = train(corpus, f"failing-{fault}", "--epochs", "2", ranks=2, env=env, timeout=120)
    assert done.returncode != 0
    if fault == "raise":
        assert "training failed in epoch 1 (rank 1 failed: RuntimeError: disk on fire)" in done.stderr
        assert "Traceback" not in done.stderr


def test_without_mpi4py(corpus, tmp_path):
    (tmp_path / "mpi4py.py").write_text("raise ModuleNotFoundError(\"No module named 'mpi4py'\", name='mpi4py')\n")
    env = {k: v for k, v in ENV.items() if not k.startswith(("OMPI_", "PMI"))}
    env["PYTHONPATH"] = os.pathsep.join([str(tmp_path), CHILD_PATH])
    alone = train(corpus, "no-mpi", "--epochs", "1", env=env)
    assert alone.returncode == 0, alone.stderr
    launched = train(corpus, "no-mpi-launched", "--epochs", "1",
                     env=dict(env, OMPI_COMM_WORLD_SIZE="2", OMPI_COMM_WORLD_RANK="0"))
    assert launched.returncode == 1
    assert ("mpirun started 2 processes, but mpi4py is not installed; install it with: "
            "pip install 'zazeduru[mpi]'") in launched.stderr
    assert not (corpus / "no-mpi-launched").exists()
