#!/usr/bin/env bash
# The web front end's production build size and first render time against a bare React page.
set -euo pipefail
cd "$(dirname "$0")/../dashboard/web"
exec node bench/web_bench.mjs
