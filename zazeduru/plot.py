"""Loss curves of training runs as a PNG picture, drawn with matplotlib.

``plot_runs(["run-a", "run-b"], "loss.png")`` reads the ``metrics.csv`` of each output
directory of ``train`` and draws one picture of two panels side by side: on the left the
training loss (solid line) and the validation loss (dashed line) against the epoch, on
the right the same as perplexity on a logarithmic scale; each run has its own colour and
is named in the legend. The picture is 1200 x 500 pixels.

``x="step"`` or ``x="tokens"`` draws against the optimiser step or the tokens trained,
from ``steps.csv`` (a row per validation, inside epochs too); runs written before that file
existed are drawn from their epoch rows. ``x=None`` draws by epoch when every run has
finished one, else by step (a run on a large corpus may stop inside its first epoch).

matplotlib is optional (``pip install 'zazeduru[plot]'``); without it ``plot_runs``
raises ImportError with that advice. The drawing uses matplotlib's object interface with
the Agg canvas, so it neither needs a display nor changes pyplot's state.
"""

import argparse
import csv
import io
import math
import os
import time

from zazeduru._files import METRICS_LIMIT, CLIError, read_limited, save_atomically

METRICS_FILE = "metrics.csv"
STEPS_FILE = "steps.csv"
AXES = ("epoch", "step", "tokens")
PLOT_FILE = "loss.png"
WIDTH_INCHES, HEIGHT_INCHES, DPI = 12.0, 5.0, 100   # 1200 x 500 pixels


def _matplotlib():
    try:
        from matplotlib.backends.backend_agg import FigureCanvasAgg
        from matplotlib.figure import Figure
    except ImportError:
        raise ImportError("plotting needs matplotlib; install it with: "
                          "pip install 'zazeduru[plot]' (or pip install matplotlib)") from None
    return Figure, FigureCanvasAgg


def _number(text):
    if text in ("", None):
        return None
    value = float(text)  # "inf" reads as infinity
    return value if math.isfinite(value) else None


def _read_rows(path, run_dir, what):
    try:
        text = read_limited(path, METRICS_LIMIT, "metrics table").decode("utf-8")
        return list(csv.DictReader(io.StringIO(text, newline="")))
    except FileNotFoundError:
        raise CLIError(f"{path}: no such file (is {run_dir} a training output directory "
                       f"with {what}?)") from None
    except (OSError, UnicodeDecodeError, csv.Error) as error:
        raise CLIError(f"{path}: cannot be read ({error})") from None


def _perplexity(loss):
    if loss is None:
        return None
    return math.exp(loss) if loss <= 88 else None


def read_steps(run_dir):
    """Validations with their step, tokens trained and train/validation loss and
    perplexity: from run_dir/steps.csv, or from the epoch rows of metrics.csv for a run
    written before steps.csv existed (tokens then add up the epochs' tokens)."""
    path = os.path.join(run_dir, STEPS_FILE)
    series = {key: [] for key in ("step", "tokens", "train_loss", "val_loss",
                                  "train_perplexity", "val_perplexity")}
    if not os.path.lexists(path) and os.path.lexists(os.path.join(run_dir, METRICS_FILE)):
        epochs = read_metrics(run_dir)
        total = 0
        for index, step in enumerate(epochs["global_step"]):
            total += epochs["tokens"][index] or 0
            series["step"].append(step)
            series["tokens"].append(total)
            for key in ("train_loss", "val_loss", "train_perplexity", "val_perplexity"):
                series[key].append(epochs[key][index])
        return series
    rows = _read_rows(path, run_dir, "a validation done")
    try:
        for row in rows:
            series["step"].append(int(row["step"]))
            series["tokens"].append(int(row["tokens"]))
            for key in ("train_loss", "val_loss"):
                loss = _number(row.get(key))
                series[key].append(loss)
                series[key.replace("loss", "perplexity")].append(_perplexity(loss))
    except (KeyError, TypeError, ValueError) as error:
        raise CLIError(f"{path} is damaged: {error}") from None
    if not series["step"]:
        raise CLIError(f"{path} holds no validation yet")
    return series


