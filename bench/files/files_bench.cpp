// File throughput in bytes per second: copying memory as the yardstick,
// BLAKE3 alone, and a whole transfer (hash, offer, chunks, acknowledgements,
// the receiver's write, hash and rename) between our two halves in memory.

#include <cstring>
#include <filesystem>
#include <fstream>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <stdlib.h>

#include "ravlon_files/session.hpp"

namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace ravlon_files;

std::vector<std::uint8_t> bytes(std::size_t n) {
    std::vector<std::uint8_t> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(i * 2654435761U >> 13);
    return v;
}

void BM_Memcpy(benchmark::State& state) {
    auto src = bytes(static_cast<std::size_t>(state.range(0)));
    std::vector<std::uint8_t> dst(src.size());
    for (auto _ : state) {
        std::memcpy(dst.data(), src.data(), src.size());
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Memcpy)->Arg(14336)->Arg(1 << 20)->Arg(16 << 20);

void BM_Blake3(benchmark::State& state) {
    auto src = bytes(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(blake3(src));
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Blake3)->Arg(14336)->Arg(1 << 20)->Arg(16 << 20);

class AlwaysYes final : public session::Host {
public:
    asio::awaitable<bool> ask_about_file(std::string, std::uint64_t) override { co_return true; }
    void file_received(std::string) override {}
    void file_not_stored(std::string, session::NotStored) override {}
    void set_progress(std::optional<FileProgress>) override {}
};

void BM_WholeTransfer(benchmark::State& state) {
    std::string t = (fs::temp_directory_path() / "ravlon-bench-XXXXXX").string();
    fs::path dir = ::mkdtemp(t.data());
    auto data = bytes(static_cast<std::size_t>(state.range(0)));
    std::ofstream(dir / "ut.dat", std::ios::binary)
        .write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
    auto& clock = ravlon_grund::real_clock();
    AlwaysYes sender_host, receiver_host;
    for (auto _ : state) {
        asio::io_context io;
        auto [a, b] = session::MemoryChannel::pair();
        auto [a_tx, a_rx] = ravlon_grund::unbounded_queue<fs::path>();
        auto [b_tx, b_rx] = ravlon_grund::unbounded_queue<fs::path>();
        a_tx.send(dir / "ut.dat");
        a_tx.close();
        asio::co_spawn(io, session::run_file_transfers(*a, clock, sender_host, dir / "a", std::move(a_rx)),
                       [&a = a](std::exception_ptr) { a.reset(); });
        asio::co_spawn(io, session::run_file_transfers(*b, clock, receiver_host, dir / "in", std::move(b_rx)),
                       [](std::exception_ptr) {});
        io.run();
        state.PauseTiming();
        fs::remove_all(dir / "in");
        state.ResumeTiming();
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
    fs::remove_all(dir);
}
BENCHMARK(BM_WholeTransfer)->Arg(1 << 20)->Arg(16 << 20)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
