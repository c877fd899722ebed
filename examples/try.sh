#!/bin/sh
# The quick start's first command: installs what the machine lacks of what building and the
# sample run need (.ci/packages: build, sample), builds both programs, and runs them on copies of
# the sample and the sample tree (cmake --workflow --preset sample), leaving the repository as it
# is.
#
#   sh examples/try.sh
set -eu
cd "$(dirname "$0")/.."
sh .ci/install-packages build sample
cmake --workflow --preset sample
