"""Data-parallel training on several processes over MPI.

`mpirun -n N python -m zazeduru train ...` starts N copies of the command line. Rank 0
(the leader) runs the command as one process would: it reads the text, trains the
tokenizer, encodes the text into the run's token cache, writes the output directory and
prints progress. The other ranks (the workers) hold the same model and optimiser, map the
leader's token cache and run the same native training loop (Trainer.fit) beside the
leader's.

What a step computes is the native Trainer's (Note [data-parallel steps] in
train/trainer.cpp): it splits each step's batches over the ranks, gathers every rank's
gradients through the GradientExchange this module provides, and adds them in the order
one process would. The same exchange carries the leader's decisions (stop, early
stopping, a failure) to the workers at each step boundary. This module only moves the
bytes: Allgather, since MPI's own reductions add in an order the library picks.
"""

import os
import signal
import sys
import tempfile
import threading

LAUNCH_VARIABLES = ("OMPI_COMM_WORLD_SIZE", "PMI_SIZE")
RANK_VARIABLES = ("OMPI_COMM_WORLD_RANK", "PMI_RANK")
INSTALL_HINT = "pip install 'zazeduru[mpi]'"


class DistributedError(RuntimeError):
    """A failure that every rank has learnt of, in the same step: the job stops."""


def launched_size():
    """The number of processes mpirun (or another MPI launcher) started, 1 without one."""
    for name in LAUNCH_VARIABLES:
        value = os.environ.get(name, "")
        if value.isdigit() and int(value) > 0:
            return int(value)
    return 1


def launched_local_size():
    """How many processes the launcher started on this machine, 1 without one."""
    for name in ("OMPI_COMM_WORLD_LOCAL_SIZE", "MPI_LOCALNRANKS"):
        value = os.environ.get(name, "")
        if value.isdigit() and int(value) > 0:
            return int(value)
    return 1


def launched_rank():
    """This process's rank as the launcher numbered it, 0 without one."""
    for name in RANK_VARIABLES:
        value = os.environ.get(name, "")
        if value.isdigit():
            return int(value)
    return 0


def connect(argv=None):
    """The MPI world of this process, or None when it runs alone (no launcher, or one
    rank). Raises ImportError with what to install when MPI started several processes
    but mpi4py or NumPy is missing, and DistributedError (on every rank) when the ranks
    were not started with the same command line argv (default sys.argv[1:])."""
    size = launched_size()
    if size <= 1:
        return None
    try:
        from mpi4py import MPI
        import numpy  # noqa: F401
    except ImportError as error:
        raise ImportError(f"mpirun started {size} processes, but {error.name or 'mpi4py'} is not installed; "
                          f"install it with: {INSTALL_HINT}") from None
    world = World(MPI.COMM_WORLD, collective_timeout())
    world.check_command(sys.argv[1:] if argv is None else argv)
    return world


# How long a rank waits in one collective call before it ends the job: a rank that was
# stopped (SIGSTOP), hangs or never joins would otherwise leave the others waiting
# forever. The leader may work alone for a while between commands (tokenizing, validating),
# so the default is generous; 0 waits forever.
TIMEOUT_VARIABLE = "ZAZEDURU_COLLECTIVE_TIMEOUT"
DEFAULT_TIMEOUT = 3600.0


def collective_timeout():
    text = os.environ.get(TIMEOUT_VARIABLE, "")
    if not text:
        return DEFAULT_TIMEOUT
    try:
        value = float(text)
    except ValueError:
        value = -1.0
    if not (value >= 0.0 and value != float("inf")):
        raise DistributedError(f"{TIMEOUT_VARIABLE}={text!r} is not a number of seconds "
                               "(0 for no limit)")
    return value


_COLLECTIVES = frozenset({"bcast", "allgather", "gather", "allreduce", "barrier", "Bcast",
                          "Allgather", "Gather", "Allreduce", "Barrier"})


class _TimedComm:
    """The communicator, with every collective call watched: one that waits longer than
    the limit writes why on stderr and aborts the whole job."""

    def __init__(self, comm, limit):
        self._comm = comm
        self._limit = limit
        self._rank = comm.Get_rank()

    def __getattr__(self, name):
        attribute = getattr(self._comm, name)
        if name not in _COLLECTIVES or not self._limit:
            return attribute

        def watched(*args, **kwargs):
            timer = threading.Timer(self._limit, self._expired, args=(name,))
            timer.daemon = True
            timer.start()
            try:
                return attribute(*args, **kwargs)
            finally:
                timer.cancel()
        return watched

    def _expired(self, name):
        try:
            sys.stderr.write(f"rank {self._rank}: error: waited more than {self._limit:g} s "
                             f"for the other processes ({name}); one of them has stopped or "
                             f"hangs, so the job ends ({TIMEOUT_VARIABLE} sets the limit)\n")
            sys.stderr.flush()
        except (OSError, ValueError):
            pass
        self._comm.Abort(1)


