#!/usr/bin/env bash
# Rebuilds demo.iso from the files in content/ with genisoimage (Debian
# package genisoimage): ISO 9660 with Joliet names, volume "ISOTREE_DEMO".
set -euo pipefail
cd "$(dirname "$0")"
genisoimage -quiet -J -V ISOTREE_DEMO -o demo.iso content
