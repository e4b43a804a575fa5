"""Training throughput on 1 and 2 processes (data-parallel over MPI).

    python3 bench/bench_ranks.py [--steps N] [--repeats R] [--ranks 1,2]

The reference model (vocab 512, context 128, width 128, 4 heads, hidden 512, 4 layers,
biases) is trained with Adam and the accumulated backward pass, one thread per process,
on batches of 8 x 128 tokens: one process steps after every batch (Trainer.train_epoch);
N processes step after N batches, one per process, their gradients combined in rank order
(zazeduru._distributed.DataParallel). Tokens per second count every rank's batches. Each
figure is the median of --repeats launches (mpirun for N > 1).
"""

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from bench_common import sequences  # noqa: E402

VOCAB, MAX_LEN, EMBED, HEADS, HIDDEN, LAYERS = 512, 128, 128, 4, 512, 4
BATCH, SEQ = 8, 128


def child(steps):
    import _zazeduru as z
    from zazeduru import _distributed

    world = _distributed.connect()
    size = world.size if world else 1
    model = z.LanguageModel(VOCAB, MAX_LEN, EMBED, HEADS, HIDDEN, LAYERS, True)
    config = z.TrainerConfig()
    config.batch_size = BATCH
    config.gradient_accumulation_steps = size
    config.backward_mode = z.BackwardMode.Accumulated
    trainer = z.Trainer(model, z.Adam(1e-3), config)

    def data(batches):
        d = z.CausalLMDataset(0, -100)
        for s in sequences(batches * BATCH, SEQ, VOCAB):
            d.add_sequence(s)
        return d

    warm, timed = data(size), data(size * steps)
    parallel = _distributed.DataParallel(world, trainer, 1) if world else None
    train = parallel.train_chunk if parallel else trainer.train_epoch
    train(warm)
    if world:
        world.comm.Barrier()
    start = time.perf_counter()
    train(timed)
    if world:
        world.comm.Barrier()
    seconds = time.perf_counter() - start
    if not world or world.leader:
        print(size * steps * BATCH * SEQ / seconds, flush=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--steps", type=int, default=4)
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--ranks", default="1,2")
    parser.add_argument("--child", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        child(args.steps)
        return
    env = dict(os.environ, OMPI_ALLOW_RUN_AS_ROOT="1", OMPI_ALLOW_RUN_AS_ROOT_CONFIRM="1",
               OMP_NUM_THREADS="1")
    print(f"reference model: vocab {VOCAB}, context {MAX_LEN}, width {EMBED}, {HEADS} heads, hidden {HIDDEN}, "
          f"{LAYERS} layers; Adam, accumulated backward pass, batches of {BATCH} x {SEQ} per rank and step; "
          f"medians of {args.repeats} launches")
    base = None
    for ranks in [int(r) for r in args.ranks.split(",")]:
        command = [sys.executable, os.path.abspath(__file__), "--child", "--steps", str(args.steps)]
        if ranks > 1:
            command = [shutil.which("mpirun"), "-n", str(ranks), "--bind-to", "none"] + command
        rates = []
        for _ in range(args.repeats):
            done = subprocess.run(command, capture_output=True, text=True, env=env)
            if done.returncode != 0:
                sys.exit(done.stdout + done.stderr)
            rates.append(float(done.stdout.split()[-1]))
        rate = statistics.median(rates)
        base = base or rate
        print(f"{ranks} rank{'s' if ranks > 1 else ' '}  {rate:10.0f} training tokens/s  {rate / base:5.2f}x")


if __name__ == "__main__":
    main()
