#!/usr/bin/env python3
"""Writes the README's performance tables from the peer comparisons kept in bench/results/.

Every run of `bench/compare.py` leaves `run.json` (date, commit, machine, load, arguments)
and one JSON file per configuration under `bench/results/<run>/raw/<dataset>/`. For each
index type this script takes the newest run that measured Kivo's index of that type on
the real embeddings and prints one table of every configuration of that family in that
run, so the README shows what the newest run measured and nothing else.

    python3 bench/readme_tables.py            # rewrite the README between its markers
    python3 bench/readme_tables.py --check    # exit 1 when the README differs
"""
import argparse
import json
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
RESULTS = ROOT / "bench" / "results"
README = ROOT / "README.md"
BEGIN = "<!-- performance tables: written by bench/readme_tables.py from bench/results; do not edit -->"
END = "<!-- end of performance tables -->"
DATASET = "real"
TARGETS = (0.90, 0.95)

# (title, family of compare.py's configurations, the Kivo configuration that marks a run)
INDEX_TYPES = (
    ("Brute force", "bf", "kivo-bf-4bit"),
    ("IVF-Flat", "ivf", "kivo-ivf-4bit"),
    ("HNSW", "graph", "kivo-hnsw-4bit"),
)

# compare.py's arguments with their defaults, to print a run's command with only what it changed.
DEFAULTS = {
    "quick": False, "real_n": 30000, "real_nq": 1000, "syn_n": 1_000_000, "syn_nq": 1000,
    "syn_timed": 200, "datasets": "real,synthetic", "synthetic_graph": False, "only": "",
    "resume": False, "report_only": False, "embed_threads": 2, "seed": 7, "timeout": 1800,
    "out": "", "reps": 3,
}


def load_runs(results):
    """Every compare.py run under `results`: (run.json, {config name: result}) newest first."""
    runs = []
    for run_file in results.glob("**/raw/run.json"):
        run = json.loads(run_file.read_text())
        configs = {}
        for path in sorted((run_file.parent / DATASET).glob("*.json")):
            result = json.loads(path.read_text())
            configs[result["config"]["name"]] = result
        if configs:
            run["_dir"] = run_file.parent.parent.relative_to(results.parent.parent).as_posix()
            runs.append((run, configs))
    runs.sort(key=lambda item: item[0]["started"], reverse=True)
    return runs


def command(args):
    parts = ["python3 bench/compare.py"]
    for key, default in DEFAULTS.items():
        value = args.get(key, default)
        if value == default:
            continue
        flag = "--" + key.replace("_", "-")
        if isinstance(value, bool):
            parts.append(flag)
        else:
            text = str(value)
            parts.append(f"{flag} '{text}'" if any(c in text for c in "|^$()*") else f"{flag} {text}")
    return " ".join(parts)


def machine(run):
    m = run["machine"]
    return f"{m['cpu_model']} {m['cpu_family_model']} ({m['simd']}), {m['cores']} cores"


def fastest_at(points, target):
    """The highest CPU-time rate among the points reaching `target` recall, with its recall."""
    reaching = [p for p in points if p["recall10"] >= target]
    if not reaching:
        return None
    best = max(reaching, key=lambda p: p["qps_cpu"])
    return best["qps_cpu"], best["recall10"]


def table(title, family, run, configs):
    rows = [c for c in configs.values() if c["config"]["family"] == family]
    rows.sort(key=lambda c: (c["config"]["lib"] != "kivo", c["config"]["name"]))
    n = rows[0]["build"]["n"]
    load = f"{run['loadavg_start'][0]:.1f} to {run.get('loadavg_end', run['loadavg_start'])[0]:.1f}"
    lines = [
        f"**{title}** ({run['started'][:16].replace('T', ' ')} UTC, commit {run['commit']}, "
        f"{machine(run)}, load {load}; `{command(run['args'])}`; "
        f"[report]({run['_dir']}/REPORT.md)):",
        "",
        "| configuration | best recall@10 | " + " | ".join(f"queries/s at {t:.2f}" for t in TARGETS)
        + " | build s | bytes/vector (file / resident) |",
        "|---|---|" + "---|" * len(TARGETS) + "---|---|",
    ]
    for c in rows:
        points = c["search"]["points"]
        best = max(p["recall10"] for p in points)
        cells = []
        for target in TARGETS:
            hit = fastest_at(points, target)
            cells.append("never" if hit is None else f"{hit[0]:,.0f} ({hit[1]:.3f})")
        file_b = c["build"]["file_bytes"] / n
        resident_b = c["search"]["loaded_rss_growth"] / n
        lines.append(
            f"| {c['config']['label']} | {best:.3f} | " + " | ".join(cells)
            + f" | {c['build']['build_cpu_s']:.1f} | {file_b:,.0f} / {resident_b:,.0f} |"
        )
    return lines


def render(results=RESULTS):
    runs = load_runs(results)
    out = [BEGIN, ""]
    for title, family, marker in INDEX_TYPES:
        newest = next(((run, configs) for run, configs in runs if marker in configs), None)
        if newest is None:
            continue
        out += table(title, family, *newest) + [""]
    out.append(END)
    return "\n".join(out)


def replace_block(text, block):
    start, end = text.find(BEGIN), text.find(END)
    if start < 0 or end < start:
        raise SystemExit(f"README.md has no block between '{BEGIN}' and '{END}'")
    return text[:start] + block + text[end + len(END):]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--check", action="store_true", help="exit 1 when the README's tables are stale")
    args = parser.parse_args()
    text = README.read_text()
    updated = replace_block(text, render())
    if args.check:
        if updated != text:
            print("README.md's performance tables differ from bench/results; run python3 bench/readme_tables.py")
            return 1
        return 0
    README.write_text(updated)
    return 0


if __name__ == "__main__":
    sys.exit(main())
