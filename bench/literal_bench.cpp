/*
 * Times number_text on a real value that grows by 0.001 every iteration.
 */
#include <benchmark/benchmark.h>

#include "core/literal.h"

namespace {

void BM_NumberTextReal(benchmark::State& state) {
  double v = 1234.5678;
  for (auto _ : state) {
    benchmark::DoNotOptimize(dorvane::number_text(v));
    v += 0.001;
  }
}
BENCHMARK(BM_NumberTextReal);

}  // namespace
