"""Files from outside and saves under failure: paths that are not regular files, a
tokenizer pair saved on a full disk, checkpoints with settings the optimiser refuses,
and bytes that are not UTF-8 in files and messages."""
import json
import os
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import textwrap

import pytest

import _zazeduru as z

from _support import save_with_file_size_limit

# Each loader runs in a child process so that a load that blocks (a FIFO without writer
# blocked forever) fails the test instead of hanging the suite.
LOAD_CHILD = textwrap.dedent('''
    import json, sys
    import _zazeduru as z
    loader, paths = sys.argv[1], json.loads(sys.argv[2])
    def load(path):
        if loader == "weights":
            z.LanguageModel(10, 8, 8, 2, 16, 1).load_weights(path)
        elif loader == "checkpoint":
            z.Trainer(z.LanguageModel(10, 8, 8, 2, 16, 1), z.SGD(0.1)).load_checkpoint(path)
        elif loader == "tokenizer":
            z.BPETokenizer.load(path)
        else:  # a tokenizer file naming the path as its vocabulary file
            name = path.encode()
            with open(sys.argv[3], "wb") as f:
                f.write(b"KAVRI_BPE_V1\\nVOCAB_FILE %d %s\\nVOCAB_SIZE 30000\\nMIN_FREQUENCY 2\\n"
                        b"ADD_BOS 0\\nADD_EOS 0\\nMERGES 0\\n" % (len(name), name))
            z.BPETokenizer.load(sys.argv[3])
    results = []
    for path in paths:
        try:
            load(path)
            results.append(["loaded", ""])
        except Exception as error:
            results.append([type(error).__name__, str(error)])
    print(json.dumps(results))
''')


@pytest.fixture
def special_files():
    # A short directory: socket paths are limited to about 100 bytes.
    directory = tempfile.mkdtemp(prefix="kv")
    fifo = os.path.join(directory, "fifo")
    os.mkfifo(fifo)
    sub = os.path.join(directory, "dir")
    os.mkdir(sub)
    sock_path = os.path.join(directory, "sock")
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    sock.bind(sock_path)
    sock.listen(1)
    try:
        yield directory, {"fifo": fifo, "directory": sub, "device": "/dev/null", "socket": sock_path,
                          "zero device": "/dev/zero"}
    finally:
        sock.close()
        shutil.rmtree(directory)


@pytest.mark.parametrize("loader, message", [
    ("weights", "ZAZEDURU: tidak dapat membuka file weights: {path}"),
    ("checkpoint", "Cannot open checkpoint for reading: {path}"),
    ("tokenizer", "BPETokenizer::load: cannot open file"),
    ("tokenizer's vocabulary", "Vocabulary::load: cannot open file"),
])
def test_loads_refuse_what_is_not_a_regular_file(loader, message, special_files):
    directory, paths = special_files
    names = list(paths)
    child = subprocess.run(
        [sys.executable, "-c", LOAD_CHILD, loader, json.dumps([paths[n] for n in names]),
         os.path.join(directory, "tok")],
        capture_output=True, timeout=120)
    assert child.returncode == 0, child.stderr.decode(errors="replace")
    results = json.loads(child.stdout)
    for name, (kind, text) in zip(names, results):
        assert (name, kind, text) == (name, "RuntimeError", message.format(path=paths[name]))


# A file size limit makes writes fail like a full disk. The vocabulary file is small, the
# tokenizer file with its merges is larger: the limit lies between the two.
def save_new_tokenizer(path, limit):
    return save_with_file_size_limit('''
        config = z.BPETokenizerConfig()
        config.vocab_size = 400
        config.min_frequency = 1
        tokenizer = z.BPETokenizer(config)
        tokenizer.train("abcdefghij " * 3 + "".join(chr(0x400 + k) for k in range(40)))
    ''', f"tokenizer.save({path!r})", limit)


