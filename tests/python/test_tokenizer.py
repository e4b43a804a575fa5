import os

import pytest

import _zazeduru as z


def make_config(vocab_size, min_frequency, add_bos=False, add_eos=False):
    config = z.BPETokenizerConfig()
    config.vocab_size = vocab_size
    config.min_frequency = min_frequency
    config.add_bos = add_bos
    config.add_eos = add_eos
    return config


ENGLISH = (
    "It was the best of times, it was the worst of times, it was the age of wisdom,\n"
    "it was the age of foolishness, it was the epoch of belief, it was the epoch of\n"
    "incredulity, it was the season of Light, it was the season of Darkness.\n"
    "Caf\u00e9 na\u00efve \u4e2d\u6587 \U0001f600\ttabs\tand  double  spaces\r\n"
)


def test_registration_order_and_alias():
    names = list(z.__dict__)
    assert names.index("BPETokenizerConfig") < names.index("BPETokenizer") < names.index("Tokenizer")
    assert z.Tokenizer is z.BPETokenizer


def test_config_defaults_and_attributes():
    config = z.BPETokenizerConfig()
    assert (config.vocab_size, config.min_frequency, config.add_bos, config.add_eos) == (30000, 2, False, False)
    config.vocab_size = 10
    config.add_eos = True
    assert config.vocab_size == 10 and config.add_eos is True
    with pytest.raises(TypeError):
        config.vocab_size = -1
    with pytest.raises(TypeError):
        z.BPETokenizerConfig(5)


@pytest.mark.parametrize(
    "vocab_size, min_frequency, message",
    [
        (3, 2, "BPETokenizer: vocab_size is smaller than special token count"),
        (4, 0, "BPETokenizer: min_frequency must be greater than zero"),
    ],
)
def test_config_errors(vocab_size, min_frequency, message):
    with pytest.raises(ValueError) as error:
        z.BPETokenizer(make_config(vocab_size, min_frequency))
    assert str(error.value) == message


def test_worked_example_four_letters():
    tokenizer = z.Tokenizer(make_config(6, 2))
    assert not tokenizer.trained()
    tokenizer.train("aaaa")
    assert tokenizer.trained()
    assert tokenizer.vocabulary() == ["<PAD>", "<UNK>", "<BOS>", "<EOS>", "a", "aa"]
    assert tokenizer.vocab_size() == 6
    assert tokenizer.merge_count() == 1
    assert tokenizer.encode("aaaa") == [5, 5]
    assert tokenizer.encode("aaa") == [5, 4]
    assert tokenizer.encode("aaa", True, True) == [2, 5, 4, 3]


def test_train_documents_and_whitespace_rule():
    tokenizer = z.BPETokenizer(make_config(100, 1))
    tokenizer.train_documents(["a b"])
    assert tokenizer.vocabulary()[-2:] == [" b", "a b"]
    tokenizer.train_documents(("ab ab",))  # tuples and other iterables convert too
    assert tokenizer.vocabulary()[4:] == ["a", "b", " ", "ab", " ab", "ab ab"]
    with pytest.raises(TypeError):
        tokenizer.train_documents("ab ab")  # a str is not a list of documents
    with pytest.raises(ValueError, match="^BPETokenizer::train: documents cannot be empty$"):
        tokenizer.train_documents([])


def test_errors_reach_python_unchanged():
    tokenizer = z.BPETokenizer()
    with pytest.raises(RuntimeError, match="^BPETokenizer::encode: tokenizer has not been trained$"):
        tokenizer.encode("a")
    with pytest.raises(RuntimeError, match="^BPETokenizer::decode: tokenizer has not been trained$"):
        tokenizer.decode([1])
    with pytest.raises(RuntimeError, match="^BPETokenizer::train: base vocabulary already exceeds vocab_size$"):
        z.BPETokenizer(make_config(5, 2)).train("ab")
    tokenizer.train("abc abc")
    with pytest.raises(TypeError):
        tokenizer.decode([-1])
    with pytest.raises(TypeError):
        tokenizer.encode("a", add_bos=True, add_eos=False)  # positional only
    with pytest.raises(TypeError):
        tokenizer.encode("a", True)


