"""The training text named by files, directories, patterns and standard input."""

import io
import json
import os

import pytest

from zazeduru._files import CLIError
from zazeduru._progress import Progress
from zazeduru._training import expand_inputs, read_corpus, spool_standard_input

from test_cli import TINY_MODEL, run_cli, tiny_corpus


@pytest.fixture
def tree(tmp_path):
    """texts/{b.txt, a/{z.txt, empty.txt, .hidden.txt}, .git/x.txt, link -> a/z.txt}"""
    root = tmp_path / "texts"
    (root / "a").mkdir(parents=True)
    (root / ".git").mkdir()
    (root / "b.txt").write_text("bee\n")
    (root / "a" / "z.txt").write_text("zed\n")
    (root / "a" / "empty.txt").write_text("")
    (root / "a" / ".hidden.txt").write_text("hidden\n")
    (root / ".git" / "x.txt").write_text("git\n")
    os.symlink(root / "a" / "z.txt", root / "link.txt")
    return tmp_path


def names(entries, base):
    return [(os.path.relpath(path, base), named) for path, named in entries]


def test_directories_and_patterns_expand_sorted_without_hidden_entries(tree, monkeypatch):
    monkeypatch.chdir(tree)
    (tree / "single.txt").write_text("one\n")
    assert names(expand_inputs(["texts"]), tree) == [
        ("texts/a/empty.txt", False), ("texts/a/z.txt", False), ("texts/b.txt", False),
        ("texts/link.txt", False)]
    assert names(expand_inputs(["single.txt", "texts/**/*.txt"]), tree) == [
        ("single.txt", True), ("texts/a/empty.txt", False), ("texts/a/z.txt", False),
        ("texts/b.txt", False), ("texts/link.txt", False)]
    # An empty file found in a directory is left out; one named outright is an error.
    corpus = read_corpus(["texts"])
    assert [os.path.relpath(f, tree) for f in corpus.files] == [
        "texts/a/z.txt", "texts/b.txt", "texts/link.txt"]
    assert corpus.characters == len("zed\nbee\nzed\n")
    assert corpus.fingerprint == read_corpus(corpus.files).fingerprint


@pytest.mark.parametrize("arguments,setup,message", [
    (["nothing"], None, "nothing: no such file"),
    (["*.none"], None, "*.none: no file matches this pattern"),
    (["void"], lambda t: (t / "void").mkdir(), "void is a directory that holds no files"),
    (["blank"], lambda t: ((t / "blank").mkdir(), (t / "blank" / "e.txt").write_text("")),
     "blank holds no text: every file found is empty"),
    (["texts/a/empty.txt"], None, "texts/a/empty.txt is empty"),
    (["bad"], lambda t: ((t / "bad").mkdir(), (t / "bad" / "x.bin").write_bytes(b"ok\n\xff\n")),
     "bad/x.bin is not UTF-8 text (byte 0xff on line 2"),
    (["-", "-"], None, "'-' (standard input) can be named once only"),
])
def test_input_errors_name_the_fault(tree, monkeypatch, arguments, setup, message):
    monkeypatch.chdir(tree)
    if setup:
        setup(tree)
    if arguments == ["-", "-"]:
        result = run_cli("train", "-", "-", "-o", "run", cwd=tree)
        assert result.returncode == 1 and message in result.stderr
        return
    with pytest.raises(CLIError) as caught:
        read_corpus(arguments)
    assert message in str(caught.value)


def test_standard_input_is_kept_in_the_run_and_resumes(tmp_path):
    text = tiny_corpus()
    (tmp_path / "corpus.txt").write_text(text)
    options = ["--epochs", "1", *TINY_MODEL]
    from_file = run_cli("train", "corpus.txt", "-o", "file", *options, cwd=tmp_path)
    assert from_file.returncode == 0, from_file.stderr
    piped = run_cli("train", "-", "-o", "piped", "--time-limit", "0.001", *options, cwd=tmp_path,
                    input=text)
    assert piped.returncode == 0, piped.stderr
    kept = tmp_path / "piped" / "stdin.txt"
    assert kept.read_text() == text
    data = json.loads((tmp_path / "piped" / "config.json").read_text())["data"]
    assert data["files"] == [str(kept)]
    resumed = run_cli("train", "--resume", "-o", "piped", cwd=tmp_path)
    assert resumed.returncode == 0, resumed.stderr
    for name in ("tokens.kvrt", "model.kvrw"):
        assert (tmp_path / "piped" / name).read_bytes() == (tmp_path / "file" / name).read_bytes()


def test_standard_input_is_copied_block_by_block_up_to_the_limit(tmp_path, monkeypatch):
    from zazeduru import _training
    monkeypatch.setattr(_training, "TEXT_BLOCK", 4)
    progress = Progress(stream=io.StringIO(), interactive=False)
    path = spool_standard_input(str(tmp_path), progress, io.BytesIO(b"0123456789"))
    assert open(path, "rb").read() == b"0123456789"
    monkeypatch.setattr(_training, "TEXT_LIMIT", 9)
    with pytest.raises(CLIError, match="standard input holds more than"):
        spool_standard_input(str(tmp_path), progress, io.BytesIO(b"0123456789"))
    assert open(path, "rb").read() == b"0123456789"  # the earlier copy stays whole
