# Sourced by the benchmark scripts; needs $src (the repository).

# bench_build BUILD TARGET...: makes BUILD a Release build with the
# benchmarks when it is not configured yet, then builds the targets.
bench_build() {
  bench_dir=$1
  shift
  if [ ! -f "$bench_dir/CMakeCache.txt" ]; then
    cmake -S "$src" -B "$bench_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DORVN_BENCH=ON >/dev/null
  fi
  cmake --build "$bench_dir" --target "$@" >/dev/null
}
