# Sourced by the benchmark scripts: the median of numbers on standard input, and a number
# field of relay-bench's --json lines.
median() { sort -g | awk '{v[NR]=$1} END {print (NR % 2) ? v[(NR+1)/2] : (v[NR/2] + v[NR/2+1]) / 2}'; }
field() { grep -o "\"$1\":[-0-9.e+]*" | cut -d: -f2; }
