"""The weights file: layout byte for byte, round trips, and every load failure with what
it leaves behind. Models of one architecture start bit-identical, so the tests give a
model distinct values by loading a crafted file ("state B") and then check, parameter by
parameter, whether a failed load replaced it with the saved values ("state A")."""

import os
import shutil
import stat
import struct
import subprocess
import sys
import tempfile
import textwrap

import pytest

import _zazeduru as z

from _support import save_with_file_size_limit

HEADER = struct.Struct("<8sIQQQQQQBQ")
assert HEADER.size == 69

MAGIC_MSG = "ZAZEDURU: magic weights tidak valid."
VERSION_MSG = "ZAZEDURU: versi format weights tidak didukung."
BROKEN_MSG = "ZAZEDURU: file weights rusak atau tidak lengkap."
ARCH_MSG = "ZAZEDURU: arsitektur model berbeda dengan file weights."
COUNT_MSG = "ZAZEDURU: jumlah parameter berbeda."
DTYPE_MSG = "ZAZEDURU: dtype parameter berbeda."
SHAPE_MSG = "ZAZEDURU: shape parameter berbeda."
SIZE_MSG = "ZAZEDURU: ukuran parameter berbeda."
READ_MSG = "ZAZEDURU: gagal membaca parameter."
OPEN_MSG = "ZAZEDURU: tidak dapat membuka file weights: "

TINY = (7, 4, 4, 2, 4, 1, True)  # 19 parameters, a file of about 1.5 KB


def flat(values):
    if isinstance(values, list):
        return [x for v in values for x in flat(v)]
    return [values]


def param_bytes(model):
    """Every parameter's elements packed as little-endian float32."""
    out = []
    for p in model.parameters():
        values = flat(p.tolist())
        out.append(struct.pack(f"<{len(values)}f", *values))
    return out


def parse(data):
    """Header fields and, per record, (start, dtype, dims, nbytes, data_start, end)."""
    header = HEADER.unpack_from(data, 0)
    records, pos = [], HEADER.size
    for _ in range(header[-1]):
        start = pos
        dtype, ndim = struct.unpack_from("<iQ", data, pos)
        pos += 12
        dims = list(struct.unpack_from(f"<{ndim}Q", data, pos))
        pos += 8 * ndim
        (nbytes,) = struct.unpack_from("<Q", data, pos)
        pos += 8
        records.append((start, dtype, dims, nbytes, pos, pos + nbytes))
        pos += nbytes
    return header, records, pos


def with_distinct_values(data):
    """The same file with every float replaced by a value no fresh model holds."""
    _, records, _ = parse(data)
    out = bytearray(data)
    for i, (_, _, _, nbytes, begin, _) in enumerate(records):
        count = nbytes // 4
        out[begin:begin + nbytes] = struct.pack(f"<{count}f", *[0.25 + i + 0.001 * k for k in range(count)])
    return bytes(out)


@pytest.fixture
def tiny(tmp_path):
    """A model, the bytes it saves (state A) and a file with other values (state B)."""
    model = z.LanguageModel(*TINY)
    path_a = tmp_path / "a.bin"
    model.save_weights(str(path_a))
    data_a = path_a.read_bytes()
    path_b = tmp_path / "b.bin"
    path_b.write_bytes(with_distinct_values(data_a))
    model.load_weights(str(path_b))
    state_b = param_bytes(model)
    fresh = z.LanguageModel(*TINY)
    state_a = param_bytes(fresh)
    assert all(a != b for a, b in zip(state_a, state_b))
    return model, data_a, str(path_b), state_a, state_b


