#!/usr/bin/env python3
"""Fails when a file under src/ includes a layer above its own, or when the
Python package breaks its import rules.

The layers, bottom up: the error type and the vocabulary (files directly in
src/core), simd, quantize, io, search, engine, and the extension module
(src/python). A file may include its own layer and the layers below it.
Further rules:
- the module includes no core header but engine/engine.h, error.h and
  interrupt.h (the types the engine's interface takes);
- a kernel translation unit (simd/<isa>_<family>.cpp: avx2, avx512*, neon*,
  sve*) and every header it includes reach no system header but its
  instruction set's intrinsics header (<immintrin.h> or <arm_neon.h>/<arm_sve.h>),
  <cstdint> and <cstddef>, so that no standard-library code is compiled with
  wider instructions;
- no other file includes an x86 or ARM intrinsics header, and a kernel file
  only its own architecture's, so that everything else builds on any processor;
- no file of the core (src/core) includes a Python or NumPy header
  (<Python.h>, <numpy/...>, in either include form): the core knows no
  interpreter.
The package (python/kivo) is checked too:
- `import kivo` (python/kivo/__init__.py and what it imports when it runs)
  loads none of the companions (kivo.gpu, kivo.distributed, kivo.collection,
  kivo.langchain, kivo.llama_index): they are imported only on demand;
- no module of the package imports Ray's private modules (ray._private,
  ray._raylet, any ray._*) or reaches them as attributes of `ray`.

Usage: check_layers.py [repository root]   (default: this script's parent's parent)
"""
import ast
import re
import sys
from pathlib import Path

CORE_LAYERS = ["", "simd", "quantize", "io", "search", "engine"]  # "" = files directly in src/core
MODULE_RANK = len(CORE_LAYERS)
MODULE_MAY_INCLUDE = {"engine/engine.h", "error.h", "interrupt.h"}
KERNEL_SYSTEM_HEADERS = {"cstdint", "cstddef"}
# Kernel files and headers by architecture: simd/<isa>_<...>, with the
# intrinsics headers that architecture's files may include.
KERNEL_ISAS = {"x86": r"avx2|avx512[a-z0-9]*", "arm": r"neon[a-z0-9]*|sve[a-z0-9]*"}
KERNEL_INTRINSICS = {"x86": {"immintrin.h"}, "arm": {"arm_neon.h", "arm_sve.h"}}
KERNEL_FILE = re.compile(r"^simd/(" + "|".join(KERNEL_ISAS.values()) + r")_[^/]*\.cpp$")
X86_INTRINSICS = re.compile(r"^[a-z0-9]*intrin\.h$")
ARM_INTRINSICS = re.compile(r"^arm_[a-z0-9]+\.h$")


def kernel_arch(rel):
    """'x86' or 'arm' for a kernel file or header (path relative to src/core), else None."""
    for arch, isas in KERNEL_ISAS.items():
        if re.match(r"^simd/(" + isas + r")_[^/]*\.(cpp|h)$", rel):
            return arch
    return None


def intrinsics_arch(header):
    """'x86' or 'arm' for an instruction-set intrinsics header, else None."""
    if X86_INTRINSICS.match(header):
        return "x86"
    if ARM_INTRINSICS.match(header):
        return "arm"
    return None
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]')
PYTHON_HEADERS = {"Python.h", "structmember.h", "frameobject.h", "pyconfig.h"}
COMPANIONS = ["kivo.gpu", "kivo.distributed", "kivo.collection", "kivo.langchain", "kivo.llama_index"]


def includes(path):
    """(kind, name, line number) of every #include line; kind is '<' or '"'."""
    found = []
    for number, line in enumerate(path.read_text(encoding="utf-8", errors="replace").splitlines(), 1):
        match = INCLUDE.match(line)
        if match:
            found.append((match.group(1), match.group(2), number))
    return found


