"""How well a second thread pays off on the reference model, told from processor time, so
that the figures hold on a shared machine too.

    python3 bench/thread_scaling.py [--steps N] [--precision exact fast] [--skip-torch]

For the engine (each --precision) and for PyTorch (bench/torch_reference.py), the forward
pass and the training step (cross-entropy, backward, Adam) of bench/bench_model.py's
reference model run with 1 and with 2 threads, each in a fresh process. Per step:

- wall: elapsed time (on a busy machine it includes the time other processes held the cores);
- cpu: processor time of the whole process (all its threads);
- main: processor time of the calling thread alone. With two threads it is the serial
  work plus the caller's share of the parallel work plus its polling for the other
  thread; on an idle machine the step takes about this long, so
- speed-up = cpu with 1 thread / main with 2 threads: the speed-up two threads give on an
  idle machine, from processor time alone. A thread that sleeps (the engine's pool after
  2 ms of polling) is not counted, so it is an upper bound when the threads often sleep.
  On a busy machine it is a lower bound instead: the caller takes over the ranges of a
  worker that has not been given a processor in time, so its own time grows.
"""

import argparse
import json
import os
import subprocess
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from bench_common import engine_forward, torch_forward, torch_train_step  # noqa: E402
from bench_model import BATCH, EMBED, HEADS, HIDDEN, LAYERS, MAX_LEN, SEQ, VOCAB, sequences  # noqa: E402


def thread_seconds():
    """Processor seconds of each thread of this process, by thread id."""
    tick = os.sysconf("SC_CLK_TCK")
    out = {}
    for tid in os.listdir("/proc/self/task"):
        try:
            with open(f"/proc/self/task/{tid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        out[int(tid)] = (int(fields[11]) + int(fields[12])) / tick
    return out


def timed(fn, steps):
    fn()  # warm-up
    t0, w0, c0 = thread_seconds(), time.perf_counter(), time.process_time()
    for _ in range(steps):
        fn()
    wall, cpu = time.perf_counter() - w0, time.process_time() - c0
    t1 = thread_seconds()
    main = t1[os.getpid()] - t0.get(os.getpid(), 0.0)
    return {"wall": wall / steps, "cpu": cpu / steps, "main": main / steps}


def engine_step(what, precision):
    import _zazeduru as z

    z.set_precision(z.Precision.Fast if precision == "fast" else z.Precision.Exact)
    model = z.LanguageModel(VOCAB, MAX_LEN, EMBED, HEADS, HIDDEN, LAYERS, True)
    if what == "forward":
        batch = z.tensor([t for s in sequences(BATCH) for t in s[:SEQ]]).reshape([BATCH, SEQ])
        return engine_forward(z, model, batch)
    config = z.TrainerConfig()
    config.batch_size = BATCH
    config.precision = z.precision()
    config.backward_mode = z.BackwardMode.Accumulated
    trainer = z.Trainer(model, z.Adam(1e-3), config)
    data = z.CausalLMDataset(0, -100)
    for s in sequences(BATCH):
        data.add_sequence(s)
    return lambda: trainer.train_epoch(data)


def torch_step(what):
    import torch
    from torch_reference import Model

    torch.manual_seed(0)
    model = Model(VOCAB, MAX_LEN, EMBED, HEADS, HIDDEN, LAYERS)
    if what == "forward":
        return torch_forward(model, torch.tensor([s[:SEQ] for s in sequences(BATCH)]))
    optimizer = torch.optim.Adam(model.parameters(), lr=1e-3)
    data = torch.tensor(sequences(BATCH))

    return lambda: torch_train_step(model, optimizer, data, VOCAB)


def child(side, what, threads, steps, precision):
    if side == "engine":
        import _zazeduru as z

        z.set_num_threads(threads)
        fn = engine_step(what, precision)
    else:
        import torch

        torch.set_num_threads(threads)
        fn = torch_step(what)
    print(json.dumps(timed(fn, steps)))


def spawn(side, what, threads, steps, precision):
    env = dict(os.environ, OMP_NUM_THREADS=str(threads))
    out = subprocess.run([sys.executable, __file__, "--child", side, what, str(threads), str(steps), precision],
                         env=env, capture_output=True, text=True, check=True)
    return json.loads(out.stdout.strip().splitlines()[-1])


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--steps", type=int, default=10)
    parser.add_argument("--precision", nargs="+", choices=["exact", "fast"], default=["exact", "fast"])
    parser.add_argument("--skip-torch", action="store_true")
    parser.add_argument("--child", nargs=5, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        side, what, threads, steps, precision = args.child
        child(side, what, int(threads), int(steps), precision)
        return
    sides = [("engine", p) for p in args.precision] + ([] if args.skip_torch else [("torch", "-")])
    print(f"load average {os.getloadavg()[0]:.2f}, ms per step")
    print("| side | step | 1 thread wall / cpu | 2 threads wall / cpu / main | speed-up (cpu 1 / main 2) |")
    print("|---|---|---|---|---|")
    for side, precision in sides:
        for what in ("forward", "train"):
            one = spawn(side, what, 1, args.steps, precision)
            two = spawn(side, what, 2, args.steps, precision)
            name = side if side == "torch" else f"engine {precision}"
            print(f"| {name} | {what} | {one['wall'] * 1e3:.0f} / {one['cpu'] * 1e3:.0f} | "
                  f"{two['wall'] * 1e3:.0f} / {two['cpu'] * 1e3:.0f} / {two['main'] * 1e3:.0f} | "
                  f"{one['cpu'] / two['main']:.2f}x |", flush=True)


if __name__ == "__main__":
    main()
