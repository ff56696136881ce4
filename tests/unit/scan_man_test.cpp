// The scan controller's dispatch, failure messages and the pause/stop rule.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <vector>

#include "base/message_sink.h"
#include "base/messages.h"
#include "records/scan_state.h"
#include "scan/fs_base.h"
#include "scan/scan_man.h"
#include "storage/disk_man.h"

using namespace kestrel;

namespace {

TEST(ScanMan, ModeNames) {
    CScanMan sm;
    sm.SetScanMode(SCAN_FORMAT);
    EXPECT_EQ(sm.ModeName(), "格式化扫描");
    EXPECT_EQ(GetScanState().scan_mode.load(), SCAN_FORMAT);
    sm.SetScanMode(42);  // unknown modes keep the previous name
    EXPECT_EQ(sm.ModeName(), "格式化扫描");
    EXPECT_STREQ(ScanModeName(7), "chk文件扫描");
    sm.SetScanMode(SCAN_QUICK);
}

TEST(ScanMan, NoDriveSetFinishesWithOpenFailure) {
    RecordingSink sink;
    CScanMan sm(&sink);
    sm.SetScanMode(SCAN_QUICK);
    sm.Scan();
    EXPECT_EQ(sm.StatusText(), "磁盘打开失败!");
    EXPECT_EQ(sink.Count(WM_SCAN_FINISHED), 1u);
    EXPECT_FALSE(sm.IsScanning());
}

TEST(ScanMan, UnknownLetterFinishesWithNamedFailure) {
    RecordingSink sink;
    CScanMan sm(&sink);
    sm.SetScanMode(SCAN_QUICK);
    sm.SetTarget(NamedScanTarget(
        "Y", kUnknownDiskNumber));  // never assigned: letters start at C and the test lists no 22 volumes
    sm.Scan();
    EXPECT_EQ(sm.StatusText().rfind("无法打开分区：", 0), 0u) << sm.StatusText();
    EXPECT_EQ(sink.Count(WM_SCAN_FINISHED), 1u);
}

TEST(ScanMan, RecycleScanPathTouchesNoDevice) {
    RecordingSink sink;
    CScanMan sm(&sink);
    sm.SetScanMode(SCAN_QUICK);
    sm.ScanPath("Recycle");
    EXPECT_EQ(sm.DevicePath(), "");
    EXPECT_EQ(sm.IdentifyHandle(), nullptr);
    EXPECT_TRUE(sm.ScannedRecycleBinAlone());
    EXPECT_EQ(sink.Count(WM_SCAN_FINISHED), 1u);
}

// An operation constructs scanner after scanner: a pause set while the first one ran holds for the next.
TEST(ScanState, ANewScannerKeepsTheUsersPause) {
    ScanState& s = GetScanState();
    s.pause = true;
    FileItemMap store;
    { FsBase next(&store, nullptr); }
    EXPECT_TRUE(s.pause.load());
    s.pause = false;
}

TEST(ScanState, StopWhilePausedEndsAtOnce) {
    ScanState& s = GetScanState();
    s.stop = false;
    s.pause = true;
    std::thread presser([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        s.stop = true;
    });
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(s.ShouldStop());
    presser.join();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
    s.pause = false;
    s.stop = false;
    EXPECT_FALSE(s.ShouldStop());
}

}  // namespace
