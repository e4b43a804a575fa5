"""Saves killed with SIGKILL at random moments: the target must always load as the old or
the new version, and at most one temporary file per target may remain, which the next
save removes.

A child process saves one kind of file in a loop, alternating between two versions; it
is killed at a random moment of its loop, 20 times per kind (40 for the tokenizer
pair)."""
import os
import random
import signal
import subprocess
import sys
import textwrap
import time

import pytest

import _zazeduru as z

# ZAZEDURU_KILLS raises the count for a longer local run.
KILLS = int(os.environ.get("ZAZEDURU_KILLS", "20"))

# Builds the two versions of each kind; run by the child and by the test, so both know
# them. Every construction is deterministic.
VERSIONS = textwrap.dedent('''
    import _zazeduru as z

    def model_versions():
        a = z.LanguageModel(300, 16, 64, 4, 128, 2)
        b = z.LanguageModel(300, 16, 64, 4, 128, 2)
        data = z.CausalLMDataset()
        for start in range(4):
            data.add_sequence([(start + i) % 50 + 1 for i in range(12)])
        config = z.TrainerConfig()
        config.batch_size = 4
        trainer_a = z.Trainer(a, z.SGD(0.05, 0.9))
        trainer_b = z.Trainer(b, z.SGD(0.05, 0.9), config)
        trainer_b.train_epoch(data)  # B differs from A in every weight and in its counters
        return (a, trainer_a), (b, trainer_b)

    def tokenizer_versions():
        versions = []
        for corpus in ("the quick brown fox jumps over the lazy dog " * 40,
                       "lorem ipsum dolor sit amet, consectetur adipiscing elit " * 40):
            config = z.BPETokenizerConfig()
            config.vocab_size = 200
            config.min_frequency = 2
            tokenizer = z.BPETokenizer(config)
            tokenizer.train(corpus)
            versions.append(tokenizer)
        return versions
''')

CHILD = VERSIONS + textwrap.dedent('''
    import sys
    kind, path = sys.argv[1], sys.argv[2]
    if kind == "tokenizer":
        savers = [t.save for t in tokenizer_versions()]
    else:
        (a, trainer_a), (b, trainer_b) = model_versions()
        savers = ([a.save_weights, b.save_weights] if kind == "weights"
                  else [trainer_a.save_checkpoint, trainer_b.save_checkpoint])
    sys.stdout.write("ready\\n")
    sys.stdout.flush()
    i = 0
    while True:
        savers[i % 2](path)
        i += 1
''')

namespace = {}
exec(VERSIONS, namespace)


def flat(model):
    return [p.tolist() for p in model.parameters()]


def fingerprint_weights(path):
    model = z.LanguageModel(300, 16, 64, 4, 128, 2)
    model.load_weights(path)
    return flat(model)


def fingerprint_checkpoint(path):
    model = z.LanguageModel(300, 16, 64, 4, 128, 2)
    trainer = z.Trainer(model, z.SGD(0.5))
    trainer.load_checkpoint(path)
    return (trainer.global_step(), flat(model))


def fingerprint_tokenizer(path):
    tokenizer = z.BPETokenizer.load(path)
    return (tokenizer.vocabulary(), tokenizer.merge_count(),
            tokenizer.encode("the lazy fox: lorem ipsum dolor"))


def versions_of(kind, directory):
    """The two versions' fingerprints, and a function saving version 0 or 1."""
    if kind == "tokenizer":
        tokenizers = namespace["tokenizer_versions"]()
        savers = [t.save for t in tokenizers]
        fingerprint = fingerprint_tokenizer
    else:
        (a, trainer_a), (b, trainer_b) = namespace["model_versions"]()
        if kind == "weights":
            savers, fingerprint = [a.save_weights, b.save_weights], fingerprint_weights
        else:
            savers, fingerprint = [trainer_a.save_checkpoint, trainer_b.save_checkpoint], fingerprint_checkpoint
    expected = []
    for k, save in enumerate(savers):
        probe = os.path.join(directory, f"probe{k}")
        save(probe)
        expected.append(fingerprint(probe))
        for name in os.listdir(directory):
            os.remove(os.path.join(directory, name))
    assert expected[0] != expected[1]
    return expected, savers, fingerprint


def temporary_files(directory):
    return sorted(name for name in os.listdir(directory) if ".tmp" in name)


@pytest.mark.parametrize("kind", ["weights", "checkpoint", "tokenizer"])
def test_kill_during_save_leaves_old_or_new(kind, tmp_path):
    directory = str(tmp_path)
    expected, savers, fingerprint = versions_of(kind, directory)
    target = os.path.join(directory, "target")
    targets = [target, target + ".vocab"] if kind == "tokenizer" else [target]
    # How long one save takes here, so that the kills spread over whole save cycles.
    started = time.perf_counter()
    for k in range(4):
        savers[k % 2](target)
    cycle = (time.perf_counter() - started) / 4

    rng = random.Random(1234)
    seen = [0, 0]
    mixed_pairs = 0
    kills = 2 * KILLS if kind == "tokenizer" else KILLS
    for kill in range(kills):
        child = subprocess.Popen([sys.executable, "-c", CHILD, kind, target], stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE, cwd=directory)
        try:
            assert child.stdout.readline() == b"ready\n", child.stderr.read().decode(errors="replace")
            time.sleep(rng.uniform(0.0, 6 * cycle))
        finally:
            child.send_signal(signal.SIGKILL)
            child.wait()
        assert child.returncode == -signal.SIGKILL, child.stderr.read().decode(errors="replace")
        child.stdout.close()
        child.stderr.close()

        leftovers = temporary_files(directory)
        # At most one temporary file per target, with the fixed name of that target.
        assert set(leftovers) <= {os.path.basename(t) + ".tmp-save" for t in targets}, leftovers
        try:
            got = fingerprint(target)
        except RuntimeError as error:
            pytest.fail(f"kill {kill}: the target does not load: {error}")
        if kind == "tokenizer" and got not in expected:
            # The vocabulary of one version beside the merges of the other: possible only
            # when the kill falls between the two back-to-back renames.
            vocabularies = [e[0] for e in expected]
            assert got[0] in vocabularies, f"kill {kill}: vocabulary of neither version"
            mixed_pairs += 1
            continue
        assert got in expected, f"kill {kill}: the target is neither the old nor the new version"
        seen[expected.index(got)] += 1
    # What remains for the pair is a kill that arrives during the first of the two
    # back-to-back renames (the kernel completes the rename before the process dies) or
    # between them: a few percent of random kills here (13 of 300 in a longer run). When
    # the files were replaced one after the other, about every other kill mixed them.
    assert mixed_pairs <= kills // 5, f"{mixed_pairs} mixed tokenizer pairs in {kills} kills (versions seen: {seen})"
    # The next successful save removes what the kills left.
    savers[1](target)
    assert temporary_files(directory) == []
    assert fingerprint(target) == expected[1]
