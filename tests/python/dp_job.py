"""A data-parallel training job for the tests: run under mpirun (or alone, for the
one-process reference) by test_distributed.py."""

import sys

import _zazeduru as z

from zazeduru import _distributed


class Failing(z.TrainerCallback):
    """Fails on its rank after the first optimiser step."""

    def on_batch_end(self, metrics):
        raise RuntimeError("disk on fire")


def build(accumulation, mode, dropout=False):
    if dropout:  # every site drops, each with its own masks
        model = z.LanguageModel(z.ModelArchitecture(13, 8, 8, 2, 16, 2, True, norm_placement="pre", dropout=0.3,
                                                    attention_dropout=0.2, dropout_seed=11))
    else:
        model = z.LanguageModel(13, 8, 8, 2, 16, 2, True)
    config = z.TrainerConfig()
    config.batch_size = 2
    config.gradient_accumulation_steps = accumulation
    config.max_grad_norm = 0.5
    config.backward_mode = z.BackwardMode.Accumulated if mode == "accumulated" else z.BackwardMode.DepthFirst
    return z.Trainer(model, z.Adam(0.01), config)


def dataset():
    data = z.CausalLMDataset(0, -100)
    for start in range(11):  # 6 batches of 2: windows of 4 leave one short window
        data.add_sequence([(start * 3 + 5 * k) % 12 + 1 for k in range(5 + start % 4)])
    return data


def main():
    out, per_rank, mode, fail_rank = sys.argv[1], int(sys.argv[2]), sys.argv[3], int(sys.argv[4])
    dropout = len(sys.argv) > 5 and sys.argv[5] == "dropout"
    world = _distributed.connect()
    size = world.size if world else 1
    trainer = build(per_rank * size, mode, dropout)
    data = dataset()
    losses = []
    if world is None:
        for _ in range(2):
            losses.append(trainer.train_epoch(data).loss)
    else:
        if world.rank == fail_rank:
            trainer.add_callback(Failing())
        _distributed.attach(trainer, world)
        try:
            for _ in range(2):
                losses.append(trainer.train_epoch(data).loss)
        except RuntimeError as error:
            if world.rank == 0:
                print(f"stopped: {error}", flush=True)
            sys.exit(3)
    if world is None or world.rank == 0:
        trainer.save_checkpoint(out)
        print(" ".join(repr(x) for x in losses), flush=True)


if __name__ == "__main__":
    main()
