"""Batch encoding, the token cache and the dataset cut from it, against the command line's
own Python pipeline (read_corpus, per-line encode, cut_sequences, split_sequences)."""
import hashlib
import io
import os
import random

import numpy as np
import pytest

import _zazeduru as z
from zazeduru import _training
from zazeduru._training import cut_sequences, read_corpus, split_sequences


@pytest.fixture(autouse=True)
def one_thread_after():
    yield
    z.set_num_threads(1)


TEXTS = [
    "\ufeffdef f(x):\r\n    return x + 1\r\n\r\nclass Caf\u00e9:\r    pass\n",
    "import os\nimport sys\n\n# \u4e2d\u6587 \U0001f600\nprint(os.sep)",  # no final line feed
    "x = 1\n" * 50 + "y = 2\n",
]


@pytest.fixture
def corpus(tmp_path):
    paths = []
    for i, text in enumerate(TEXTS):
        path = tmp_path / f"part{i}.py"
        path.write_bytes(text.encode("utf-8"))
        paths.append(str(path))
    return paths


def trained(text, vocab_size=120):
    config = z.BPETokenizerConfig()
    config.vocab_size = vocab_size
    tokenizer = z.BPETokenizer(config)
    tokenizer.train(text)
    return tokenizer


def python_stream(tokenizer, paths):
    stream = []
    for document in read_corpus(paths).documents():
        stream.extend(tokenizer.encode(document))
    return stream


@pytest.mark.parametrize("threads", [1, 2, 3, 4])
def test_encode_batch_equals_encode_of_each_document(threads):
    rng = random.Random(7)
    words = ["def ", "self", "(x)", ":", "    ", "\u00e9", "\U0001f600", " ", "\t", "\n"]
    documents = ["".join(rng.choice(words) for _ in range(rng.randrange(12))) for _ in range(2000)]
    documents += documents[:300] + [""]
    tokenizer = trained("".join(documents[:200]), 80)
    z.set_num_threads(threads)
    assert tokenizer.encode_batch(documents) == [tokenizer.encode(d) for d in documents]
    assert tokenizer.encode_batch(documents, True, True) == [tokenizer.encode(d, True, True) for d in documents]


def test_encode_batch_errors_are_those_of_encode():
    with pytest.raises(RuntimeError, match="^BPETokenizer::encode: tokenizer has not been trained$"):
        z.BPETokenizer().encode_batch(["a"])
    with pytest.raises(TypeError):
        trained("abc").encode_batch("abc")


@pytest.mark.parametrize("threads", [1, 2])
def test_cache_holds_the_command_line_stream(corpus, tmp_path, threads):
    tokenizer = trained("".join(TEXTS))
    z.set_num_threads(threads)
    cache = z.build_token_cache(tokenizer, corpus, str(tmp_path / "ids.cache"), block_bytes=64)
    expected = python_stream(tokenizer, corpus)
    view = np.asarray(cache)
    assert view.dtype == np.uint16 and not view.flags.writeable
    assert view.tolist() == expected and len(cache) == len(expected)
    assert cache[0] == expected[0] and cache[-1] == expected[-1]
    assert cache.text_fingerprint == read_corpus(corpus).fingerprint == z.corpus_fingerprint(corpus)
    assert cache.tokenizer_fingerprint == z.tokenizer_fingerprint(tokenizer)
    assert (cache.id_width, cache.vocab_size) == (2, tokenizer.vocab_size())
    with pytest.raises(IndexError):
        cache[len(cache)]


def test_view_outlives_the_python_object(corpus, tmp_path):
    tokenizer = trained("".join(TEXTS))
    cache = z.build_token_cache(tokenizer, corpus, str(tmp_path / "ids.cache"))
    view = np.asarray(cache)
    expected = view.tolist()
    del cache
    assert view.tolist() == expected


def test_open_or_build_reuses_only_a_current_cache(corpus, tmp_path):
    tokenizer = trained("".join(TEXTS))
    path = str(tmp_path / "ids.cache")
    assert z.open_or_build_token_cache(tokenizer, corpus, path)[1] is True
    cache, rebuilt = z.open_or_build_token_cache(tokenizer, corpus, path)
    assert rebuilt is False and np.asarray(cache).tolist() == python_stream(tokenizer, corpus)
    other = trained("".join(TEXTS), 100)
    cache, rebuilt = z.open_or_build_token_cache(other, corpus, path)
    assert rebuilt is True and np.asarray(cache).tolist() == python_stream(other, corpus)
    with open(corpus[2], "a", encoding="utf-8") as handle:
        handle.write("z = 3\n")
    cache, rebuilt = z.open_or_build_token_cache(other, corpus, path)
    assert rebuilt is True and np.asarray(cache).tolist() == python_stream(other, corpus)