def default_axis(run_dirs):
    """By epoch when every run has its metrics.csv (a finished epoch), else by step."""
    if all(os.path.lexists(os.path.join(d, METRICS_FILE)) for d in run_dirs):
        return "epoch"
    return "step"


def read_metrics(run_dir):
    """Epochs with their train/validation loss and perplexity from run_dir/metrics.csv."""
    path = os.path.join(run_dir, METRICS_FILE)
    rows = _read_rows(path, run_dir, "a finished epoch")
    series = {key: [] for key in ("epoch", "train_loss", "val_loss", "train_perplexity",
                                  "val_perplexity")}
    series.update(global_step=[], tokens=[])
    try:
        for row in rows:
            series["epoch"].append(int(row["epoch"]))
            for key in ("train_loss", "val_loss", "train_perplexity", "val_perplexity"):
                series[key].append(_number(row.get(key)))
            # Read when present: only the step and token axes need them.
            step, tokens = row.get("global_step"), row.get("tokens")
            series["global_step"].append(int(step) if step not in (None, "") else None)
            series["tokens"].append(int(tokens) if tokens not in (None, "") else None)
    except (KeyError, TypeError, ValueError) as error:
        raise CLIError(f"{path} is damaged: {error}") from None
    if not series["epoch"]:
        raise CLIError(f"{path} holds no epoch yet")
    return series


def _draw(axes, epochs, values, **style):
    points = [(e, v) for e, v in zip(epochs, values) if v is not None]
    if points:
        axes.plot([e for e, _ in points], [v for _, v in points], marker="o", markersize=3,
                  **style)


def plot_runs(run_dirs, path, labels=None, follow_links=True, x="epoch"):
    """Draws the loss curves of the runs into the PNG file path (replaced atomically),
    against x: "epoch", "step" or "tokens" (None: see default_axis).

    An existing path must be a regular file, or a symbolic link to one, which is then
    written through unless follow_links is false (a run's own loss.png: the link itself is
    replaced, so nothing outside the run is written)."""
    Figure, FigureCanvasAgg = _matplotlib()
    from matplotlib.ticker import FuncFormatter
    labels = list(labels) if labels is not None else [os.path.basename(os.path.normpath(d)) or d
                                                      for d in run_dirs]
    x = x or default_axis(run_dirs)
    if x not in AXES:
        raise ValueError(f"x must be one of {', '.join(AXES)}, not {x!r}")
    data = [read_metrics(d) if x == "epoch" else read_steps(d) for d in run_dirs]
    figure = Figure(figsize=(WIDTH_INCHES, HEIGHT_INCHES), dpi=DPI, layout="constrained")
    FigureCanvasAgg(figure)
    loss_axes, ppl_axes = figure.subplots(1, 2)
    for index, (label, series) in enumerate(zip(labels, data)):
        colour = f"C{index % 10}"
        epochs = series[x]
        _draw(loss_axes, epochs, series["train_loss"], color=colour, label=f"{label} train")
        _draw(loss_axes, epochs, series["val_loss"], color=colour, linestyle="--",
              label=f"{label} validation")
        _draw(ppl_axes, epochs, series["train_perplexity"], color=colour, label=f"{label} train")
        _draw(ppl_axes, epochs, series["val_perplexity"], color=colour, linestyle="--",
              label=f"{label} validation")
    per = {"epoch": "per epoch", "step": "by optimiser step", "tokens": "by tokens trained"}[x]
    loss_axes.set(title=f"Loss {per}", xlabel=x, ylabel="cross-entropy loss (nats/token)")
    ppl_axes.set(title=f"Perplexity {per}", xlabel=x, ylabel="perplexity")
    if any(v for s in data for v in s["train_perplexity"] + s["val_perplexity"]):
        ppl_axes.set_yscale("log")
        plain = FuncFormatter(lambda value, _: f"{value:g}")  # 20, not 2 x 10^1
        ppl_axes.yaxis.set_major_formatter(plain)
        ppl_axes.yaxis.set_minor_formatter(plain)
    for axes in (loss_axes, ppl_axes):
        axes.grid(True, alpha=0.3)
        axes.xaxis.get_major_locator().set_params(integer=True)
        if axes.has_data():
            axes.legend(fontsize="small")
    save_atomically(os.fspath(path),
                    lambda temporary: figure.savefig(temporary, format="png", dpi=DPI),
                    follow_links=follow_links)


