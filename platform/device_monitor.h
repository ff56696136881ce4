#pragma once
// Block devices coming and going (a USB stick plugged in or pulled out, a loop device attached or
// detached), reported to one handler on a thread of the monitor's own. Where udev runs its monitor
// is used (events after udev has set the device up); elsewhere /proc/partitions is read once a second.
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace kestrel {

enum class DeviceChange { kArrival, kRemoval };

struct DeviceEvent {
    DeviceChange change = DeviceChange::kArrival;
    std::string name;  // the kernel's name: "sdb1", "loop0"
    bool operator==(const DeviceEvent&) const = default;
};

// Where events come from. Wait blocks at most `timeout` and returns what happened meanwhile (empty
// when nothing did); it is called from the monitor's thread only.
class DeviceEventSource {
public:
    virtual ~DeviceEventSource() = default;
    virtual std::vector<DeviceEvent> Wait(std::chrono::milliseconds timeout) = 0;
    // "udev" or "poll", for the log.
    virtual const char* Kind() const = 0;
};

// The devices of a /proc/partitions text: name -> size in 1 KiB blocks. Lines that are not
// "major minor blocks name" are skipped.
std::map<std::string, uint64_t> ParsePartitions(const std::string& text);
// What turned `before` into `after`: removals first (a device whose size changed, as a card reader's
// medium, leaves and comes again), each in name order.
std::vector<DeviceEvent> DiffPartitions(const std::map<std::string, uint64_t>& before,
                                        const std::map<std::string, uint64_t>& after);

// Reads a partitions file every `interval`; the first read is the baseline, not arrivals.
class PartitionsPollSource : public DeviceEventSource {
public:
    explicit PartitionsPollSource(std::string path = "/proc/partitions",
                                  std::chrono::milliseconds interval = std::chrono::seconds(1));
    std::vector<DeviceEvent> Wait(std::chrono::milliseconds timeout) override;
    const char* Kind() const override { return "poll"; }

private:
    std::map<std::string, uint64_t> Read() const;
    std::string m_path;
    std::chrono::milliseconds m_interval;
    std::chrono::steady_clock::time_point m_next;
    std::map<std::string, uint64_t> m_last;
};

// udev's monitor for the block subsystem; null when udev does not run here or cannot be reached.
std::unique_ptr<DeviceEventSource> MakeUdevSource();
// The udev monitor where udev runs, else the /proc/partitions poll.
std::unique_ptr<DeviceEventSource> MakeHostDeviceSource();

// Runs a source on its own thread and hands each non-empty batch to the handler (on that thread).
// The destructor stops and joins it.
class DeviceMonitor {
public:
    using Handler = std::function<void(const std::vector<DeviceEvent>&)>;
    DeviceMonitor(std::unique_ptr<DeviceEventSource> source, Handler handler);
    ~DeviceMonitor();
    DeviceMonitor(const DeviceMonitor&) = delete;
    DeviceMonitor& operator=(const DeviceMonitor&) = delete;

private:
    // How long a stop may wait for the thread.
    static constexpr std::chrono::milliseconds kSlice{200};
    std::unique_ptr<DeviceEventSource> m_source;
    Handler m_handler;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

}  // namespace kestrel