def test_text_errors_name_the_file(tmp_path):
    tokenizer = trained("abc")
    bad = tmp_path / "bad.txt"
    bad.write_bytes(b"fine\nnot \xff fine\n")
    with pytest.raises(RuntimeError, match=r"is not UTF-8 text \(byte 0xff on line 2, offset 9\)$"):
        z.build_token_cache(tokenizer, [str(bad)], str(tmp_path / "c"))
    assert not (tmp_path / "c").exists()
    bad.write_bytes(b" \n\t\n")
    with pytest.raises(RuntimeError, match="is empty$"):
        z.corpus_fingerprint([str(bad)])


@pytest.mark.parametrize("seq_len", [1, 5, 16])
def test_dataset_from_cache_equals_the_python_split(corpus, tmp_path, seq_len):
    tokenizer = trained("".join(TEXTS))
    cache = z.build_token_cache(tokenizer, corpus, str(tmp_path / "ids.cache"))
    sequences = cut_sequences(python_stream(tokenizer, corpus), seq_len)
    assert z.causal_lm_piece_count(len(cache), seq_len) == len(sequences)
    train, val = split_sequences(sequences, 0.2, seed=3)
    # The same split by indices only: the order shuffled by the same seed.
    order = list(range(len(sequences)))
    random.Random(3).shuffle(order)
    val_indices = set(order[:len(val)])
    pieces = {"train": [i for i in range(len(sequences)) if i not in val_indices],
              "val": [i for i in range(len(sequences)) if i in val_indices]}
    for name, lists in (("train", train), ("val", val)):
        mapped = z.CausalLMDataset.from_token_cache(cache, seq_len, np.array(pieces[name], dtype=np.uint64))
        plain = z.CausalLMDataset()
        for sequence in lists:
            plain.add_sequence(sequence)
        assert mapped.size() == plain.size()
        for b in range(plain.num_batches(3)):
            x, y = mapped.batch(b, 3), plain.batch(b, 3)
            assert x.input.tolist() == y.input.tolist() and x.targets.tolist() == y.targets.tolist()
            assert x.valid_tokens == y.valid_tokens


