#!/usr/bin/env bash
# fetch.sh <dir> [--omit=dev]: installs the viewer's npm packages, exactly as pinned by
# package-lock.json, into <dir>/node_modules. The build calls it; node_modules never
# lives in the source tree. Install scripts of dependencies are not run: the viewer
# needs none, and one of them only reports usage.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
dest=$1
shift
mkdir -p "$dest"
cp "$here/package.json" "$here/package-lock.json" "$dest/"
cd "$dest"
npm ci --ignore-scripts --no-audit --no-fund --loglevel=error "$@"