class World:
    def __init__(self, comm, timeout=0.0):
        self.comm = _TimedComm(comm, timeout)
        self.rank = comm.Get_rank()
        self.size = comm.Get_size()

    def check_command(self, argv):
        """Every rank must run the command rank 0 runs: a rank started with another one
        (mpirun -n 1 ... train : -n 1 ... generate) would leave the others waiting in a
        collective call it never makes. Raises DistributedError on every rank."""
        commands = self.comm.allgather(list(argv))
        for rank, command in enumerate(commands):
            if command != commands[0]:
                shown, leader = " ".join(command)[:200], " ".join(commands[0])[:200]
                raise DistributedError(f"rank {rank} was started with another command "
                                       f"({shown!r}) than rank 0 ({leader!r}); mpirun must "
                                       "start the same command on every rank")

    @property
    def leader(self):
        return self.rank == 0

    def command(self, name, payload=None):
        """The leader's next command to the workers (see serve)."""
        self.comm.bcast((name, payload), root=0)

    def check_all(self, error=None, data=None):
        """Every rank says whether its part went well (error None) and hands over `data`;
        returns every rank's data, or raises DistributedError on every rank, naming the
        first that failed."""
        reports = self.comm.allgather((error, data))
        failures = [(rank, e) for rank, (e, _) in enumerate(reports) if e is not None]
        if failures:
            rank, message = failures[0]
            raise DistributedError(f"rank {rank} failed: {message}")
        return [d for _, d in reports]

    def abort(self, code):
        """Ends every rank at once: the last resort when ranks no longer meet in the same
        collective call."""
        sys.stdout.flush()
        sys.stderr.flush()
        self.comm.Abort(code)


# ----------------------------------------------------------------------------- the step

def _exchange_class():
    import _zazeduru as native

    class MPIExchange(native.GradientExchange):
        """Moves the native Trainer's bytes between the ranks: every rank's buffer to every
        rank, in rank order (Allgather). What the bytes hold and how they are added is the
        Trainer's business."""

        def __init__(self, world):
            super().__init__()
            from mpi4py import MPI
            self.byte = MPI.BYTE
            self.world = world

        def rank(self):
            return self.world.rank

        def size(self):
            return self.world.size

        def all_gather(self, send, received):
            self.world.comm.Allgather([send, self.byte], [received, self.byte])

    return MPIExchange


def attach(trainer, world):
    """Makes `trainer` one rank's part of a data-parallel run over `world`: its steps split
    their batches over the ranks and add the gradients in the order one process would."""
    exchange = _exchange_class()(world)
    trainer.set_gradient_exchange(exchange)
    return exchange


# ------------------------------------------------------------------------ leader, workers

def checkpoint_bytes(trainer):
    """The trainer's checkpoint file as bytes: how the leader hands its state over."""
    with tempfile.TemporaryDirectory(prefix="zazeduru-rank0-") as tmp:
        path = os.path.join(tmp, "state.kvrcp")
        trainer.save_checkpoint(path)
        with open(path, "rb") as handle:
            return handle.read()


def load_checkpoint_bytes(trainer, data):
    with tempfile.TemporaryDirectory(prefix="zazeduru-rank-") as tmp:
        path = os.path.join(tmp, "state.kvrcp")
        with open(path, "wb") as handle:
            handle.write(data)
        trainer.load_checkpoint(path)


def serve(world, handlers):
    """A worker's life: follows the leader's commands (handlers[name](payload)) until
    "stop" and returns its exit status. A failure every rank shares (DistributedError) is
    reported by the leader; any other means this rank can no longer keep step with the
    others, so it says why and ends the whole job rather than leave them waiting."""
    # Interrupting is the leader's business: it finishes the step and checkpoints first.
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    while True:
        name, payload = world.comm.bcast(None, root=0)
        if name == "stop":
            return payload
        try:
            handlers[name](payload)
        except DistributedError:
            continue
        except BaseException as error:  # noqa: B902 - any escape would strand the others
            sys.stderr.write(f"rank {world.rank}: error: {type(error).__name__}: {error}\n")
            world.abort(1)