def main(root):
    core = root / "src" / "core"
    module = root / "src" / "python"
    problems = []

    def layer_of(path):
        """(rank, name) of a source file, or None outside the layered tree."""
        if module in path.parents:
            return MODULE_RANK, "module"
        rel = path.relative_to(core)
        folder = rel.parts[0] if len(rel.parts) > 1 else ""
        if folder not in CORE_LAYERS:
            problems.append(f"{path.relative_to(root)}: folder '{folder}' has no layer; add it to CORE_LAYERS")
            return None
        return CORE_LAYERS.index(folder), folder or "error/vocabulary"

    def resolve(source, name):
        """The file a quoted include names: beside the source, then under src/core."""
        for base in (source.parent, module if module in source.parents else None, core):
            if base is not None and (base / name).is_file():
                return (base / name).resolve()
        return None

    sources = sorted(p for d in (core, module) for p in d.rglob("*") if p.suffix in (".h", ".cpp"))
    for source in sources:
        layer = layer_of(source)
        if layer is None:
            continue
        rank, name = layer
        for kind, included, line in includes(source):
            if kind != '"':
                continue
            target = resolve(source, included)
            where = f"{source.relative_to(root)}:{line}"
            if target is None:
                problems.append(f'{where}: "{included}" not found')
                continue
            target_layer = layer_of(target)
            if target_layer is None:
                continue
            if target_layer[0] > rank:
                problems.append(f'{where}: {name} includes "{included}" of the higher layer {target_layer[1]}')
            if rank == MODULE_RANK and core in target.parents and included not in MODULE_MAY_INCLUDE:
                problems.append(f'{where}: the module includes "{included}"; it reaches the core only through '
                                + ", ".join(sorted(MODULE_MAY_INCLUDE)))

    # Intrinsics headers: only in their own architecture's kernel files.
    for source in sources:
        rel = source.relative_to(core).as_posix() if core in source.parents else None
        own = kernel_arch(rel) if rel is not None else None
        for kind, included, line in includes(source):
            arch = intrinsics_arch(included) if kind == "<" else None
            if arch is not None and arch != own:
                problems.append(f"{source.relative_to(root)}:{line}: <{included}> is an {arch} intrinsics header; "
                                f"only the {arch} kernel files (simd/<isa>_*) include it")

    # Kernel translation units: the whole closure of their quoted includes.
    for source in sources:
        if core not in source.parents or not KERNEL_FILE.match(source.relative_to(core).as_posix()):
            continue
        allowed = KERNEL_SYSTEM_HEADERS | KERNEL_INTRINSICS[kernel_arch(source.relative_to(core).as_posix())]
        seen, stack = set(), [source]
        while stack:
            current = stack.pop()
            if current in seen:
                continue
            seen.add(current)
            for kind, included, line in includes(current):
                if kind == "<" and included not in allowed:
                    problems.append(f"{current.relative_to(root)}:{line}: <{included}> reaches the kernel "
                                    f"{source.relative_to(root)}; kernels include only "
                                    + ", ".join(f"<{h}>" for h in sorted(allowed)))
                elif kind == '"':
                    target = resolve(current, included)
                    if target is not None:
                        stack.append(target)

    problems += interpreter_headers_in_core(root, core, sources)
    package = root / "python" / "kivo"
    if package.is_dir():
        problems += package_import_problems(root, package)

    for problem in problems:
        print(problem, file=sys.stderr)
    if problems:
        print(f"include layers: {len(problems)} problem(s)", file=sys.stderr)
        return 1
    print(f"include layers: {len(sources)} files, no include reaches a higher layer; package imports follow their rules")
    return 0


def interpreter_headers_in_core(root, core, sources):
    """Python or NumPy headers included anywhere in the core, either form."""
    problems = []
    for source in sources:
        if core not in source.parents:
            continue
        for kind, included, line in includes(source):
            if included in PYTHON_HEADERS or included.startswith("numpy/"):
                shown = f"<{included}>" if kind == "<" else f'"{included}"'
                problems.append(f"{source.relative_to(root)}:{line}: the core includes {shown}; only the "
                                "module (src/python) may use the Python and NumPy headers")
    return problems


