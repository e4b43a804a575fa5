"""Data-parallel training over MPI: N ranks give the bytes of one process accumulating
the same batches, with dropout too (each batch draws the masks one process would give it,
so the ranks' masks differ); a failing rank stops the job with a message on rank 0."""

import filecmp
import os
import shutil
import subprocess
import sys

import pytest

pytest.importorskip("mpi4py")
pytest.importorskip("numpy")
MPIRUN = shutil.which("mpirun")
pytestmark = pytest.mark.skipif(MPIRUN is None, reason="mpirun (Debian openmpi-bin) is not installed")

JOB = os.path.join(os.path.dirname(os.path.abspath(__file__)), "dp_job.py")
# CI runs as root; Open MPI refuses root without these.
MPI_ENV = dict(os.environ, OMPI_ALLOW_RUN_AS_ROOT="1", OMPI_ALLOW_RUN_AS_ROOT_CONFIRM="1",
               OMPI_MCA_rmaps_base_oversubscribe="1")


def run(ranks, out, per_rank=1, mode="accumulated", fail_rank=-1, timeout=120, dropout=False):
    args = [sys.executable, JOB, str(out), str(per_rank), mode, str(fail_rank)] + (["dropout"] if dropout else [])
    if ranks:
        args = [MPIRUN, "-n", str(ranks)] + args
    env = MPI_ENV if ranks else {k: v for k, v in os.environ.items() if k not in ("OMPI_COMM_WORLD_SIZE", "PMI_SIZE")}
    return subprocess.run(args, capture_output=True, text=True, timeout=timeout, env=env)


@pytest.mark.parametrize("ranks,per_rank", [(2, 1), (3, 1), (2, 2)])
def test_ranks_give_the_bytes_of_one_process_accumulating(tmp_path, ranks, per_rank):
    alone = run(0, tmp_path / "alone.kvrcp", per_rank * ranks)
    assert alone.returncode == 0, alone.stderr
    # The one-process job really accumulates: ranks x per_rank batches per step.
    parallel = run(ranks, tmp_path / "parallel.kvrcp", per_rank)
    assert parallel.returncode == 0, parallel.stdout + parallel.stderr
    assert filecmp.cmp(tmp_path / "alone.kvrcp", tmp_path / "parallel.kvrcp", shallow=False)
    assert parallel.stdout.split() == alone.stdout.split()  # the epoch losses too


@pytest.mark.parametrize("ranks,per_rank", [(2, 1), (2, 2), (3, 1)])
def test_ranks_with_dropout_give_the_bytes_of_one_process_accumulating(tmp_path, ranks, per_rank):
    # One process draws different masks for each batch of a window, so equal bytes (the
    # checkpoint holds the dropout counters too) mean every rank drew its own batches'
    # masks, not rank 0's.
    alone = run(0, tmp_path / "alone.kvrcp", per_rank * ranks, dropout=True)
    assert alone.returncode == 0, alone.stderr
    parallel = run(ranks, tmp_path / "parallel.kvrcp", per_rank, dropout=True)
    assert parallel.returncode == 0, parallel.stdout + parallel.stderr
    assert filecmp.cmp(tmp_path / "alone.kvrcp", tmp_path / "parallel.kvrcp", shallow=False)
    assert parallel.stdout.split() == alone.stdout.split()


def test_one_rank_under_mpirun_is_a_plain_process(tmp_path):
    alone = run(0, tmp_path / "alone.kvrcp", 1)
    one = run(1, tmp_path / "one.kvrcp", 1)
    assert one.returncode == 0, one.stderr
    assert filecmp.cmp(tmp_path / "alone.kvrcp", tmp_path / "one.kvrcp", shallow=False)


def test_a_failing_rank_stops_the_job_with_a_message_on_rank_0(tmp_path):
    done = run(2, tmp_path / "never.kvrcp", fail_rank=1, timeout=60)
    assert done.returncode != 0
    assert "stopped: rank 1 failed: RuntimeError: disk on fire" in done.stdout
    assert not (tmp_path / "never.kvrcp").exists()
