// Hashing an OS image: throughput, and that the resident memory does not grow with the file.
//   build/default/bench/md5_bench [--benchmark_filter=...]
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/md5.h"

namespace {

long MaxRssKiB() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// A file of the given size with varied bytes, removed when the run ends.
struct ImageFile {
  std::string path;
  explicit ImageFile(std::size_t bytes) {
    path = (std::filesystem::temp_directory_path() / ("md5-bench-" + std::to_string(getpid()))).string();
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    std::vector<char> block(1 << 20);
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 131 + 7);
    for (std::size_t written = 0; written < bytes; written += block.size())
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
  }
  ~ImageFile() { std::remove(path.c_str()); }
};

void BM_HashFileMd5(benchmark::State& state) {
  const auto bytes = static_cast<std::size_t>(state.range(0)) << 20;
  ImageFile image(bytes);
  long before = MaxRssKiB();
  monitor::platform::HashFileMd5(image.path);  // warm the page cache: the figure is the digest, not the disk
  for (auto _ : state) {
    auto result = monitor::platform::HashFileMd5(image.path);
    benchmark::DoNotOptimize(result.value);
    if (result.error) state.SkipWithError(result.error->c_str());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  state.counters["max_rss_growth_KiB"] = static_cast<double>(MaxRssKiB() - before);
}
BENCHMARK(BM_HashFileMd5)->Arg(16)->Arg(256)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
