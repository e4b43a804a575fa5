"""A run's tokenizer loads from any working directory and never takes its vocabulary from
there: the tokenizer file records the vocabulary by a relative name, and a file of that
name in the current directory belongs to something else."""

import os

import pytest

import _zazeduru as z
from zazeduru._files import CLIError
from zazeduru._training import TOKENIZER_FILE, load_run_tokenizer


def trained(text, vocab_size):
    config = z.BPETokenizerConfig()
    config.vocab_size = vocab_size
    config.min_frequency = 1
    tokenizer = z.BPETokenizer(config)
    tokenizer.train(text)
    return tokenizer


@pytest.fixture
def run_and_stray(tmp_path, monkeypatch):
    """A run directory whose tokenizer records "tokenizer.bpe.vocab", and a working
    directory holding a valid vocabulary of another tokenizer under that same name."""
    run = tmp_path / "run"
    run.mkdir()
    own = trained("the cat sat on the mat " * 4, 40)
    monkeypatch.chdir(run)  # saved by a relative name, as the command line saves it
    own.save(TOKENIZER_FILE)
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    monkeypatch.chdir(elsewhere)
    trained("zyx wvu zyx wvu qqq", 20).save(TOKENIZER_FILE)
    assert (run / TOKENIZER_FILE).read_bytes().split(b"\n")[1] == b"VOCAB_FILE 19 tokenizer.bpe.vocab"
    return run, own


@pytest.mark.parametrize("spelling", ["absolute", "relative"])
def test_run_tokenizer_ignores_a_vocabulary_of_the_same_name_in_the_working_directory(
        run_and_stray, spelling):
    run, own = run_and_stray
    directory = str(run) if spelling == "absolute" else os.path.relpath(run)
    before = os.getcwd()
    loaded = load_run_tokenizer(directory)
    assert os.getcwd() == before
    assert loaded.vocabulary() == own.vocabulary()
    assert loaded.encode("the cat sat") == own.encode("the cat sat")
    # The lookup by the recorded name alone takes the stray file: the reason for the above.
    assert z.BPETokenizer.load(str(run / TOKENIZER_FILE)).vocabulary() != own.vocabulary()


def test_run_tokenizer_loads_beside_its_file_from_any_directory(tmp_path, monkeypatch):
    run = tmp_path / "run"
    run.mkdir()
    own = trained("a b a b c d c d", 12)
    monkeypatch.chdir(run)
    own.save(TOKENIZER_FILE)
    monkeypatch.chdir(tmp_path)
    assert load_run_tokenizer("run").vocabulary() == own.vocabulary()


def test_explicit_vocabulary_path_is_the_only_one_tried(run_and_stray):
    run, _ = run_and_stray
    os.remove(run / (TOKENIZER_FILE + ".vocab"))
    # The working directory holds a vocabulary of that name; it is not used.
    with pytest.raises(RuntimeError) as error:
        z.BPETokenizer.load(str(run / TOKENIZER_FILE), str(run / (TOKENIZER_FILE + ".vocab")))
    assert str(error.value) == "Vocabulary::load: cannot open file"
    with pytest.raises(CLIError, match=r"cannot load the tokenizer of .*Vocabulary::load: cannot open file"):
        load_run_tokenizer(str(run))
