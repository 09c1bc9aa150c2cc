#!/usr/bin/env bash
# shellcheck disable=SC2317 # stage functions are called through run_stage
# Checks the sources' form (clang-format, shellcheck, the layer order of
# tools/layer-check.sh, clang-tidy), then builds and tests everything: g++ (build/), clang
# with AddressSanitizer and UBSan (build-asan/), clang with ThreadSanitizer (build-tsan/),
# then every fuzz target for FUZZ_SECONDS seconds each (build-fuzz/). Every stage runs
# even when an earlier one failed; the exit status is non-zero if any stage failed.
#
#   ./test.sh           all stages
#   ./test.sh --quick   the format stage, then only the g++ build and its tests
#   ./test.sh --format  only the format stage
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
cd "$root"

quick=0
format_only=0
for arg in "$@"; do
  case $arg in
    --quick) quick=1 ;;
    --format) format_only=1 ;;
    -h | --help)
      sed -n '3,11s/^# \{0,1\}//p' "$0"
      exit 0
      ;;
    *)
      echo "unknown argument: $arg (try --help)" >&2
      exit 2
      ;;
  esac
done

jobs=$(nproc)
fuzz_seconds=${FUZZ_SECONDS:-60}

# shellcheck source=tools/packages.sh
source "$root/tools/packages.sh"
ensure_packages "${biller_packages[@]}"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:detect_stack_use_after_return=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}

summary=()
failed=0

# Runs one stage in a subshell with errexit on (a function called from an `if` would run
# with errexit off), and records how it ended.
run_stage() {
  local name=$1 t0=$SECONDS rc
  shift
  echo
  echo "=== stage $name"
  set +e
  (
    set -e
    "$@"
  )
  rc=$?
  set -e
  if ((rc == 0)); then
    summary+=("PASS  $name ($((SECONDS - t0)) s)")
  else
    summary+=("FAIL  $name (status $rc, $((SECONDS - t0)) s)")
    failed=1
  fi
}

configure() {
  local dir=$1 cc=$2 cxx=$3
  shift 3
  cmake -S "$root" -B "$root/$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" \
    -DCMAKE_COMPILE_WARNING_AS_ERROR=ON "$@"
}

run_ctest() {
  local dir=$1
  shift
  "$@" ctest --test-dir "$root/$dir" --output-on-failure --no-tests=error -j "$jobs"
}

# Some kernels randomise mmap addresses more widely than the sanitizer runtimes of clang 14
# expect ("unexpected memory mapping"); with ASLR off for the test processes they work.
# Prints the command prefix to use: nothing, or the setarch call.
sanitizer_prefix() {
  local kind=$1 tmp
  tmp=$(mktemp -d)
  cat >"$tmp/probe.cpp" <<'CPP'
#include <thread>
int main() {
  int *v = new int[2]();
  std::thread t([v] { v[1] = 1; });
  t.join();
  int r = v[1] - 1;
  delete[] v;
  return r;
}
CPP
  local flags=("-fsanitize=address,undefined")
  [[ $kind == thread ]] && flags=(-fsanitize=thread)
  if ! clang++ "${flags[@]}" -g "$tmp/probe.cpp" -o "$tmp/probe" 2>"$tmp/log"; then
    cat "$tmp/log" >&2
    rm -rf "$tmp"
    return 1
  fi
  local rc=0
  if "$tmp/probe" >"$tmp/log" 2>&1; then
    :
  elif setarch "$(uname -m)" -R "$tmp/probe" >/dev/null 2>&1; then
    echo "setarch $(uname -m) -R"
  else
    echo "the $kind sanitizer runtime does not work on this machine:" >&2
    cat "$tmp/log" >&2
    rc=1
  fi
  rm -rf "$tmp"
  return "$rc"
}

# Tracked shell scripts: *.sh (some are only sourced) and files with a shell's #! line.
shell_scripts() {
  local f
  git -C "$root" ls-files -- ':!fuzz/seeds' | while IFS= read -r f; do
    if [[ $f == *.sh ]] ||
      head -c 128 "$root/$f" | head -n 1 | grep -qE '^#!.*[/ ](ba|da)?sh( |$)'; then
      echo "$f"
    fi
  done
}

# The server's own sources, those of the folders of tools/layers.txt: clang-tidy reads their
# headers through HeaderFilterRegex in .clang-tidy; tests, tools, benchmarks and fuzz
# targets are not checked.
tidy_sources() {
  local specs=()
  mapfile -t specs < <(sed -nE 's|^([a-z].*)|\1/*.cpp|p' "$root/tools/layers.txt")
  git -C "$root" ls-files -- "${specs[@]}"
}