def test_layout_byte_for_byte(tmp_path):
    model = z.LanguageModel(100, 16, 16, 4, 32, 2, True)
    path = tmp_path / "w.bin"
    model.save_weights(str(path))
    data = path.read_bytes()
    header, records, end = parse(data)
    assert header == (b"KVRW0001", 1, 100, 16, 16, 4, 32, 2, 1, 35)
    assert end == len(data), "nothing follows the last record"
    params = model.parameters()
    assert len(records) == len(params) == 35
    assert records[0][1:4] == (11, [100, 16], 6400)
    for (start, dtype, dims, nbytes, begin, stop), p, packed in zip(records, params, param_bytes(model)):
        assert dtype == 11 and dims == list(p.shape) and nbytes == p.nbytes
        assert data[begin:stop] == packed
    assert len(data) == 69 + sum(20 + 8 * len(r[2]) + r[3] for r in records)

    plain = z.LanguageModel(100, 16, 16, 4, 32, 2, False)
    plain.save_weights(str(path))
    header, records, _ = parse(path.read_bytes())
    assert header[-2:] == (0, 22) and len(records) == 22


def test_round_trip_is_bit_for_bit(tiny, tmp_path):
    model, _, path_b, _, state_b = tiny
    saved = tmp_path / "again.bin"
    model.save_weights(str(saved))
    assert saved.read_bytes() == open(path_b, "rb").read()
    other = z.LanguageModel(*TINY)
    other.load_weights(str(saved))
    assert param_bytes(other) == state_b
    ids = z.tensor([1, 6, 0, 3])
    assert model.forward(ids).tolist() == other.forward(ids).tolist()
    # Loading writes in place: tensors fetched before the load see the new values.
    fresh = z.LanguageModel(*TINY)
    before = fresh.parameters()
    fresh.load_weights(str(saved))
    assert [struct.pack(f"<{len(flat(p.tolist()))}f", *flat(p.tolist())) for p in before] == state_b


def test_save_replaces_an_existing_file_and_reports_open_failures(tiny, tmp_path):
    model, data_a, _, _, _ = tiny
    target = tmp_path / "w.bin"
    target.write_bytes(b"old contents")
    z.LanguageModel(*TINY).save_weights(str(target))
    assert target.read_bytes() == data_a
    assert sorted(os.listdir(tmp_path)) == ["a.bin", "b.bin", "w.bin"]

    missing = str(tmp_path / "no-such-dir" / "w.bin")
    with pytest.raises(RuntimeError) as info:
        model.save_weights(missing)
    assert str(info.value) == OPEN_MSG + missing
    with pytest.raises(RuntimeError) as info:
        model.save_weights(str(tmp_path))
    assert str(info.value) == OPEN_MSG + str(tmp_path)
    with pytest.raises(RuntimeError) as info:
        model.load_weights(missing)
    assert str(info.value) == OPEN_MSG + missing


def test_a_path_with_a_nul_character_opens_nothing(tiny, tmp_path):
    # The system calls would stop at the NUL and open another file than the one named:
    # the save would overwrite w.bin in place, the load would read a.bin.
    model, _, _, _, state_b = tiny
    target = tmp_path / "w.bin"
    target.write_bytes(b"old contents")
    cases = [(model.save_weights, str(target) + "\0.new"), (model.load_weights, str(tmp_path / "a.bin") + "\0")]
    for call, path in cases:
        with pytest.raises(RuntimeError) as info:
            call(path)
        # Python receives the message as a C string, cut at the NUL.
        assert str(info.value) == OPEN_MSG + path.split("\0")[0]
    assert target.read_bytes() == b"old contents"
    assert sorted(os.listdir(tmp_path)) == ["a.bin", "b.bin", "w.bin"]
    assert param_bytes(model) == state_b


def test_failed_save_leaves_the_old_file_intact(tmp_path):
    # The save runs in a child process whose file size limit cuts the write short.
    target = tmp_path / "w.bin"
    z.LanguageModel(*TINY).save_weights(str(target))
    old = target.read_bytes()
    printed = save_with_file_size_limit("model = z.LanguageModel(100, 16, 16, 4, 32, 2, True)",
                                        f"model.save_weights({str(target)!r})", 4096)
    assert printed in ("ZAZEDURU: gagal menulis file weights.", "ZAZEDURU: gagal menulis parameter.")
    assert target.read_bytes() == old
    assert os.listdir(tmp_path) == ["w.bin"], "the temporary file was left behind"


