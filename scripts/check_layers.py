#!/usr/bin/env python3
"""Checks the includes under src/ against the layers: a file includes only its
own layer and the layers below it, and no chain of includes comes back to where
it started, a header and its source counting as one unit. Prints each breach;
exits 1 when there is one."""
import pathlib
import re
import sys

# Each layer and the layers it may include, lowest first; the same order as
# the libraries' links in src/*/CMakeLists.txt.
BELOW = {
    "base": set(),
    "redact": {"base"},
    "config": {"base"},
    "http": {"base"},
    "server": {"http", "base"},
    "client": {"http", "base"},
    "ops": {"redact", "config", "base"},
    "secrets": {"ops", "client", "http", "redact", "config", "base"},
    "token": {"ops", "client", "http", "redact", "config", "base"},
    "relay": {"token", "ops", "server", "client", "http", "redact", "config", "base"},
    "startup": {"relay", "token", "secrets", "ops", "server", "client", "http", "redact",
                "config", "base"},
}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def main() -> int:
    src = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else "src")
    graph: dict[str, list[str]] = {}
    breaches = []
    for path in sorted(src.rglob("*.[ch]pp")):
        name = path.relative_to(src).as_posix()
        layer = name.split("/")[0]
        if layer not in BELOW:
            breaches.append(f"{name}: folder {layer}/ is in no layer")
            continue
        unit = name.rsplit(".", 1)[0]
        graph.setdefault(unit, [])
        for included in INCLUDE.findall(path.read_text()):
            target = included.split("/")[0]
            if not (src / included).exists():
                continue
            if included.rsplit(".", 1)[0] != unit:
                graph[unit].append(included.rsplit(".", 1)[0])
            if target != layer and target not in BELOW[layer]:
                breaches.append(f"{name}: includes {included}, a layer not below {layer}/")
    # Include circles, by depth-first search over the files.
    state: dict[str, int] = {}
    trail: list[str] = []

    def visit(node: str) -> None:
        state[node] = 1
        trail.append(node)
        for nxt in graph.get(node, []):
            if state.get(nxt) == 1:
                circle = trail[trail.index(nxt):] + [nxt]
                breaches.append("include circle: " + " -> ".join(circle))
            elif nxt not in state:
                visit(nxt)
        trail.pop()
        state[node] = 2

    for node in graph:
        if node not in state:
            visit(node)
    for b in breaches:
        print(b)
    return 1 if breaches else 0


if __name__ == "__main__":
    sys.exit(main())
