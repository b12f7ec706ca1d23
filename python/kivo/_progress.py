"""The display behind ``progress=True`` of ``Kivo.add``, ``upsert`` and ``build``:
a bar redrawn in place when sys.stderr is a terminal, otherwise a line every few
seconds (and one at the end), so that logs of long jobs show how far they are."""

from __future__ import annotations

import sys
import time


class Reporter:
    """A progress callback ``(done, total)`` that writes to sys.stderr."""

    BAR_EVERY = 0.1  # seconds between redraws of the bar
    LINE_EVERY = 10.0  # seconds between lines when sys.stderr is not a terminal
    WIDTH = 30

    def __init__(self, label: str) -> None:
        self.label = label
        self.start = time.monotonic()
        self.last: float | None = None
        self.finished = False

    def __call__(self, done: int, total: int) -> None:
        stream = sys.stderr
        if stream is None or self.finished:
            return
        try:
            tty = stream.isatty()
        except (AttributeError, ValueError):
            tty = False
        now = time.monotonic()
        end = done >= total
        every = self.BAR_EVERY if tty else self.LINE_EVERY
        if not end and self.last is not None and now - self.last < every:
            return
        self.last = now
        elapsed = now - self.start
        share = done / total if total else 1.0
        rate = f", {done / elapsed:,.0f}/s" if elapsed > 0 and done else ""
        if tty:
            filled = int(self.WIDTH * share)
            bar = "#" * filled + "-" * (self.WIDTH - filled)
            text = f"\r{self.label} [{bar}] {done:,}/{total:,} {share:6.1%} {elapsed:.1f}s{rate}"
            stream.write(text + ("\n" if end else ""))
        else:
            stream.write(f"{self.label}: {done:,}/{total:,} ({share:.0%}) after {elapsed:.1f}s{rate}\n")
        stream.flush()
        self.finished = end
