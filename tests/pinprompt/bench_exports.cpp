// The check that every export makes first (is the calling thread inside exit()?), as the cost
// of a cleanApp with no tip pending, beside a bare backtrace() of 64 frames made from the same
// place: from the initial thread and from a worker, near the top of the stack and 40 KiB and
// 100 KiB further down. Prints the ratio of each pair.
#include <benchmark/benchmark.h>

#include <dlfcn.h>
#include <execinfo.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>

namespace {

using VoidFn = void (*)();
VoidFn cleanApp = nullptr;

// Runs the benchmark's loop kib KiB further down the stack.
template <typename Body>
void atDepth(int kib, Body &body)
{
    volatile char frame[1024];
    frame[0] = 0;
    if (kib > 0)
        atDepth(kib - 1, body);
    else
        body();
    benchmark::DoNotOptimize(frame[0]);
}

void BM_CleanApp(benchmark::State &state)
{
    auto body = [&] {
        for (auto _ : state)
            cleanApp();
    };
    atDepth(static_cast<int>(state.range(0)), body);
}

void BM_Backtrace(benchmark::State &state)
{
    auto body = [&] {
        void *frames[64];
        for (auto _ : state)
            benchmark::DoNotOptimize(backtrace(frames, 64));
    };
    atDepth(static_cast<int>(state.range(0)), body);
}

BENCHMARK(BM_CleanApp)->Arg(0)->Arg(40)->Arg(100);
BENCHMARK(BM_Backtrace)->Arg(0)->Arg(40)->Arg(100);

// Remembers each benchmark's time per iteration, under the name of the thread it ran in.
class RatioReporter : public benchmark::ConsoleReporter
{
public:
    std::string thread;
    std::map<std::string, double> perIteration;

    void ReportRuns(const std::vector<Run> &runs) override
    {
        for (const Run &run : runs) {
            if (run.iterations > 0)
                perIteration[thread + " " + run.benchmark_name()] = run.real_accumulated_time / double(run.iterations);
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

} // namespace

int main(int argc, char **argv)
{
    const char *path = std::getenv("PINPROMPT_LIB");
    void *library = path ? dlopen(path, RTLD_NOW | RTLD_LOCAL) : nullptr;
    cleanApp = library ? reinterpret_cast<VoidFn>(dlsym(library, "cleanApp")) : nullptr;
    if (!cleanApp) {
        std::fprintf(stderr, "cannot load cleanApp from PINPROMPT_LIB\n");
        return 1;
    }

    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    reporter.thread = "initial thread";
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::thread([&] {
        reporter.thread = "worker";
        benchmark::RunSpecifiedBenchmarks(&reporter);
    }).join();
    benchmark::Shutdown();

    for (const char *thread : {"initial thread", "worker"}) {
        for (const char *depth : {"0", "40", "100"}) {
            const std::string at = std::string(thread) + " BM_";
            const double check = reporter.perIteration[at + "CleanApp/" + depth];
            const double unwinding = reporter.perIteration[at + "Backtrace/" + depth];
            if (check > 0 && unwinding > 0)
                std::printf("%s, %s KiB down: cleanApp %.2f us, / backtrace(64) = %.2f\n", thread, depth, check * 1e6,
                            check / unwinding);
        }
    }
    return 0;
}