def test_save_refuses_a_read_only_file():
    # The new file is renamed over the target, which would replace a file that cannot be
    # opened for writing. The save runs in a child process that gives up root, for whom
    # every file is writable, in a directory that anyone may write to.
    directory = tempfile.mkdtemp()
    try:
        os.chmod(directory, 0o777)
        target = os.path.join(directory, "w.bin")
        with open(target, "wb") as f:
            f.write(b"old contents")
        os.chmod(target, 0o444)
        script = textwrap.dedent(f"""
            import os, _zazeduru as z
            model = z.LanguageModel{TINY!r}
            if os.getuid() == 0:
                os.setgid(65534)
                os.setuid(65534)
            try:
                model.save_weights({target!r})
            except RuntimeError as e:
                print(e)
            else:
                print("saved")
        """)
        done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, env=os.environ.copy())
        assert done.returncode == 0, done.stderr
        assert done.stdout.strip() == OPEN_MSG + target
        with open(target, "rb") as f:
            assert f.read() == b"old contents"
        assert os.listdir(directory) == ["w.bin"]
    finally:
        shutil.rmtree(directory)


def test_save_writes_through_a_link_into_a_pipe_and_keeps_the_permission_bits(tiny, tmp_path):
    # Saving replaces a regular file, but must not turn a symbolic link or a special file
    # (a pipe here; /dev/null alike) into a new regular file, nor widen a file's permissions.
    model, data_a, _, _, _ = tiny
    fresh = z.LanguageModel(*TINY)
    real = tmp_path / "real.bin"
    real.write_bytes(b"old contents")
    link = tmp_path / "link.bin"
    link.symlink_to("real.bin")
    fresh.save_weights(str(link))
    assert link.is_symlink() and real.read_bytes() == data_a

    private = tmp_path / "private.bin"
    private.write_bytes(b"old contents")
    private.chmod(0o600)
    fresh.save_weights(str(private))
    assert private.read_bytes() == data_a and stat.S_IMODE(private.stat().st_mode) == 0o600

    pipe = tmp_path / "pipe"
    os.mkfifo(pipe)
    reader = os.open(pipe, os.O_RDONLY | os.O_NONBLOCK)  # the file is small enough for the pipe buffer
    try:
        fresh.save_weights(str(pipe))
        assert stat.S_ISFIFO(os.stat(pipe).st_mode)
        received = b""
        while len(received) < len(data_a):
            chunk = os.read(reader, 65536)
            if not chunk:
                break
            received += chunk
        assert received == data_a
    finally:
        os.close(reader)


def u32(offset, value):
    return lambda d: d[:offset] + struct.pack("<I", value) + d[offset + 4:]


def u64(offset, value):
    return lambda d: d[:offset] + struct.pack("<Q", value) + d[offset + 8:]


def i32_at_record(index, field_offset, value):
    return lambda d: u32(parse(d)[1][index][0] + field_offset, value & 0xFFFFFFFF)(d)


def u64_at_record(index, field_offset, value):
    return lambda d: u64(parse(d)[1][index][0] + field_offset, value)(d)


def nbytes_of_record(index, value):
    def corrupt(d):
        start, _, dims, _, _, _ = parse(d)[1][index]
        return u64(start + 12 + 8 * len(dims), value)(d)
    return corrupt


def cut_inside_last_data(d):
    _, records, _ = parse(d)
    return d[: records[-1][4] + 5]


