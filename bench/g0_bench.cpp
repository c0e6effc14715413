// The register probe: the cost of one g0_asm call (254 iterations) on the
// processor the benchmark is pinned to.
#include <benchmark/benchmark.h>
#include <stdint.h>
#include <stdlib.h>

#include "g0asm.h"

namespace {

void g0_asm_call(benchmark::State& state) {
    uint64_t word = 0;
    for (auto _ : state) {
        int r = g0_asm(&word);
        benchmark::DoNotOptimize(r);
        if (r != 0) {
            state.SkipWithError("the probe read a non-zero value");
            break;
        }
    }
    benchmark::DoNotOptimize(word);
}

}  // namespace

BENCHMARK(g0_asm_call);
BENCHMARK_MAIN();