def test_sample_draws_from_the_whole_corpus_by_seed(tmp_path):
    paths = []
    for f in range(4):
        path = tmp_path / f"f{f}.txt"
        path.write_text("".join(f"file {f} line {i}\n" for i in range(2000)), encoding="utf-8")
        paths.append(str(path))
    documents = read_corpus(paths).documents()
    total = sum(len(d) for d in documents)
    sample = z.sample_corpus(paths, total // 10, 5)
    assert sample == z.sample_corpus(paths, total // 10, 5)
    assert sample != z.sample_corpus(paths, total // 10, 6)
    assert 0.07 * total < sum(len(d) for d in sample) < 0.13 * total
    assert {d.split()[1] for d in sample} == {"0", "1", "2", "3"}  # every file contributes
    # A subsequence of the documents, in corpus order.
    positions = {d: i for i, d in enumerate(documents)}
    assert [positions[d] for d in sample] == sorted(positions[d] for d in sample)
    assert z.sample_corpus(paths, 10 * total, 1) == documents


def test_byte_fallback_round_trips_unseen_text(tmp_path):
    config = z.BPETokenizerConfig()
    assert config.byte_fallback is False
    config.vocab_size = 300
    config.byte_fallback = True
    tokenizer = z.BPETokenizer(config)
    tokenizer.train("plain ascii text, plain ascii text\n")
    text = "unseen: caf\u00e9 \u4e2d\u6587 \U0001f600 \x00\n"
    ids = tokenizer.encode(text)
    assert 1 not in ids and tokenizer.decode(ids) == text
    tokenizer.save(str(tmp_path / "tok"))
    loaded = z.BPETokenizer.load(str(tmp_path / "tok"))
    assert loaded.encode(text) == ids
    assert b"\nBYTE_FALLBACK 1\n" in (tmp_path / "tok").read_bytes()


@pytest.mark.parametrize("line", ["first half line {i}\n", "é ü ö line {i}\n"])
def test_tokenizer_sample_spans_the_text_and_counts_characters(tmp_path, line):
    path = tmp_path / "text.txt"
    path.write_text("".join(line.format(i=i) for i in range(4000)), encoding="utf-8")
    corpus = read_corpus([str(path)])
    whole = _training.TrainSettings(tokenizer_max_chars=corpus.characters)
    # The whole text is trained on from the files, streamed (train_files reads them as
    # corpus.documents() does: test_tokenizer.py).
    assert _training.tokenizer_sample(corpus, whole) == _training.TextFiles([str(path)], corpus.characters)
    part = _training.TrainSettings(tokenizer_max_chars=corpus.characters // 10, seed=4)
    sample = _training.tokenizer_sample(corpus, part)
    assert 0.07 * corpus.characters < sum(len(d) for d in sample) < 0.13 * corpus.characters
    numbers = [int(d.split()[-1]) for d in sample]
    assert min(numbers) < 1000 and max(numbers) >= 3000  # not only the first lines
    assert sample != _training.tokenizer_sample(corpus, _training.TrainSettings(
        tokenizer_max_chars=corpus.characters // 10, seed=5))


MEASURED_TEXTS = [
    b"plain\nlines\n",
    b"\xef\xbb\xbfwith a BOM\r\nand CR LF\r\n",
    b"lone\rCR\r\rand\r\n\r\nmixed\r",
    "non-ASCII é 中文 \U0001f600\r\nend".encode("utf-8"),
]


@pytest.mark.parametrize("block", [1, 2, 3, 7, 1 << 20])
def test_corpus_is_measured_block_by_block_as_read_whole(tmp_path, monkeypatch, block):
    """Blocks split CR LF pairs and characters anywhere; the counts and fingerprint are
    those of the whole normalised text."""
    paths = []
    for i, data in enumerate(MEASURED_TEXTS):
        paths.append(str(tmp_path / f"t{i}.txt"))
        (tmp_path / f"t{i}.txt").write_bytes(data)
    monkeypatch.setattr(_training, "TEXT_BLOCK", block)
    corpus = read_corpus(paths)
    texts = [_training.read_text_file(p) for p in paths]
    assert corpus.characters == sum(len(t) for t in texts)
    assert corpus.text_bytes == sum(len(t.encode("utf-8")) for t in texts)
    digest = hashlib.sha256()
    for text in texts:
        digest.update(len(text.encode("utf-8")).to_bytes(8, "little") + text.encode("utf-8"))
    assert corpus.fingerprint == digest.hexdigest()
    assert corpus.documents() == [d for t in texts for d in t.splitlines(keepends=True)]


def test_cache_progress_counts_the_text_and_says_what_it_does(corpus, tmp_path):
    """Building reports encoding, reusing reports the check; the bytes grow to the text's
    normalised size; an exception raised by the callback stops the build and leaves no
    cache."""
    tokenizer = trained("".join(TEXTS))
    total = read_corpus(corpus).text_bytes
    path = str(tmp_path / "ids.cache")
    for expected in (True, False):
        seen = []
        z.open_or_build_token_cache(tokenizer, corpus, path, lambda e, b: seen.append((e, b)))
        assert seen and {e for e, _ in seen} == {expected}
        assert [b for _, b in seen] == sorted(b for _, b in seen) and seen[-1][1] == total

    # With the text's fingerprint at hand an intact cache is taken without a pass over the
    # text; a fingerprint of other text has it built again.
    seen = []
    known = read_corpus(corpus).fingerprint
    cache, rebuilt = z.open_or_build_token_cache(tokenizer, corpus, path,
                                                 lambda e, b: seen.append(e), known)
    assert rebuilt is False and seen == []
    cache, rebuilt = z.open_or_build_token_cache(tokenizer, corpus, path,
                                                 lambda e, b: seen.append(e), "0" * 64)
    assert rebuilt is True and set(seen) == {True}
    assert np.asarray(cache).tolist() == python_stream(tokenizer, corpus)

    def refuse(encoding, done):
        raise KeyboardInterrupt
    other = str(tmp_path / "other.cache")
    with pytest.raises(KeyboardInterrupt):
        z.open_or_build_token_cache(trained("".join(TEXTS), 100), corpus, other, refuse)
    assert not any(name.startswith("other.cache") for name in os.listdir(tmp_path))


def test_throughput_line_shows_size_rate_and_time_left():
    from zazeduru._progress import Progress, Throughput
    stream = io.StringIO()
    now = [0.0]
    meter = Throughput(Progress(stream=stream, interactive=False), "encoding", 10_000_000,
                       clock=lambda: now[0])
    now[0] = 2.0
    meter.update(4_000_000)
    assert stream.getvalue() == "encoding 4.0 MB of 10.0 MB  2.0 MB/s  eta 0:03 (40%)\n"


@pytest.mark.parametrize("count,seed", [(1, 0), (10, 3), (1000, 12345), (257, 2**32 + 5),
                                        (64, 2**63 - 1)])
def test_validation_split_is_pythons_shuffle(count, seed):
    """The engine draws the split; it must stay the one Python's shuffle gave (runs recorded
    before depend on it)."""
    order = list(range(count))
    random.Random(seed).shuffle(order)
    for fraction in (0.1, 0.5):
        wanted = max(1, int(round(count * fraction)))
        if count - wanted < 1:
            continue
        assert _training._validation_indices(count, fraction, seed) == set(order[:wanted])
