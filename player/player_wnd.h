#pragma once
// The media player's window: the previewed file's name and information, the picture for video, and
// the controls (play/pause, seek, speed, volume, mute, recover). It plays one file; the preview that
// started it decides when (play message) and learns how it ended (closed, or recover).
#include <QWidget>
#include <map>
#include <string>

class QAudioOutput;
class QLabel;
class QMediaPlayer;
class QPushButton;
class QSlider;
class QVideoWidget;

namespace kestrel::player {

class CPlayerWnd : public QWidget {
    Q_OBJECT
public:
    // Answers the preview gets when the player ends.
    static constexpr int kClosed = 0, kRecover = 2;

    // `params`: the parsed parameter string (file_path_name_, file_name_, file_info_, title_text_, ...).
    explicit CPlayerWnd(const std::map<std::string, std::string>& params, QWidget* parent = nullptr);
    ~CPlayerWnd() override;

    // Plays the file named by file_path_name_; `audio` hides the picture.
    void Play(bool audio);
    QMediaPlayer* Player() const { return m_player; }
    QString FilePath() const { return m_path; }
    double Speed() const;

signals:
    // The window is done: kClosed or kRecover.
    void ended(int how);

protected:
    void closeEvent(QCloseEvent* e) override;

private:
    void UpdateTime();
    void SetSpeed(double speed);
    void End(int how);

    QString m_path;
    QMediaPlayer* m_player = nullptr;
    QAudioOutput* m_audio = nullptr;
    QVideoWidget* m_video = nullptr;
    QLabel *m_info = nullptr, *m_time = nullptr, *m_state = nullptr;
    QPushButton *m_playPause = nullptr, *m_mute = nullptr;
    QSlider *m_seek = nullptr, *m_volume = nullptr;
    bool m_ended = false;
    bool m_seeking = false;
};

}  // namespace kestrel::player
