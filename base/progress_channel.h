#pragma once
// The progress block that the `wait` helper shows as a bar while the main program works with its
// window disabled: a named shared-memory block of 10 bytes whose first four hold the progress,
// 0..10000, as a little-endian 32-bit integer. Only this side writes; the reader polls.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace kestrel {

// The block's name, shared with `wait`. On Linux it is the POSIX shared-memory object "/" + name.
inline constexpr const char* kProgressBlockName = "{65D4A5D2-B36D-42C6-84D5-C1A06DE0E6FC}";
inline constexpr uint32_t kProgressBlockSize = 10;

// One mapping of the block. An existing block of the same name is taken over, as the desktop's named
// mappings are.
class ProgressChannel {
public:
    ProgressChannel() = default;
    ~ProgressChannel() { Release(); }
    ProgressChannel(const ProgressChannel&) = delete;
    ProgressChannel& operator=(const ProgressChannel&) = delete;

    // Creates (or opens) the block and maps it writable; true when a view exists.
    bool Open(const std::string& name = kProgressBlockName);
    // Stores the value at offset 0; nothing without a view.
    void Write(int32_t value);
    // Unmaps the view and removes the name (a reader that holds it keeps its own mapping).
    void Release();
    bool HasView() const { return m_view != nullptr; }

private:
    int m_handle = -1;
    uint32_t m_viewSize = kProgressBlockSize;
    uint8_t* m_view = nullptr;
    std::string m_name;
};

// The controller's progress-channel field: null until OpenProgressChannel, null again after
// ReleaseProgressChannel. Writers run on worker threads while the window thread opens and releases, so
// the three operations are serialised; a write only touches the block when the value changed.
class ProgressChannelSlot {
public:
    ProgressChannelSlot() = default;
    ~ProgressChannelSlot() { ReleaseProgressChannel(); }
    ProgressChannelSlot(const ProgressChannelSlot&) = delete;
    ProgressChannelSlot& operator=(const ProgressChannelSlot&) = delete;

    bool OpenProgressChannel(const std::string& name = kProgressBlockName);
    void WriteProgress(int32_t value);
    void ReleaseProgressChannel();
    bool IsOpen() const;

private:
    mutable std::mutex m_mutex;
    std::unique_ptr<ProgressChannel> m_channel;
    int32_t m_last = -1;
};

}  // namespace kestrel