# name, corruption, expected message (None: loads), parameters replaced before the failure
CORRUPTIONS = [
    ("wrong magic", lambda d: b"KVRW0002" + d[8:], MAGIC_MSG, 0),
    ("shorter than the magic", lambda d: d[:5], MAGIC_MSG, 0),
    ("empty file", lambda d: b"", MAGIC_MSG, 0),
    ("version 2", u32(8, 2), VERSION_MSG, 0),
    ("cut inside the version", lambda d: d[:10], BROKEN_MSG, 0),
    ("cut inside the header", lambda d: d[:40], BROKEN_MSG, 0),
    ("cut before N", lambda d: d[:61], BROKEN_MSG, 0),
    ("vocab_size", u64(12, 8), ARCH_MSG, 0),
    ("max_seq_len", u64(20, 5), ARCH_MSG, 0),
    ("embed_dim", u64(28, 8), ARCH_MSG, 0),
    ("num_heads", u64(36, 1), ARCH_MSG, 0),
    ("hidden_dim", u64(44, 5), ARCH_MSG, 0),
    ("num_layers", u64(52, 2), ARCH_MSG, 0),
    ("bias byte 0", lambda d: d[:60] + b"\x00" + d[61:], ARCH_MSG, 0),
    ("bias byte 2", lambda d: d[:60] + b"\x02" + d[61:], ARCH_MSG, 0),
    ("parameter count", u64(61, 20), COUNT_MSG, 0),
    ("first dtype", i32_at_record(0, 0, 12), DTYPE_MSG, 0),
    ("negative dtype", i32_at_record(3, 0, -1), DTYPE_MSG, 3),
    ("ndim 1", u64_at_record(0, 4, 1), SHAPE_MSG, 0),
    ("ndim 3", u64_at_record(2, 4, 3), SHAPE_MSG, 2),
    ("a dimension", u64_at_record(4, 12, 5), SHAPE_MSG, 4),
    ("nbytes", nbytes_of_record(5, 12), SIZE_MSG, 5),
    ("huge nbytes", nbytes_of_record(1, 2**63), SIZE_MSG, 1),
    ("huge ndim", u64_at_record(6, 4, 2**62), BROKEN_MSG, 6),
    ("ndim beyond the file", u64_at_record(18, 4, 1000), BROKEN_MSG, 18),
    ("cut inside the last data", cut_inside_last_data, READ_MSG, 18),
    ("trailing bytes", lambda d: d + b"extra", None, 19),
]


@pytest.mark.parametrize("name,corrupt,message,replaced", CORRUPTIONS, ids=[c[0] for c in CORRUPTIONS])
def test_load_failures_leave_what_they_say(tiny, tmp_path, name, corrupt, message, replaced):
    model, data_a, _, state_a, state_b = tiny
    bad = tmp_path / "bad.bin"
    bad.write_bytes(corrupt(data_a))
    if message is None:
        model.load_weights(str(bad))
    else:
        with pytest.raises(RuntimeError) as info:
            model.load_weights(str(bad))
        assert str(info.value) == message
    assert param_bytes(model) == state_a[:replaced] + state_b[replaced:]


def test_architecture_mismatch_leaves_the_other_model_unchanged(tmp_path):
    path = tmp_path / "w.bin"
    z.LanguageModel(*TINY).save_weights(str(path))
    for args in [(7, 4, 4, 2, 4, 1, False), (7, 5, 4, 2, 4, 1, True)]:
        other = z.LanguageModel(*args)
        before = param_bytes(other)
        with pytest.raises(RuntimeError) as info:
            other.load_weights(str(path))
        assert str(info.value) == ARCH_MSG
        assert param_bytes(other) == before


def test_truncation_at_every_offset(tiny, tmp_path):
    model, data_a, path_b, state_a, state_b = tiny
    _, records, _ = parse(data_a)
    bad = tmp_path / "cut.bin"

    def expected(length):
        if length < 8:
            return MAGIC_MSG, 0
        if length < HEADER.size:
            return BROKEN_MSG, 0
        for i, (_, _, _, nbytes, begin, end) in enumerate(records):
            if length < begin:
                return BROKEN_MSG, i
            if length < end:
                return READ_MSG, i
        raise AssertionError("not a truncation")

    for length in range(len(data_a)):
        model.load_weights(path_b)
        bad.write_bytes(data_a[:length])
        message, replaced = expected(length)
        with pytest.raises(RuntimeError) as info:
            model.load_weights(str(bad))
        assert str(info.value) == message, f"cut at {length}"
        assert param_bytes(model) == state_a[:replaced] + state_b[replaced:], f"cut at {length}"