def test_tokenizer_save_on_a_full_disk_keeps_the_old_pair(tmp_path):
    old = z.BPETokenizer(z.BPETokenizerConfig())
    old.train("old old old text")
    path = str(tmp_path / "tok")
    old.save(path)
    before = {name: (tmp_path / name).read_bytes() for name in ("tok", "tok.vocab")}
    # Find the sizes the new pair would have, to put the limit between them.
    probe = str(tmp_path / "probe")
    assert save_new_tokenizer(probe, 0) == "saved"
    vocabulary_size = os.path.getsize(probe + ".vocab")
    tokenizer_size = os.path.getsize(probe)
    assert vocabulary_size < tokenizer_size
    assert save_new_tokenizer(path, (vocabulary_size + tokenizer_size) // 2) == \
        "BPETokenizer::save: write failure"
    # Both old files are intact (the vocabulary used to be replaced already), and no
    # temporary file is left.
    assert {name: (tmp_path / name).read_bytes() for name in ("tok", "tok.vocab")} == before
    assert sorted(p.name for p in tmp_path.iterdir()) == ["probe", "probe.vocab", "tok", "tok.vocab"]
    assert z.BPETokenizer.load(path).encode("old text") == old.encode("old text")


def adam_checkpoint(tmp_path):
    model = z.LanguageModel(10, 8, 8, 2, 16, 1)
    trainer = z.Trainer(model, z.Adam(0.01))
    path = tmp_path / "adam.ckpt"
    trainer.save_checkpoint(str(path))
    data = path.read_bytes()
    name = struct.pack("<Q", 4) + b"Adam"
    assert data.count(name) == 1
    return path, data, data.index(name) + len(name)


# Settings that the Adam constructor refuses: a checkpoint holding them used to load, and
# training then produced non-finite or diverging weights.
@pytest.mark.parametrize("settings, message", [
    ((float("nan"), 0.9, 0.999, 1e-8, 0.0), "Adam: learning_rate must be finite and greater than zero"),
    ((-5.0, 0.9, 0.999, 1e-8, 0.0), "Adam: learning_rate must be finite and greater than zero"),
    ((0.01, 0.9, 1.0, 0.0, 0.0), "Adam: beta2 must be in [0, 1)"),
    ((0.01, 0.9, 0.999, 0.0, 0.0), "Adam: epsilon must be finite and greater than zero"),
    ((0.01, 0.9, 0.999, 1e-8, float("inf")), "Adam: weight_decay must be finite and non-negative"),
])
def test_checkpoint_cannot_install_refused_optimizer_settings(tmp_path, settings, message):
    path, data, at = adam_checkpoint(tmp_path)
    path.write_bytes(data[:at] + struct.pack("<5f", *settings) + data[at + 20:])
    optimizer = z.Adam(0.125, 0.5, 0.75, 0.25, 0.0)
    trainer = z.Trainer(z.LanguageModel(10, 8, 8, 2, 16, 1), optimizer)
    with pytest.raises(ValueError) as error:
        trainer.load_checkpoint(str(path))
    assert str(error.value) == message
    assert (optimizer.learning_rate(), optimizer.beta1(), optimizer.beta2(), optimizer.epsilon(),
            optimizer.weight_decay()) == (0.125, 0.5, 0.75, 0.25, 0.0)
    assert trainer.current_epoch() == 0


def test_optimizer_name_that_is_not_utf8_is_quoted_escaped(tmp_path):
    path, data, at = adam_checkpoint(tmp_path)
    name_at = at - 12
    for stored, shown in [(b"\xffAdam", "\\xffAdam"), (b"Ad\x00m", "Ad\\x00m"), (b"\xc3\xa9t\xe9", "\xe9t\\xe9")]:
        patched = data[:name_at] + struct.pack("<Q", len(stored)) + stored + data[at:]
        path.write_bytes(patched)
        trainer = z.Trainer(z.LanguageModel(10, 8, 8, 2, 16, 1), z.Adam())
        with pytest.raises(RuntimeError) as error:
            trainer.load_checkpoint(str(path))
        assert str(error.value) == f"Checkpoint optimizer type mismatch: {shown} vs Adam"


def test_path_bytes_that_are_not_utf8_reach_the_message_escaped(tmp_path):
    missing = os.fsencode(str(tmp_path)) + b"/\xff\xfe.ckpt"
    trainer = z.Trainer(z.LanguageModel(10, 8, 8, 2, 16, 1), z.SGD(0.1))
    with pytest.raises(RuntimeError) as error:
        trainer.load_checkpoint(missing)
    assert str(error.value) == f"Cannot open checkpoint for reading: {tmp_path}/\\xff\\xfe.ckpt"
    with pytest.raises(RuntimeError) as error:
        z.LanguageModel(10, 8, 8, 2, 16, 1).load_weights(missing)
    assert str(error.value) == f"ZAZEDURU: tidak dapat membuka file weights: {tmp_path}/\\xff\\xfe.ckpt"


def test_vocabulary_entries_that_are_not_utf8_decode_with_replacement(tmp_path):
    tokenizer = z.BPETokenizer(z.BPETokenizerConfig())
    tokenizer.train("abab")
    path = str(tmp_path / "tok")
    tokenizer.save(path)
    vocabulary = (tmp_path / "tok.vocab").read_bytes()
    assert tokenizer.vocabulary()[4:6] == ["a", "b"]
    assert vocabulary.count(b"\n1 a\n") == 1 and vocabulary.count(b"\n1 b\n") == 1
    # The token "a" becomes the bytes ff 61, "b" a lone lead byte of a two-byte sequence.
    vocabulary = vocabulary.replace(b"\n1 a\n", b"\n2 \xffa\n").replace(b"\n1 b\n", b"\n1 \xc3\n")
    (tmp_path / "tok.vocab").write_bytes(vocabulary)
    loaded = z.BPETokenizer.load(path)
    tokens = loaded.vocabulary()
    assert tokens[4:6] == ["\ufffda", "\ufffd"]
    ids = [4, 5, 1]
    assert loaded.decode(ids) == "\ufffda\ufffd<UNK>"
    # Valid text is returned unchanged.
    assert tokenizer.decode(tokenizer.encode("ab")) == "ab"
