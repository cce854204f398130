"""Workload G: the desktop program's start to its window and its memory when idle (the measuring itself is in desktop.py)."""

from __future__ import annotations

import os

import desktop
from harness import BenchError, log


class DesktopWorkloads:
    def workload_g(self) -> None:
        """Start to mapped window, signed out, in rounds; then the memory of the program idle
        in the tray (signed in, window hidden) after a minute. Nothing to compare it with, so
        it is reported, not bounded."""
        program = os.path.abspath(self.args.desktop_bin)
        log("G: desktop program, start to window")
        for r in range(self.warmup + self.runs):
            home = self.fresh_home(f"g-{r}")
            try:
                seconds = desktop.start_to_window(program, self.env_for(home),
                                                  os.path.join(self.work, "desktop.log"))
            except RuntimeError as err:
                raise BenchError(f"G: {err}\n{self.tail(os.path.join(self.work, 'desktop.log'))}")
            if r >= self.warmup:
                self.record("G", "start_to_window", seconds["mapped"])
                self.record("G", "start_to_page", seconds["drawn"])
            log(f"  round {r}: window {seconds['mapped']:.3f} s, page {seconds['drawn']:.3f} s"
                + (" (warm-up)" if r < self.warmup else ""))

        idle_seconds = 5 if self.quick else 60
        log(f"G: desktop program idle in the tray for {idle_seconds} s")
        _, email, _ = self.new_account()
        home = self.fresh_home("g-idle")
        folder = os.path.join(home, "Orbitfolio")
        self.login(home, email, folder)
        try:
            self.facts["g_idle"] = desktop.idle_memory(program, self.env_for(home),
                                                       os.path.join(self.work, "desktop.log"), idle_seconds,
                                                       5 if self.quick else 70)
        except RuntimeError as err:
            raise BenchError(f"G: {err}\n{self.tail(os.path.join(self.work, 'desktop.log'))}")
