"""The loss plot of a training run is redrawn at a limited rate: a clock and the drawing
are replaced, so no test waits or measures."""

import pytest

from zazeduru import plot


class Clock:
    def __init__(self):
        self.now = 100.0

    def __call__(self):
        return self.now


@pytest.fixture
def drawn(monkeypatch):
    calls = []
    monkeypatch.setattr(plot, "update_run_plot", lambda run_dir, progress=None: calls.append(run_dir))
    return calls


# (seconds between epochs, seconds one drawing takes, epochs, drawings expected while
# training, drawings after finish())
CASES = [
    (0.01, 0.0, 900, 1, 2),      # 9 s of short epochs: one redraw after the first 5 s
    (10.0, 0.0, 3, 3, 3),        # slow epochs: each is drawn, nothing is left for the end
    (1.0, 1.0, 100, 5, 6),       # a drawing of 1 s waits 20 s: at 5, 26, 47, 68 and 89 s
    (0.1, 0.0, 10, 0, 1),        # a run shorter than the interval is drawn once, at the end
]


@pytest.mark.parametrize("between,cost,epochs,during,total", CASES)
def test_redraws_are_rate_limited(drawn, between, cost, epochs, during, total):
    clock = Clock()
    original = plot.update_run_plot

    def draw(run_dir, progress=None):
        original(run_dir, progress)
        clock.now += cost
    plot.update_run_plot = draw
    try:
        figure = plot.RunPlot("run", clock=clock)
        for _ in range(epochs):
            clock.now += between
            figure.changed()
        assert len(drawn) == during
        figure.finish()
        assert len(drawn) == total
        figure.finish()  # nothing new: no redraw
        assert len(drawn) == total
    finally:
        plot.update_run_plot = original
