#!/usr/bin/env bash
# Builds the server and runs it in the current directory on its defaults
# (SQLite file ./orbisca.db, listening on :3456).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"
"$root/scripts/build.sh" "$root/build/release" Release -DORBISCA_TESTS=OFF
exec "$root/build/release/orbisca"
