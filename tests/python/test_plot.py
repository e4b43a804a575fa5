"""Loss-curve pictures of training runs (zazeduru.plot), checked on the PNG bytes."""

import os
import struct
import subprocess
import sys
import zlib
from pathlib import Path

import pytest

pytest.importorskip("matplotlib")
ROOT = Path(__file__).resolve().parents[2]
try:
    from zazeduru import plot
except ImportError:  # running against a build directory: the package is in the source tree
    sys.path.insert(0, str(ROOT))
    from zazeduru import plot

from zazeduru._files import CLIError  # noqa: E402

HEADER = ("epoch,global_step,train_loss,train_perplexity,val_loss,val_perplexity,learning_rate,"
          "tokens,seconds,tokens_per_second,best\n")


def make_run(root, name, losses, val=True):
    run = root / name
    run.mkdir()
    rows = [HEADER]
    for epoch, loss in enumerate(losses, 1):
        v = loss * 1.1 if val else None
        rows.append(f"{epoch},{epoch * 10},{loss},{2.718281828 ** loss},{'' if v is None else v},"
                    f"{'' if v is None else 2.718281828 ** v},0.001,1000,1.5,666.7,1\n")
    (run / "metrics.csv").write_text("".join(rows))
    return run


def png_size_and_pixels(path):
    """Width, height and the decompressed image data, read from the PNG chunks."""
    data = Path(path).read_bytes()
    assert data[:8] == b"\x89PNG\r\n\x1a\n"
    offset, width, height, idat = 8, None, None, b""
    while offset < len(data):
        (length,) = struct.unpack(">I", data[offset:offset + 4])
        kind = data[offset + 4:offset + 8]
        body = data[offset + 8:offset + 8 + length]
        if kind == b"IHDR":
            width, height = struct.unpack(">II", body[:8])
        elif kind == b"IDAT":
            idat += body
        offset += 12 + length
    return width, height, zlib.decompress(idat)


def test_picture_size_and_content_follow_the_runs(tmp_path):
    a = make_run(tmp_path, "a", [3.0, 2.0, 1.5, 1.2])
    b = make_run(tmp_path, "b", [3.2, 2.5, 2.2, 2.1, 2.05])
    one, other, both, again = (tmp_path / f"{n}.png" for n in ("one", "other", "both", "again"))
    plot.plot_runs([a], one)
    plot.plot_runs([b], other)
    plot.plot_runs([a, b], both)
    plot.plot_runs([a], again)
    pictures = {}
    for path in (one, other, both, again):
        width, height, pixels = png_size_and_pixels(path)
        assert (width, height) == (1200, 500)
        pictures[path.name] = pixels
    assert pictures["one.png"] != pictures["other.png"] != pictures["both.png"] != pictures["one.png"]
    assert pictures["one.png"] == pictures["again.png"]  # the same runs draw the same picture
    # Runs without validation, or whose perplexity overflowed, still draw.
    c = make_run(tmp_path, "c", [1.0, 0.5], val=False)
    (tmp_path / "d").mkdir()
    (tmp_path / "d" / "metrics.csv").write_text(HEADER + "1,5,100.0,inf,,,0.001,10,1.0,10.0,0\n")
    plot.plot_runs([c, tmp_path / "d"], tmp_path / "sparse.png")
    assert png_size_and_pixels(tmp_path / "sparse.png")[:2] == (1200, 500)


@pytest.mark.parametrize("content, message", [
    (None, "no such file"),
    (HEADER, "holds no epoch yet"),
    ("epoch,train_loss\nx,1\n", "is damaged"),
])
def test_bad_metrics_fail_with_a_message(tmp_path, content, message):
    run = tmp_path / "run"
    run.mkdir()
    if content is not None:
        (run / "metrics.csv").write_text(content)
    with pytest.raises(CLIError, match=message):
        plot.plot_runs([run], tmp_path / "x.png")
    assert not (tmp_path / "x.png").exists()


def test_without_matplotlib_the_advice_is_clear(tmp_path):
    run = make_run(tmp_path, "run", [2.0, 1.0])
    script = (
        "import sys\n"
        "sys.modules['matplotlib'] = None\n"
        "from zazeduru import plot\n"
        f"assert plot.update_run_plot({str(run)!r}) is False\n"
        "from zazeduru.cli import main\n"
        f"sys.exit(main(['plot', {str(run)!r}, '-o', 'x.png']))\n"
    )
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in [os.environ.get("PYTHONPATH"), str(ROOT)] if p))
    result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, env=env,
                            cwd=tmp_path, timeout=60)
    assert result.returncode == 1, result.stderr
    assert "plotting needs matplotlib" in result.stderr and "pip install" in result.stderr
    assert not (tmp_path / "x.png").exists() and not (run / "loss.png").exists()
