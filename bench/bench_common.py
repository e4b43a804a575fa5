"""Pieces the benchmark scripts share: the deterministic token sequences, the engine's
datasets for a warm-up step and the timed steps, and PyTorch's training step. Importing
this module imports neither the engine nor PyTorch (each side runs in its own process)."""


def sequences(count, seq, vocab):
    """count sequences of seq + 1 deterministic ids below vocab, without any generator."""
    return [[(b * 131 + s * 17 + 3) % vocab for s in range(seq + 1)] for b in range(count)]


def engine_datasets(z, rows, batch, steps):
    """A dataset of one batch for the warm-up step and one of `steps` batches to time, from
    rows(count) (sequences of a batch's length + 1)."""
    warm, data = z.CausalLMDataset(0, -100), z.CausalLMDataset(0, -100)
    for s in rows(batch):
        warm.add_sequence(s)
    for s in rows(batch * steps):
        data.add_sequence(s)
    return warm, data


def engine_forward(z, model, batch):
    """A call that runs the engine's forward pass of `batch` without gradients (no graph is
    recorded, as on PyTorch's side)."""

    def forward():
        with z.no_grad():
            model.forward(batch)

    return forward


def torch_forward(model, batch):
    """A call that runs PyTorch's forward pass of `batch` without gradients."""
    import torch

    def forward():
        with torch.no_grad():
            model(batch)

    return forward


def torch_train_step(model, optimizer, batch, vocab):
    """One PyTorch optimiser step on batch [rows, seq + 1]: cross-entropy of the logits of
    all but the last token against all but the first, backward, step."""
    import torch

    optimizer.zero_grad()
    logits = model(batch[:, :-1])
    torch.nn.functional.cross_entropy(logits.reshape(-1, vocab), batch[:, 1:].reshape(-1)).backward()
    optimizer.step()
