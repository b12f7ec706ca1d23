"""The README's tour runs as printed, and its performance tables match bench/results."""
import re
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]


def section(title):
    text = (ROOT / "README.md").read_text()
    start = text.index(f"\n## {title}\n")
    end = text.find("\n## ", start + 1)
    return text[start : end if end > 0 else len(text)]


def test_tour_runs_as_printed(tmp_path, monkeypatch):
    pytest.importorskip("numpy")
    code = re.search(r"```python\n(.*?)```", section("A short tour"), re.S).group(1)
    monkeypatch.chdir(tmp_path)
    names = {}
    exec(compile(code, "README.md (A short tour)", "exec"), names)
    # What the comments beside the lines promise.
    assert {h["id"] for h in names["hits"]} == {3, 42}
    assert names["ids"].shape == (8, 10) and names["scores"].dtype.name == "float32"
    assert names["removed"] == 2
    assert 0.98 < names["cosine"] <= 1.0
    index = names["index"]
    assert len(index) == 1998 and (tmp_path / "docs.kivo").is_file()
    assert index.search(names["vectors"][7], 1)[0]["id"] == 42  # id 42 holds vector 7 now


def test_performance_tables_match_results():
    run = subprocess.run(
        [sys.executable, str(ROOT / "bench" / "readme_tables.py"), "--check"], capture_output=True, text=True
    )
    assert run.returncode == 0, run.stdout + run.stderr
