#!/usr/bin/env bash
# Installs the prebuilt CPU build of llama.cpp that the npm package
# @node-llama-cpp/linux-x64 ships (plus node-llama-cpp, whose bindings drive
# it) outside the repository, for bench_engine's side-by-side figures.
# Usage: benchmarks/engine/install-llamacpp.sh [folder]   (default ~/.cache/vexlo-bench/llamacpp)
set -euo pipefail
dest="${1:-${XDG_CACHE_HOME:-$HOME/.cache}/vexlo-bench/llamacpp}"
mkdir -p "$dest"
cd "$dest"
[ -f package.json ] || echo '{"name":"vexlo-llamacpp-bench","private":true,"type":"module"}' > package.json
npm install --no-audit --no-fund --ignore-scripts @node-llama-cpp/linux-x64@3.22.3 node-llama-cpp@3.22.3 >/dev/null
echo "$dest"
