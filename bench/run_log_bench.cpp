// The cost of one run-log append beside a plain copy of the same bytes, and the upload of a
// full log (60000 entries) to the stand-in Loader beside one send of the same batch.
#include "platform/net.h"
#include "runtime/loader_link.h"
#include "runtime/run_log.h"
#include "runtime/tool.h"
#include "tests/support/child_process.h"
#include "tests/support/private_network.h"

#include <benchmark/benchmark.h>
#include <cstring>
#include <string>
#include <vector>

namespace {

// sizeof counts the terminating zero, so line_len is 54 while the array holds 55 bytes.
const char line[] = "usb_add: usb:0/140000/0/3 Serial Quibex 4.1 #12345678\n";
const size_t line_len = sizeof line - 1;

void BM_LogAppend(benchmark::State& state)
{
    log_clear_locked();
    for (auto _ : state) {
        // Emptying a full log happens off the clock, so the timed appends go to a log that is
        // below its entry limit.
        if (log_count == LOG_MAX_ENTRIES) {
            state.PauseTiming();
            log_clear_locked();
            state.ResumeTiming();
        }
        log_store(line, line_len);
    }
    log_clear_locked();
}
BENCHMARK(BM_LogAppend);

void BM_PlainCopyOfTheSameBytes(benchmark::State& state)
{
    static char arena[LOG_ARENA_SIZE];
    size_t at = 0;
    for (auto _ : state) {
        // Goes back to the start when the next entry and its zero, 55 bytes together, would run
        // past the arena.
        if (at + line_len + 1 > sizeof arena) at = 0;
        std::memcpy(arena + at, line, line_len);
        arena[at + line_len] = 0;
        benchmark::DoNotOptimize(arena + at);
        at += line_len + 1;
    }
}
BENCHMARK(BM_PlainCopyOfTheSameBytes);

// An upload that succeeds leaves the log empty, so BM_UploadFullLog calls this again before each
// one, with the timer paused.
void fill_log()
{
    log_clear_locked();
    for (int i = 0; i < LOG_MAX_ENTRIES; ++i) log_store(line, line_len);
}

background_child* standin = nullptr;

// Both upload benchmarks share one child process and its connection. The first call decides: later
// calls return its outcome and do not retry. standin is set only once loader_open has returned 1,
// so a non-null pointer also means that the connection was made.
bool start_standin()
{
    static background_child child;
    static bool tried = false;
    if (tried) return standin != nullptr;
    tried = true;
    std::string bin = std::string(QUIBEX_BIN_DIR) + "/loadersim";
    if (!child.start({bin, "--port", "3149"})) return false;
    if (!wait_until([] { return loader_open() == 1; }, 5000)) return false;
    standin = &child;
    return true;
}

void BM_UploadFullLog(benchmark::State& state)
{
    if (!start_standin()) {
        state.SkipWithError("the stand-in Loader did not start");
        return;
    }
    for (auto _ : state) {
        state.PauseTiming();
        fill_log();
        state.ResumeTiming();
        loader_upload_log();
        // Entries still in the log are the sign of a failed upload.
        if (log_count != 0) {
            state.SkipWithError("upload failed");
            return;
        }
    }
    state.SetItemsProcessed(state.iterations() * LOG_MAX_ENTRIES);
}
BENCHMARK(BM_UploadFullLog)->Unit(benchmark::kMillisecond);

void BM_OneSendOfTheWholeBatch(benchmark::State& state)
{
    if (!start_standin()) {
        state.SkipWithError("the stand-in Loader did not start");
        return;
    }
    // The batch is built once, ahead of the timed loop: a line with the entry count, then a header
    // and the text for each entry. The text goes in with its terminating zero, though the header
    // is given the length without it. At 60000 entries the texts alone come to 60000 * 55 =
    // 3300000 bytes.
    std::string batch = "log:" + std::to_string(LOG_MAX_ENTRIES) + "\n";
    unsigned char header[LOADER_RECORD_HEADER];
    loader_record_header(header, (unsigned)line_len, 4, 1, 2);
    for (int i = 0; i < LOG_MAX_ENTRIES; ++i) {
        batch.append((const char*)header, sizeof header);
        batch.append(line, line_len + 1);
    }
    for (auto _ : state) {
        size_t done = 0;
        // One net_send may take only part of the batch, so the loop carries on from done until all
        // of it has gone.
        while (done < batch.size()) {
            int r = net_send(loader_sock, batch.data() + done, (int)(batch.size() - done));
            if (r <= 0) {
                state.SkipWithError("send failed");
                return;
            }
            done += (size_t)r;
        }
    }
    state.SetItemsProcessed(state.iterations() * LOG_MAX_ENTRIES);
}
BENCHMARK(BM_OneSendOfTheWholeBatch)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv)
{
    enter_private_network();  // the Loader ports are fixed; keep off the machine's loopback
    tool_begin("ports");
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // Stopped only after the last benchmark, since they share it; standin stays null if no upload
    // benchmark ran or the start failed.
    if (standin) standin->stop();
    return 0;
}