def test_encode_decode_rules():
    tokenizer = z.BPETokenizer(make_config(200, 2, add_bos=True, add_eos=True))
    tokenizer.train(ENGLISH)
    assert tokenizer.encode("") == [2, 3]
    assert tokenizer.encode("", False, False) == []
    assert tokenizer.encode("\u00df", False, False) == [1]  # never seen
    assert tokenizer.decode([0, 2, 3, 1, 10**9]) == "<UNK><UNK>"
    ids = tokenizer.encode(ENGLISH)
    assert ids[0] == 2 and ids[-1] == 3
    assert len(ids) < len(ENGLISH) // 2
    assert tokenizer.decode(ids) == ENGLISH


def test_round_trip_of_text_made_of_seen_characters():
    tokenizer = z.BPETokenizer(make_config(400, 2))
    tokenizer.train_documents(ENGLISH.splitlines(keepends=True))
    text = "the season of wisdom,\tCaf\u00e9 \U0001f600 it was\r\nthe  age of Darkness"
    assert tokenizer.decode(tokenizer.encode(text)) == text
    assert tokenizer.decode(tokenizer.encode(ENGLISH)) == ENGLISH


def test_save_and_load(tmp_path):
    tokenizer = z.BPETokenizer(make_config(300, 2, add_bos=True))
    tokenizer.train_documents([ENGLISH, "x\ny x\ny x\ny"])
    path = str(tmp_path / "tok")
    tokenizer.save(path)
    assert os.path.exists(path) and os.path.exists(path + ".vocab")
    assert sorted(os.listdir(tmp_path)) == ["tok", "tok.vocab"]
    with open(path, "rb") as stream:
        assert stream.readline() == b"KAVRI_BPE_V1\n"
    loaded = z.BPETokenizer.load(path)
    assert loaded.trained()
    assert loaded.merge_count() == tokenizer.merge_count()
    assert loaded.vocabulary() == tokenizer.vocabulary()
    assert loaded.encode(ENGLISH) == tokenizer.encode(ENGLISH)
    assert loaded.encode("x\ny")[0] == 2


def test_file_errors(tmp_path):
    with pytest.raises(RuntimeError, match="^BPETokenizer::save: tokenizer has not been trained$"):
        z.BPETokenizer().save(str(tmp_path / "never"))
    assert os.listdir(tmp_path) == []
    with pytest.raises(RuntimeError, match="^BPETokenizer::load: cannot open file$"):
        z.BPETokenizer.load(str(tmp_path / "absent"))
    bad = tmp_path / "bad"
    bad.write_bytes(b"KAVRI_BPE_V1\r\n")
    with pytest.raises(RuntimeError, match="^BPETokenizer::load: invalid tokenizer format$"):
        z.BPETokenizer.load(str(bad))
    trained = z.BPETokenizer(make_config(10, 1))
    trained.train("ab")
    trained.save(str(tmp_path / "t"))
    header = "KAVRI_BPE_V1\nVOCAB_FILE {} {}\n".format(len(str(tmp_path / "t.vocab")), tmp_path / "t.vocab")
    bad.write_bytes((header + "VOCAB_SIZE 30000\nMIN_FREQUENCY 0\nADD_BOS 0\nADD_EOS 0\nMERGES 0\n").encode())
    with pytest.raises(ValueError, match="^BPETokenizer: min_frequency must be greater than zero$"):
        z.BPETokenizer.load(str(bad))
    bad.write_bytes((header + "VOCAB_SIZE 30000\nMIN_FREQUENCY 2\nADD_BOS 0\nADD_EOS 0\nMERGES 1\n1 a 1 b 5").encode())
    with pytest.raises(RuntimeError, match="^BPETokenizer::load: invalid merge record$"):
        z.BPETokenizer.load(str(bad))


BUNDLED = os.path.join(os.path.dirname(__file__), "..", "..", "zazeduru", "data", "kjv_selections.txt")


@pytest.mark.skipif(not os.path.exists(BUNDLED), reason="bundled corpus not in this tree")
def test_real_text_round_trip():
    with open(BUNDLED, encoding="utf-8") as stream:
        text = stream.read()
    tokenizer = z.BPETokenizer(make_config(2000, 2))
    tokenizer.train(text)
    assert tokenizer.vocab_size() == 2000
    ids = tokenizer.encode(text)
    assert len(ids) < len(text) / 3
    assert tokenizer.decode(ids) == text
    for line in text.splitlines()[::97]:
        assert tokenizer.decode(tokenizer.encode(line)) == line


