#!/usr/bin/env bash
# The FAT32 scan beside fls -r -p: see fat_vs_fls.sh.
# usage: fat32_vs_fls.sh PATH/TO/BUILD-FOLDER [RUNS]
exec bash "$(dirname "${BASH_SOURCE[0]}")/fat_vs_fls.sh" 32 "$@"
