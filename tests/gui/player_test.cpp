// The media player plays what ffmpeg made: the position advances, the duration is the file's, and
// its controls and its recover button act.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QMediaPlayer>
#include <QStandardPaths>
#include <QTemporaryDir>

#include "gui_helpers.h"
#include "player/player_wnd.h"

namespace kestrel::player {
namespace {

using ui::test::RunTool;
using ui::test::WaitUntil;

TEST(PlayerTest, PlaysAVideoAndAnMp3) {
    if (QStandardPaths::findExecutable("ffmpeg").isEmpty()) GTEST_SKIP() << "ffmpeg is missing";
    QTemporaryDir dir;
    const QString clip = dir.filePath("clip.mp4"), tone = dir.filePath("tone.mp3");
    // Both files are made three seconds long, which gives the duration check a known number and
    // leaves time to pause before the end.
    ASSERT_TRUE(RunTool("ffmpeg", {"-v", "error", "-f", "lavfi", "-i", "testsrc=duration=3:size=320x240:rate=25",
                                   "-pix_fmt", "yuv420p", clip}));
    ASSERT_TRUE(RunTool("ffmpeg", {"-v", "error", "-f", "lavfi", "-i", "sine=frequency=440:duration=3", tone}));
    for (const auto& [path, audio] : {std::pair{clip, false}, std::pair{tone, true}}) {
        SCOPED_TRACE(path.toStdString());
        CPlayerWnd w({{"file_path_name_", path.toStdString()}, {"file_name_", "clip"}, {"file_info_", "<b>x</b>"}});
        w.show();
        w.Play(audio);
        QMediaPlayer* p = w.Player();
        // An error ends the wait as well, so a file that can't be played fails at the next check
        // with its message instead of using up the 20 seconds.
        ASSERT_TRUE(WaitUntil([&] { return p->position() > 400 || p->error() != QMediaPlayer::NoError; }, 20000))
            << "position " << p->position();
        ASSERT_EQ(p->error(), QMediaPlayer::NoError) << p->errorString().toStdString();
        // Encoded audio comes in whole frames, so the length may miss 3000 ms slightly; 2850 to
        // 3150 passes.
        EXPECT_NEAR(double(p->duration()), 3000.0, 150.0);
        // Pause holds the position; faster raises the speed one step.
        w.findChild<QAbstractButton*>("playPauseOpt")->click();
        ASSERT_TRUE(WaitUntil([&] { return p->playbackState() == QMediaPlayer::PausedState; }));
        const qint64 held = p->position();
        // The condition is never true, so this is a plain wait of 300 ms. A player that kept
        // running would move far more than the 50 ms allowed below.
        WaitUntil([] { return false; }, 300);
        EXPECT_LE(p->position() - held, 50);
        w.findChild<QAbstractButton*>("speedUp")->click();
        EXPECT_DOUBLE_EQ(w.Speed(), 1.25);
        int how = -1;
        // The connection must exist before the click. The lambda runs during the click, so the
        // result can be read straight after it.
        QObject::connect(&w, &CPlayerWnd::ended, [&](int h) { how = h; });
        w.findChild<QAbstractButton*>("recoverBtn")->click();
        EXPECT_EQ(how, CPlayerWnd::kRecover);
    }
}

}  // namespace
}  // namespace kestrel::player
