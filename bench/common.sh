# What the benchmark scripts share, sourced by each: the order of a repetition's commands and
# the medians, ratios and units of their tables. `samples` names the file of timed runs, a line
# a run: the key, then its figures ("FAIL" in place of the first for a run that failed).

# Registers the build's module in a registry of the benchmark's own, never the user's, which
# the programs find through TAVRIMO_REGISTRY; an earlier build's (`previous`, when set) in one
# of its own, which its command lines name. Both go under `results`.
register_modules() {
  export TAVRIMO_REGISTRY=$results/registry.json
  "$build/host/regsvr/tavrimo-regsvr" "$build/source/Transform.ax" >/dev/null ||
    die "registering $build/source/Transform.ax failed"
  if [[ -n $previous ]]; then
    TAVRIMO_REGISTRY=$results/registry-previous.json \
      "$previous/host/regsvr/tavrimo-regsvr" "$previous/source/Transform.ax" >/dev/null ||
      die "registering $previous/source/Transform.ax failed"
  fi
}

# Reverses the array `lines` in place: every other repetition runs its commands the other way
# round, so that a slow spell of the machine falls on every program alike.
reverse_lines() {
  local reversed=() i
  for ((i = ${#lines[@]} - 1; i >= 0; i--)); do reversed+=("${lines[i]}"); done
  lines=("${reversed[@]}")
}

# Runs a command under /usr/bin/time and appends "KEY SECONDS CPU_SECONDS PEAK_KIB" to
# `samples` ("KEY FAIL" when it fails, with what it said on the way); `work` is a scratch folder.
run_timed() { # key, command
  local key=$1 cmd=$2
  local start end rc=0
  start=$EPOCHREALTIME
  /usr/bin/time -v -o "$work/time" $cmd >/dev/null 2>"$work/stderr" || rc=$?
  end=$EPOCHREALTIME
  if ((rc != 0)); then
    echo "${0##*/}: '$cmd' failed ($rc): $(head -c 300 "$work/stderr")" >&2
    echo "$key FAIL" >>"$samples"
    return
  fi
  awk -v key="$key" -v start="$start" -v end="$end" '
    /User time \(seconds\)/ { user = $NF }
    /System time \(seconds\)/ { sys = $NF }
    /Maximum resident set size/ { rss = $NF }
    END { printf "%s %.4f %.2f %d\n", key, end - start, user + sys, rss }' "$work/time" >>"$samples"
}

# key field -> the median of that field over the key's runs ("" when one failed or none ran)
median() {
  awk -v key="$1" -v f="$2" '$1 == key { if ($2 == "FAIL") bad = 1; else v[n++] = $f }
    END { if (bad || n == 0) exit
          for (i = 0; i < n; i++) for (j = i + 1; j < n; j++) if (v[j] < v[i]) { t = v[i]; v[i] = v[j]; v[j] = t }
          printf "%s", (n % 2) ? v[int(n / 2)] : (v[n / 2 - 1] + v[n / 2]) / 2 }' "$samples"
}
ratio() { [[ -n $1 && -n $2 ]] && awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else printf "-" }' || printf -- "-"; }
secs() { [[ -n $1 ]] && printf '%.3f' "$1" || printf 'FAIL'; }
mib() { [[ -n $1 ]] && awk -v k="$1" 'BEGIN { printf "%.1f", k / 1024 }' || printf -- "-"; }

# What a table says of the machine and the peer: "N CPUs (model)", and ffmpeg's version.
machine() { echo "$(nproc --all) CPUs ($(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -1))"; }
ffmpeg_version() { ffmpeg -hide_banner -version | sed -n '1s/^ffmpeg version \([^ ]*\).*/\1/p'; }

# Appends columns to a table's header line `head` and to its rule `rule`.
columns() {
  local column
  for column; do
    head+=" $column |"
    rule+="---|"
  done
}

# Checks the counts of cores (`core_counts`) against the machine, and makes `first_cpu`, when
# not given, the first of the last CPUs that the largest count needs; sets `cpus` and `most`
# (the largest count).
choose_cores() {
  local n
  most=0
  for n in $core_counts; do [[ $n =~ ^[1-9][0-9]*$ ]] || die "-n needs positive numbers"; done
  cpus=$(nproc --all)
  for n in $core_counts; do ((n > most)) && most=$n; done
  [[ -n $first_cpu ]] || first_cpu=$((cpus > most ? cpus - most : 0))
  [[ $first_cpu =~ ^[0-9]+$ ]] || die "-c needs a CPU number"
  for n in $core_counts; do
    ((first_cpu + n <= cpus)) || die "$n cores from CPU $first_cpu: the machine has $cpus"
  done
}
