# Shared by the benchmark scripts (sourced): medians and timing of one command.

# Median of the numbers on standard input, one per line.
median() { sort -n | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2}'; }

# Runs a command under /usr/bin/time; prints "wall cpu" in seconds (cpu = user + system of all its
# threads). On a shared machine the CPU time shows the work done when the wall time also shows
# waiting for a core. Needs $WORK (a scratch folder).
timed() {
  local t=$WORK/time.txt
  /usr/bin/time -f '%e %U %S' -o "$t" "$@"
  awk '{printf "%.3f %.3f\n", $1, $2 + $3}' "$t"
}

# The page cache warm with $IMG: every tool then reads the same cached bytes.
warm() { cat "$IMG" > /dev/null; cat "$IMG" > /dev/null; }

# `cat` of $IMG: the time it takes just to read the image.
time_cat() { timed sh -c 'cat "$1" > /dev/null' sh "$IMG"; }

# PhotoRec over $IMG with every file family, its files written below $WORK/photorec.
time_photorec() {
  rm -rf "$WORK/photorec"
  mkdir -p "$WORK/photorec"
  # photorec writes photorec.log into its working folder: keep it with the run's files.
  timed sh -c 'cd "$1" && photorec /log /d "$1/recup" /cmd "$2" partition_none,fileopt,everything,enable,search \
    > "$1/stdout.txt" 2>&1 < /dev/null || true' sh "$WORK/photorec" "$IMG"
}

# "LABEL 1.23x wall, 1.20x cpu (GOAL)": the ratios A / B of wall and CPU times; GOAL may be empty.
ratio() {
  local label=$1 a=$2 b=$3 a_cpu=$4 b_cpu=$5 goal=${6:-}
  printf '%s %.2fx wall, %.2fx cpu%s\n' "$label" "$(python3 -c "print($a / $b)")" \
    "$(python3 -c "print($a_cpu / $b_cpu)")" "${goal:+ ($goal)}"
}
