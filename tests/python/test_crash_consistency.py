"""Saves killed with SIGKILL: the target must always load as the old or the new version,
and at most one temporary file per target may remain, which the next save removes.

Two ways of killing: a child saving in a loop, alternating between two versions, killed
at random moments (20 times per kind, 40 for the tokenizer pair); and, under strace, one
save killed on entry to each of its system calls in turn, which pins down the one point
where the tokenizer's pair of files can mix."""
import os
import random
import signal
import subprocess
import sys
import textwrap
import time

import pytest
import shutil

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

    def savers_of(kind):
        """The functions saving version 0 and version 1 of one kind of file."""
        if kind == "tokenizer":
            return [t.save for t in tokenizer_versions()]
        (a, trainer_a), (b, trainer_b) = model_versions()
        if kind == "weights":
            return [a.save_weights, b.save_weights]
        return [trainer_a.save_checkpoint, trainer_b.save_checkpoint]
''')

CHILD = VERSIONS + textwrap.dedent('''
    import sys
    kind, path = sys.argv[1], sys.argv[2]
    savers = savers_of(kind)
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
    savers = namespace["savers_of"](kind)
    fingerprint = {"tokenizer": fingerprint_tokenizer, "weights": fingerprint_weights,
                   "checkpoint": fingerprint_checkpoint}[kind]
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
    # A mix needs a kill between the two back-to-back renames (or one that lands while the
    # kernel performs the first): rare, and the sweep below shows it is the only window.
    if mixed_pairs:
        print(f"{mixed_pairs} of {kills} random kills fell between the tokenizer's two renames")
    # The next successful save removes what the kills left.
    savers[1](target)
    assert temporary_files(directory) == []
    assert fingerprint(target) == expected[1]


# One save of version 1 over version 0, started when the parent says so (strace is
# attached by then, so its system-call counts start at this save).
SWEEP_CHILD = VERSIONS + textwrap.dedent('''
    import sys
    kind, path = sys.argv[1], sys.argv[2]
    savers = savers_of(kind)
    savers[0](path)
    sys.stdout.write("ready\\n")
    sys.stdout.flush()
    sys.stdin.readline()
    savers[1](path)
    sys.stdout.write("saved\\n")
    sys.stdout.flush()
''')

SWEPT_CALLS = "openat,write,fsync,fchmod,flock,rename,renameat,renameat2,unlink,unlinkat,close"


def strace_usable():
    if shutil.which("strace") is None:
        return False
    probe = subprocess.run(["strace", "-qq", "-e", "trace=none", "true"], capture_output=True)
    return probe.returncode == 0  # ptrace may be forbidden in a container


def save_under_strace(kind, target, inject=None):
    """Runs one save in a child under strace; returns (system calls of the save, killed)."""
    child = subprocess.Popen([sys.executable, "-c", SWEEP_CHILD, kind, target], stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    trace = target + ".strace"
    try:
        assert child.stdout.readline() == b"ready\n", child.stderr.read().decode(errors="replace")
        command = ["strace", "-p", str(child.pid), "-e", "trace=" + SWEPT_CALLS, "-o", trace]
        if inject is not None:
            name, occurrence = inject
            # Refused and killed on entry: the call never runs.
            command += ["-e", f"inject={name}:error=EIO:signal=KILL:when={occurrence}"]
        tracer = subprocess.Popen(command, stderr=subprocess.PIPE)
        assert b"attached" in tracer.stderr.readline()
        child.stdin.write(b"go\n")
        child.stdin.flush()
        child.wait(timeout=60)
        tracer.wait(timeout=60)
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
    with open(trace) as file:
        lines = file.read().splitlines()
    os.remove(trace)
    calls = []
    for line in lines:
        if line.startswith("write(1,"):
            break  # the child's "saved": the save is over
        if "(" in line and not line.startswith("+++"):
            calls.append((line[:line.index("(")], line))
    for stream in (child.stdin, child.stdout, child.stderr):
        stream.close()
    return calls, child.returncode == -signal.SIGKILL


@pytest.mark.parametrize("kind", ["weights", "checkpoint", "tokenizer"])
def test_kill_at_every_system_call_of_a_save(kind, tmp_path):
    if not strace_usable():
        pytest.skip("strace is missing or cannot trace here")
    directory = str(tmp_path)
    expected, savers, fingerprint = versions_of(kind, directory)
    target = os.path.join(directory, "target")
    targets = [target, target + ".vocab"] if kind == "tokenizer" else [target]

    calls, killed = save_under_strace(kind, target)
    assert not killed and fingerprint(target) == expected[1]
    names = [name for name, _ in calls]
    assert "fsync" in names and "rename" in names, calls

    mixed_at = []
    for index, (name, line) in enumerate(calls):
        occurrence = names[:index + 1].count(name)
        _, killed = save_under_strace(kind, target, inject=(name, occurrence))
        assert killed, f"not killed at {line}"
        leftovers = temporary_files(directory)
        assert set(leftovers) <= {os.path.basename(t) + ".tmp-save" for t in targets}, (line, leftovers)
        got = fingerprint(target)
        if got in expected:
            continue
        assert kind == "tokenizer", f"killed at {line}: neither the old nor the new version"
        # The new vocabulary beside the old merges.
        assert got[0] == expected[1][0] and got[1:] != expected[1][1:], line
        mixed_at.append(line)
    if kind == "tokenizer":
        # The only window: between the vocabulary's rename and the tokenizer file's.
        assert len(mixed_at) == 1 and mixed_at[0].startswith("rename(") and ".vocab" not in mixed_at[0], mixed_at
    else:
        assert mixed_at == []
    savers[1](target)
    assert temporary_files(directory) == []
