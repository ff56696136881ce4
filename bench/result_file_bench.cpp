// Saving and importing a large result store: records per second and the file's size.
//
//   result_file_bench [RECORDS] [FOLDER]     (default 1,000,000 records, a temporary folder)
//
// The store looks like a big NTFS scan (bench/synthetic_store.h). Three steps are timed: the
// save (WriteResultFile, one transaction), the read (ReadResultFile into an empty store), and the
// whole import (ResultFiles::ImportScanResults: read, link and count every record).
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>

#include "bench/synthetic_store.h"
#include "records/scan_state.h"
#include "recovery/result_file.h"
#include "recovery/result_file_controller.h"
#include "scan/fs_base.h"
#include "scan/scan_man.h"

using namespace kestrel;

namespace {

double Seconds(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// CPU time of the process: on a busy machine the wall clock also counts other programs' turns.
double CpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

long PeakRssKb() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss;
}

}  // namespace

int main(int argc, char** argv) {
    const size_t records = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1000000;
    std::string folder = argc > 2 ? argv[2] : "";
    bool own_folder = folder.empty();
    if (own_folder) {
        char name[] = "/tmp/kestrel-bench-dgrp-XXXXXX";
        if (!mkdtemp(name)) return 1;
        folder = name;
    }
    const std::string path = folder + "/bench.dgrp";
    GetScanState().scan_mode = SCAN_QUICK;

    auto t0 = std::chrono::steady_clock::now();
    FileItemMap store;
    FillSyntheticStore(store, records);
    std::printf("records: %zu (store filled in %.2f s)\n", store.size(), Seconds(t0));

    t0 = std::chrono::steady_clock::now();
    double c0 = CpuSeconds();
    if (!WriteResultFile(path, store, {123456, 5000}, nullptr)) {
        std::fprintf(stderr, "save failed\n");
        return 1;
    }
    double save_s = Seconds(t0), save_cpu = CpuSeconds() - c0;
    struct stat st {};
    stat(path.c_str(), &st);
    std::printf("save:   %6.2f s (cpu %5.2f s)  %9.0f records/s  file %.1f MB (%.0f bytes/record)\n", save_s, save_cpu,
                double(store.size()) / save_s, double(st.st_size) / 1e6, double(st.st_size) / double(store.size()));

    {
        t0 = std::chrono::steady_clock::now();
        c0 = CpuSeconds();
        FileItemMap back;
        ResultFileInfo info;
        if (!ReadResultFile(path, &back, &info, nullptr, nullptr, nullptr) || back.size() != store.size()) {
            std::fprintf(stderr, "read failed (%zu records)\n", back.size());
            return 1;
        }
        double read_s = Seconds(t0), read_cpu = CpuSeconds() - c0;
        std::printf("read:   %6.2f s (cpu %5.2f s)  %9.0f records/s\n", read_s, read_cpu, double(back.size()) / read_s);
    }
    store.Clear();

    CScanMan sm;
    ResultFiles results(sm);
    t0 = std::chrono::steady_clock::now();
    c0 = CpuSeconds();
    results.ImportScanResults(path);
    double import_s = Seconds(t0), import_cpu = CpuSeconds() - c0;
    if (sm.Store().size() != records) {
        std::fprintf(stderr, "import gave %zu records\n", sm.Store().size());
        return 1;
    }
    std::printf("import: %6.2f s (cpu %5.2f s)  %9.0f records/s  (read, link and count)\n", import_s, import_cpu,
                double(sm.Store().size()) / import_s);
    std::printf("peak RSS: %.0f MB\n", double(PeakRssKb()) / 1024);
    if (own_folder) std::filesystem::remove_all(folder);
    return 0;
}