def saved_files(tokenizer, directory, name):
    path = os.path.join(directory, name)
    tokenizer.save(path)
    with open(path, "rb") as rules, open(path + ".vocab", "rb") as vocabulary:
        return rules.read().split(b"\n", 2)[2], vocabulary.read()  # past the VOCAB_FILE line


@pytest.mark.skipif(not os.path.exists(BUNDLED), reason="bundled corpus not in this tree")
def test_training_progress(tmp_path):
    with open(BUNDLED, encoding="utf-8") as stream:
        documents = stream.read().splitlines(keepends=True)
    plain = z.BPETokenizer(make_config(1500, 2))
    plain.train_documents(documents)
    reported = z.BPETokenizer(make_config(1500, 2))
    calls = []
    reported.train_documents(documents, lambda *call: calls.append(call))
    # A callback changes nothing learned.
    assert saved_files(reported, tmp_path, "with") == saved_files(plain, tmp_path, "without")

    # Counting (documents) comes first, then merging; each phase starts at 0 and ends at
    # its amount, counts never go back, and the last one is the merges made.
    phases = [phase for phase, _, _ in calls]
    assert phases == sorted(phases) and set(phases) == {"counting", "merging"}
    for phase, amount in (("counting", len(documents)), ("merging", plain.merge_count())):
        done = [d for p, d, _ in calls if p == phase]
        totals = {t for p, _, t in calls if p == phase}
        assert done[0] == 0 and done[-1] == amount and done == sorted(done)
        assert totals == {amount if phase == "counting" else 1500 - (plain.vocab_size() - amount)}

    # An exception in the callback stops the training and propagates; nothing learned stays,
    # whichever phase it came from, and the tokenizer trains normally afterwards.
    class Stop(Exception):
        pass

    for where in ("counting", "merging"):
        def stop(phase, done, total):
            if phase == where and (done > 0 or where == "counting"):
                raise Stop(where)
        with pytest.raises(Stop, match=where):
            reported.train_documents(documents, stop)
        assert not reported.trained() and reported.merge_count() == 0
        assert reported.vocab_size() <= plain.vocab_size() - plain.merge_count()
        with pytest.raises(RuntimeError, match="has not been trained"):
            reported.encode("a")
    reported.train(ENGLISH, progress=lambda *call: None)
    assert reported.trained() and reported.merge_count() > 0


def test_train_files_learns_what_train_documents_learns(tmp_path):
    """Streamed from files, the documents are the lines the command line reads (LF kept,
    CR LF and a lone CR made LF, a byte-order mark dropped, a last line without LF its own
    document); repeated lines and equal counts (ties) abound."""
    texts = [
        "\ufeffab ab\r\nab ab\r\ncd\rab ab\n\n\nxy xy",
        "xy xy\nab ab\n" * 40 + "\u00e9\u00e9 \u4e2d\u4e2d\n" * 3 + "ab ab",
        "".join(f"{'ab' * (k % 7)} {'yx' * (k % 5)}\n" for k in range(300)),
        "a" * 600 + "\n" + "a" * 300,  # tokens longer than 255 characters
    ]
    paths = []
    for k, text in enumerate(texts):
        paths.append(str(tmp_path / f"part{k}.txt"))
        with open(paths[-1], "wb") as handle:
            handle.write(text.encode("utf-8"))
    documents = []
    for text in texts:
        lines = text.lstrip("\ufeff").replace("\r\n", "\n").replace("\r", "\n").split("\n")
        documents += [line + "\n" for line in lines[:-1]] + ([lines[-1]] if lines[-1] else [])
    for vocab_size, min_frequency in ((40, 1), (60, 2), (1000, 3)):
        listed = z.BPETokenizer(make_config(vocab_size, min_frequency))
        listed.train_documents(documents)
        streamed = z.BPETokenizer(make_config(vocab_size, min_frequency))
        calls = []
        streamed.train_files(paths, lambda *call: calls.append(call))
        assert streamed.merge_count() > 10
        assert (saved_files(streamed, tmp_path, "streamed")
                == saved_files(listed, tmp_path, "listed"))
        counting = [(d, t) for p, d, t in calls if p == "counting"]
        total = sum(os.path.getsize(p) for p in paths)
        assert counting[0] == (0, total) and counting[-1] == (total, total)

    with open(paths[0], "ab") as handle:
        handle.write(b"\xff\n")
    with pytest.raises(RuntimeError, match="UTF-8"):
        streamed.train_files(paths)
    assert not streamed.trained()
    with pytest.raises(ValueError):
        streamed.train_files([])