def update_run_plot(run_dir, progress=None):
    """Redraws run_dir/loss.png after an epoch when matplotlib is installed; a failure to
    draw is reported, never raised: training goes on."""
    try:
        _matplotlib()
    except ImportError:
        return False
    try:
        plot_runs([run_dir], os.path.join(run_dir, PLOT_FILE), follow_links=False, x=None)
    except Exception as error:  # noqa: BLE001 - a picture must never stop a training run
        if progress is not None:
            progress.log(f"note: {PLOT_FILE} not updated: {error}")
        return False
    return True


class RunPlot:
    """The loss.png of a training run, redrawn at a limited rate.

    A redraw costs tenths of a second (more than a whole epoch of a small model), so one
    after every epoch could dominate a run of many short epochs. changed() redraws only
    when at least MIN_INTERVAL seconds and SHARE_FACTOR times the last redraw's duration
    have passed since the last one, which keeps the drawing to a small share of the run;
    finish() draws what is still missing when the run stops. Callers draw only after
    their files are committed, so a redraw never widens the window an interruption can
    fall into."""

    MIN_INTERVAL = 5.0
    SHARE_FACTOR = 20

    def __init__(self, run_dir, progress=None, clock=time.monotonic):
        self.run_dir, self.progress, self.clock = run_dir, progress, clock
        self.pending = False
        self.next_draw = clock() + self.MIN_INTERVAL

    def changed(self):
        self.pending = True
        if self.clock() >= self.next_draw:
            self._draw()

    def finish(self):
        if self.pending:
            self._draw()

    def _draw(self):
        started = self.clock()
        self.pending = False
        update_run_plot(self.run_dir, self.progress)
        finished = self.clock()
        self.next_draw = finished + max(self.MIN_INTERVAL,
                                        self.SHARE_FACTOR * (finished - started))


# ------------------------------------------------------------------ command line

def _file_name(text):
    if text == "":
        raise argparse.ArgumentTypeError("'' is not a file name")
    return text


def add_command(commands):
    parser = commands.add_parser(
        "plot", help="draw the loss curves of one or more runs into a PNG file",
        description="Draw train and validation loss (left) and perplexity (right, log scale) "
                    "per epoch of one or more training output directories into a PNG picture "
                    "of 1200 x 500 pixels, one colour per run (solid: train, dashed: "
                    "validation). Needs matplotlib (pip install 'zazeduru[plot]').")
    parser.add_argument("run_dirs", nargs="+", metavar="RUN", help="output directory of 'train'")
    parser.add_argument("-o", "--out", default=PLOT_FILE, metavar="FILE.png", type=_file_name,
                        help=f"picture to write (default {PLOT_FILE})")
    parser.add_argument("--x", choices=AXES, default=None,
                        help="horizontal axis: epoch, optimiser step or tokens trained (the "
                             "last two from steps.csv, a row per validation); default epoch, "
                             "or step for a run that has not finished an epoch")
    parser.set_defaults(handler=command_plot)


def command_plot(args, progress):
    try:
        _matplotlib()
    except ImportError as error:
        raise CLIError(str(error)) from None
    try:
        plot_runs(args.run_dirs, args.out, x=args.x)
    except OSError as error:
        raise CLIError(f"{args.out}: {error.strerror or error}") from None
    axis = args.x or default_axis(args.run_dirs)
    axis = "per epoch" if axis == "epoch" else f"by {axis}"
    progress.log(f"wrote {args.out}: loss and perplexity {axis} of "
                 f"{len(args.run_dirs)} run{'s' if len(args.run_dirs) > 1 else ''}")
    return 0
