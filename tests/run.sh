#!/bin/sh
# The quick start's second command: installs what the machine lacks of what building and the
# tests need (.ci/packages: build, sample, test), then builds and runs the whole test suite
# (cmake --workflow --preset test).
#
#   sh tests/run.sh
set -eu
cd "$(dirname "$0")/.."
sh .ci/install-packages build sample test
cmake --workflow --preset test
