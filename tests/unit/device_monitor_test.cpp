// The device monitor's window-free part: reading /proc/partitions, what changed between two reads,
// and the poll and the monitor thread over them.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "platform/device_monitor.h"

namespace kestrel {
namespace {

using namespace std::chrono_literals;

// Both the column titles and the blank line after them have to be skipped by the parser.
constexpr const char* kHeader = "major minor  #blocks  name\n\n";

TEST(DeviceMonitorTest, PartitionsTextGivesNamesAndSizes) {
    // Three lines have exactly four usable fields and are kept, with the block count passed on as
    // printed. The text line, the one with a fifth field and the one that lacks a name are dropped
    // without spoiling their neighbours.
    const std::string text = std::string(kHeader) +
                             "   8        0  500107608 sda\n"
                             "   8        1     524288 sda1\n"
                             "   7        0       8192 loop0\n"
                             "garbage line\n"
                             " 259 0 12 nvme0n1 extra\n"
                             "   8       16\n";
    const std::map<std::string, uint64_t> want = {{"sda", 500107608}, {"sda1", 524288}, {"loop0", 8192}};
    EXPECT_EQ(ParsePartitions(text), want);
    EXPECT_TRUE(ParsePartitions("").empty());
}

TEST(DeviceMonitorTest, DiffNamesWhatCameAndWent) {
    using M = std::map<std::string, uint64_t>;
    struct Case {
        const char* what;
        M before, after;
        // The order matters: removals come before arrivals, and within each group the names follow
        // the map's sorted order, so sdb precedes sdb1.
        std::vector<DeviceEvent> want;
    };
    const auto in = DeviceChange::kArrival;
    const auto out = DeviceChange::kRemoval;
    const Case cases[] = {
        {"nothing", {{"sda", 1}}, {{"sda", 1}}, {}},
        {"stick in", {{"sda", 1}}, {{"sda", 1}, {"sdb", 9}, {"sdb1", 8}}, {{in, "sdb"}, {in, "sdb1"}}},
        {"stick out", {{"sda", 1}, {"sdb", 9}, {"sdb1", 8}}, {{"sda", 1}}, {{out, "sdb"}, {out, "sdb1"}}},
        // A card reader keeps its name: a new medium is a removal and an arrival.
        {"medium swapped", {{"sdc", 100}}, {{"sdc", 200}}, {{out, "sdc"}, {in, "sdc"}}},
        {"both", {{"loop0", 4}}, {{"loop1", 4}}, {{out, "loop0"}, {in, "loop1"}}},
    };
    for (const Case& c : cases) EXPECT_EQ(DiffPartitions(c.before, c.after), c.want) << c.what;
}

// The process id in the path keeps parallel test processes apart. Tests within one process reuse
// the same path, which the destructor clears.
struct PartitionsFile {
    std::filesystem::path path =
        std::filesystem::temp_directory_path() / ("kestrel_partitions_" + std::to_string(::getpid()));
    // Replaces the whole file. The temporary stream is closed at the end of the statement, so the
    // text is in the file when Write returns.
    void Write(const std::string& body) { std::ofstream(path) << kHeader << body; }
    ~PartitionsFile() { std::filesystem::remove(path); }
};

// The first read is the baseline: devices present at start are no arrivals.
TEST(DeviceMonitorTest, ThePollReportsChangesAfterItsFirstRead) {
    PartitionsFile f;
    f.Write("8 0 100 sda\n");
    PartitionsPollSource poll(f.path.string(), 10ms);
    EXPECT_TRUE(poll.Wait(50ms).empty());
    f.Write("8 0 100 sda\n7 0 8 loop0\n");
    std::vector<DeviceEvent> events;
    // A change may take several polls to show, so this waits up to 20 times 50 ms, about a second,
    // and stops at the first batch.
    for (int i = 0; i < 20 && events.empty(); ++i) events = poll.Wait(50ms);
    EXPECT_EQ(events, std::vector<DeviceEvent>({{DeviceChange::kArrival, "loop0"}}));
    f.Write("8 0 100 sda\n");
    // Without this the loop below would end at once, because it runs only while events is empty.
    events.clear();
    for (int i = 0; i < 20 && events.empty(); ++i) events = poll.Wait(50ms);
    EXPECT_EQ(events, std::vector<DeviceEvent>({{DeviceChange::kRemoval, "loop0"}}));
}

// Batches reach the handler on the monitor's thread; the destructor ends the thread even while the
// source has nothing to say.
TEST(DeviceMonitorTest, TheMonitorHandsOverBatchesAndStops) {
    PartitionsFile f;
    f.Write("8 0 100 sda\n");
    std::mutex m;
    std::condition_variable cv;
    std::vector<DeviceEvent> got;
    std::thread::id handler_thread;
    {
        // Declared after the mutex, the condition variable and the list that its handler uses, so
        // it is destroyed before them.
        DeviceMonitor monitor(std::make_unique<PartitionsPollSource>(f.path.string(), 10ms),
                              [&](const std::vector<DeviceEvent>& events) {
                                  std::lock_guard<std::mutex> lock(m);
                                  // Batches are appended, so the result is the same whether the
                                  // removal and the arrival come together or one after the other.
                                  got.insert(got.end(), events.begin(), events.end());
                                  handler_thread = std::this_thread::get_id();
                                  cv.notify_all();
                              });
        f.Write("8 16 50 sdb\n");
        // This lock is declared after the monitor and so is released before the monitor's
        // destructor runs. A handler waiting for the mutex can then finish, and the thread can
        // end.
        std::unique_lock<std::mutex> lock(m);
        ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return got.size() >= 2; }));
    }
    // The monitor is gone by now, so the list is read without the lock.
    EXPECT_EQ(got, std::vector<DeviceEvent>({{DeviceChange::kRemoval, "sda"}, {DeviceChange::kArrival, "sdb"}}));
    EXPECT_NE(handler_thread, std::this_thread::get_id());
}

}  // namespace
}  // namespace kestrel