# Each check runs to its end, so one run shows every finding.
stage_format() {
  local bad=0 t0 sources=() scripts=() tidy=()
  mapfile -t sources < <(git -C "$root" ls-files -- '*.c' '*.cc' '*.cpp' '*.h' '*.hpp')
  mapfile -t scripts < <(shell_scripts)
  mapfile -t tidy < <(tidy_sources)
  if ((${#sources[@]} == 0 || ${#scripts[@]} == 0 || ${#tidy[@]} == 0)); then
    echo "no sources, scripts or server sources found: is $root a git checkout?" >&2
    return 1
  fi

  t0=$SECONDS
  if (cd "$root" && clang-format --dry-run -Werror "${sources[@]}"); then
    echo "clang-format: ${#sources[@]} files formatted ($((SECONDS - t0)) s)"
  else
    echo "clang-format: the files above differ from .clang-format (fix: clang-format -i FILE)"
    bad=1
  fi

  t0=$SECONDS
  if (cd "$root" && shellcheck -x "${scripts[@]}"); then
    echo "shellcheck: ${#scripts[@]} scripts clean ($((SECONDS - t0)) s)"
  else
    echo "shellcheck: findings above"
    bad=1
  fi

  if ! "$root/tools/layer-check.sh" "$root"; then
    bad=1
  fi

  # clang-tidy reads the g++ build's compile commands; configuring is what stage_gcc
  # does first anyway.
  t0=$SECONDS
  local out log=$root/build/clang-tidy.log
  if ! out=$(configure build gcc g++ 2>&1); then
    echo "$out"
    echo "clang-tidy: not run, configuring build/ failed"
    return 1
  fi
  if (cd "$root" && printf '%s\0' "${tidy[@]}" |
    xargs -0 -P "$jobs" -n 1 clang-tidy --quiet -p "$root/build" >"$log" 2>&1); then
    echo "clang-tidy: ${#tidy[@]} files clean ($((SECONDS - t0)) s)"
  else
    grep -vE '^[0-9]+ warnings? (and [0-9]+ errors? )?generated\.$' "$log"
    echo "clang-tidy: findings above (checks in .clang-tidy; output in $log)"
    bad=1
  fi
  return "$bad"
}

stage_gcc() {
  local lists=0
  configure build gcc g++
  cmake --build "$root/build" -j "$jobs"
  # A library that was installed by hand here fails now rather than on a fresh machine:
  # what run.sh builds from its lists alone, the rest from test.sh's.
  check_build_packages "$root/build" biller_server_packages biller zonesim loadgen || lists=1
  check_build_packages "$root/build" biller_packages || lists=1
  run_ctest build
  return "$lists"
}

stage_sanitizer() {
  local kind=$1 dir=$2 prefix
  prefix=$(sanitizer_prefix "$kind")
  [[ -n $prefix ]] && echo "running tests under: $prefix"
  configure "$dir" clang clang++ -DSANITIZE="$kind"
  cmake --build "$root/$dir" -j "$jobs"
  # shellcheck disable=SC2086 # the prefix is a word list or empty
  run_ctest "$dir" $prefix
}

fuzz_declared() {
  grep -qE '^biller_fuzz_target\(' "$root/fuzz/CMakeLists.txt"
}

run_one_fuzzer() {
  local exe=$1 prefix=$2 name seeds corpus art log
  name=$(basename "$exe")
  name=${name#fuzz_}
  seeds=$root/fuzz/seeds/$name
  corpus=$root/build-fuzz/corpus/$name
  art=$root/build-fuzz/artifacts/$name
  log=$root/build-fuzz/logs/$name.log
  if [[ ! -d $seeds ]]; then
    echo "fuzz_$name: seed folder fuzz/seeds/$name is missing" >&2
    return 1
  fi
  mkdir -p "$corpus" "$art" "$(dirname "$log")"
  # New inputs go to the corpus under build-fuzz; the seed folder in the tree stays as it is.
  # shellcheck disable=SC2086
  if $prefix "$exe" -max_total_time="$fuzz_seconds" -timeout=60 -print_final_stats=1 \
    -artifact_prefix="$art/" "$corpus" "$seeds" >"$log" 2>&1; then
    echo "fuzz_$name: ok ($(grep -c . "$log") log lines, $(find "$corpus" -type f | wc -l) corpus files)"
  else
    echo "fuzz_$name: FAILED, end of $log:" >&2
    tail -n 60 "$log" >&2
    echo "fuzz_$name: inputs that failed are in $art" >&2
    return 1
  fi
}

stage_fuzz() {
  local prefix
  prefix=$(sanitizer_prefix address)
  # The fuzz targets link libFuzzer themselves; the coverage instrumentation is needed
  # on every object they contain.
  configure build-fuzz clang clang++ -DFUZZ=ON -DSANITIZE=address \
    -DCMAKE_C_FLAGS=-fsanitize=fuzzer-no-link -DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link
  cmake --build "$root/build-fuzz" -j "$jobs" --target fuzz/all
  local targets=()
  mapfile -t targets < <(find "$root/build-fuzz/fuzz" -maxdepth 1 -type f -name 'fuzz_*' \
    -executable | sort)
  if ((${#targets[@]} == 0)); then
    echo "fuzz/ declares targets but no fuzz_* executable was built" >&2
    return 1
  fi
  echo "running ${#targets[@]} fuzz targets for $fuzz_seconds s each, $jobs at a time"
  local bad=0 running=0 t
  for t in "${targets[@]}"; do
    if ((running >= jobs)); then
      wait -n || bad=1
      running=$((running - 1))
    fi
    run_one_fuzzer "$t" "$prefix" &
    running=$((running + 1))
  done
  while ((running > 0)); do
    wait -n || bad=1
    running=$((running - 1))
  done
  return "$bad"
}

run_stage "format: clang-format, shellcheck, layer order, clang-tidy" stage_format
((format_only)) || run_stage "g++ build and tests (build/)" stage_gcc
if ((!quick && !format_only)); then
  run_stage "clang AddressSanitizer+UBSan (build-asan/)" stage_sanitizer address build-asan
  run_stage "clang ThreadSanitizer (build-tsan/)" stage_sanitizer thread build-tsan
  if fuzz_declared; then
    run_stage "fuzz targets, $fuzz_seconds s each (build-fuzz/)" stage_fuzz
  else
    summary+=("SKIP  fuzz targets (fuzz/ declares none)")
  fi
fi

echo
echo "=== summary"
for line in "${summary[@]}"; do
  echo "$line"
done
exit $failed