def module_imports(tree, module, is_package, at_import_only):
    """(imported module name, line) of every import in a parsed module; with
    `at_import_only`, only those that run when the module is imported (not
    inside functions). Relative imports are resolved against `module`."""
    found = []

    def absolute(level, name):
        if level == 0:
            return name
        parts = module.split(".") if is_package else module.split(".")[:-1]
        base = parts[: len(parts) - (level - 1)]
        return ".".join(base + ([name] if name else []))

    def visit(node):
        for child in ast.iter_child_nodes(node):
            if at_import_only and isinstance(child, (ast.FunctionDef, ast.AsyncFunctionDef, ast.Lambda)):
                continue
            if isinstance(child, ast.Import):
                found.extend((alias.name, child.lineno) for alias in child.names)
            elif isinstance(child, ast.ImportFrom):
                base = absolute(child.level, child.module or "")
                found.append((base, child.lineno))
                # `from package import name` may import the submodule `name`.
                found.extend((f"{base}.{alias.name}", child.lineno) for alias in child.names if alias.name != "*")
            visit(child)

    visit(tree)
    return found


def package_import_problems(root, package):
    problems = []
    files = sorted(package.rglob("*.py"))

    def name_of(path):
        rel = path.relative_to(package.parent).with_suffix("")
        parts = list(rel.parts)
        return ".".join(parts[:-1] if parts[-1] == "__init__" else parts)

    modules = {name_of(path): path for path in files}
    trees = {}
    for name, path in modules.items():
        try:
            trees[name] = ast.parse(path.read_text(encoding="utf-8"), filename=str(path))
        except SyntaxError as e:
            problems.append(f"{path.relative_to(root)}:{e.lineno}: cannot be parsed: {e.msg}")

    def is_package(name):
        return modules[name].name == "__init__.py"

    # What `import kivo` runs: the package and, transitively, the package's
    # own modules it imports at import time (importing a.b runs a first).
    def loaded_with(name):
        parts = name.split(".")
        return [".".join(parts[:i]) for i in range(1, len(parts) + 1) if ".".join(parts[:i]) in modules]

    root_name = package.name
    if root_name in trees:
        reached, via = {root_name: None}, []
        queue = [root_name]
        while queue:
            current = queue.pop()
            for imported, line in module_imports(trees[current], current, is_package(current), True):
                for target in loaded_with(imported):
                    if target not in reached and target in trees:
                        reached[target] = (current, line)
                        queue.append(target)
        for companion in COMPANIONS:
            for name in sorted(reached):
                if name == companion or name.startswith(companion + "."):
                    chain, step = [], name
                    while reached[step] is not None:
                        parent, line = reached[step]
                        chain.append(f"{modules[parent].relative_to(root)}:{line}")
                        step = parent
                    problems.append(f"{chain[0]}: `import {root_name}` loads the companion {name} "
                                    f"(through {' <- '.join(chain)}); companions are imported only on demand")
                    break

    # Ray's private modules, imported anywhere or reached as attributes.
    for name, tree in trees.items():
        where = modules[name].relative_to(root)
        for imported, line in module_imports(tree, name, is_package(name), False):
            parts = imported.split(".")
            if parts[0] == "ray" and any(part.startswith("_") for part in parts[1:]):
                problems.append(f"{where}:{line}: imports Ray's private module {imported}; use Ray's public API")
        for node in ast.walk(tree):
            if (isinstance(node, ast.Attribute) and isinstance(node.value, ast.Name) and node.value.id == "ray"
                    and node.attr.startswith("_")):
                problems.append(f"{where}:{node.lineno}: uses Ray's private module ray.{node.attr}; "
                                "use Ray's public API")
    return problems


if __name__ == "__main__":
    sys.exit(main(Path(sys.argv[1]).resolve() if len(sys.argv) > 1 else Path(__file__).resolve().parent.parent))
