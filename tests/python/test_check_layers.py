"""scripts/check_layers.py: each rule break in a small fixture tree is named, a clean
tree and the repository itself pass."""
import pathlib
import subprocess
import sys
import textwrap

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
SCRIPT = ROOT / "scripts" / "check_layers.py"

# A tree that follows every rule: core layers, the module reaching the engine,
# a package whose __init__ imports only the extension and a plain helper.
CLEAN = {
    "src/core/error.h": "#pragma once\n#include <cstdint>\n",
    "src/core/engine/engine.h": '#pragma once\n#include "error.h"\n#include <vector>\n',
    "src/python/module.cpp": '#include <Python.h>\n#include <numpy/arrayobject.h>\n#include "engine/engine.h"\n',
    "python/kivo/__init__.py": "from kivo import _kivo\nfrom kivo._kivo import Kivo\nfrom . import util\n",
    "python/kivo/util.py": "import os\n\ndef lazy():\n    from kivo import gpu\n    return gpu\n",
    "python/kivo/gpu.py": "import numpy\n",
    "python/kivo/distributed/__init__.py": "from .sharded import ShardedKivo\n",
    "python/kivo/distributed/sharded.py": "import ray\nfrom ray.util.placement_group import placement_group\n",
}

# (name, files changed or added, texts the report must hold)
BREAKS = [
    ("Python.h in the core", {"src/core/engine/engine.h": '#pragma once\n#include <Python.h>\n'},
     ["src/core/engine/engine.h:2: the core includes <Python.h>"]),
    ("NumPy header in the core", {"src/core/error.h": '#pragma once\n#include "numpy/ndarrayobject.h"\n'},
     ['src/core/error.h:2: the core includes "numpy/ndarrayobject.h"']),
    ("__init__ imports a companion", {"python/kivo/__init__.py": "from kivo._kivo import Kivo\nimport kivo.gpu\n"},
     ["python/kivo/__init__.py:2: `import kivo` loads the companion kivo.gpu"]),
    ("a companion reached through a helper", {"python/kivo/util.py": "from .distributed import ShardedKivo\n"},
     ["`import kivo` loads the companion kivo.distributed (through python/kivo/util.py:1 <- "
      "python/kivo/__init__.py:3)"]),
    ("a future companion", {"python/kivo/util.py": "from . import langchain\n", "python/kivo/langchain.py": ""},
     ["`import kivo` loads the companion kivo.langchain"]),
    ("ray._private imported in a function", {"python/kivo/distributed/sharded.py": textwrap.dedent("""\
        import ray

        def state(actor):
            from ray._private import state
            return state
        """)}, ["python/kivo/distributed/sharded.py:4: imports Ray's private module ray._private"]),
    ("a private module from ray", {"python/kivo/distributed/sharded.py": "from ray import _raylet\n"},
     ["python/kivo/distributed/sharded.py:1: imports Ray's private module ray._raylet"]),
    ("ray._private as an attribute", {"python/kivo/distributed/sharded.py": "import ray\nW = ray._private.worker\n"},
     ["python/kivo/distributed/sharded.py:2: uses Ray's private module ray._private"]),
]


def run(root):
    return subprocess.run([sys.executable, str(SCRIPT), str(root)], capture_output=True, text=True, timeout=120)


def make_tree(base, files):
    for name, text in files.items():
        path = base / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)
    return base


def test_a_clean_tree_and_the_repository_pass(tmp_path):
    clean = run(make_tree(tmp_path, CLEAN))
    assert clean.returncode == 0, clean.stderr
    real = run(ROOT)
    assert real.returncode == 0, real.stderr


@pytest.mark.parametrize("files, expected", [b[1:] for b in BREAKS], ids=[b[0] for b in BREAKS])
def test_each_break_is_named(tmp_path, files, expected):
    result = run(make_tree(tmp_path, {**CLEAN, **files}))
    assert result.returncode == 1
    for text in expected:
        assert text in result.stderr, result.stderr
