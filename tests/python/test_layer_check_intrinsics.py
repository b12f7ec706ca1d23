"""scripts/check_layers.py on small fixture trees: where instruction-set intrinsics headers may appear."""
import subprocess
import sys
from pathlib import Path

import pytest

SCRIPT = Path(__file__).resolve().parents[2] / "scripts" / "check_layers.py"


def run_check(tmp_path, files):
    for rel, text in files.items():
        path = tmp_path / "src" / rel
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)
    (tmp_path / "src" / "python").mkdir(parents=True, exist_ok=True)
    return subprocess.run([sys.executable, str(SCRIPT), str(tmp_path)], capture_output=True, text=True)


@pytest.mark.parametrize(
    "rel, header, accepted",
    [
        ("core/simd/avx2_score.cpp", "immintrin.h", True),
        ("core/simd/avx512vnni_prune.cpp", "immintrin.h", True),
        ("core/simd/avx2_lanes.h", "immintrin.h", True),
        ("core/simd/neon_score.cpp", "arm_neon.h", True),
        ("core/simd/neondot_prune.cpp", "arm_neon.h", True),
        ("core/simd/neon_lanes.h", "arm_neon.h", True),
        # outside the kernel files
        ("core/quantize/scalar.cpp", "emmintrin.h", False),
        ("core/simd/dispatch.cpp", "immintrin.h", False),
        ("core/simd/kernel_common.h", "xmmintrin.h", False),
        ("core/simd/score_portable.cpp", "arm_neon.h", False),
        ("core/engine/engine.cpp", "arm_neon.h", False),
        ("python/module.cpp", "immintrin.h", False),
        # the other architecture's kernel files
        ("core/simd/neon_score.cpp", "immintrin.h", False),
        ("core/simd/avx2_score.cpp", "arm_neon.h", False),
    ],
)
def test_intrinsics_headers_only_in_their_kernel_files(tmp_path, rel, header, accepted):
    result = run_check(tmp_path, {rel: f"#include <{header}>\n#include <cstdint>\n"})
    assert (result.returncode == 0) == accepted, result.stderr
    if not accepted:
        assert f"<{header}>" in result.stderr and "intrinsics header" in result.stderr


def test_kernel_closure_allows_only_its_own_intrinsics(tmp_path):
    # A header shared by a NEON kernel may not pull in the standard library.
    result = run_check(tmp_path, {
        "core/simd/neon_score.cpp": '#include <arm_neon.h>\n#include "simd/neon_lanes.h"\n',
        "core/simd/neon_lanes.h": "#include <arm_neon.h>\n#include <vector>\n",
    })
    assert result.returncode == 1
    assert "<vector> reaches the kernel src/core/simd/neon_score.cpp" in result.stderr
