/*
 * Builds the player's window around one QMediaPlayer and keeps the controls and the player in step
 * through signals. Buttons and sliders change the player; its state, position and duration signals
 * change the play button, the seek slider and the clock. Nothing is opened until Play() hands over
 * the path taken from the parameters. Closing the window and the recover button both go through
 * End(), which emits ended() once, so the first of them decides the answer.
 */
#include "player/player_wnd.h"

#include <QAudioOutput>
#include <QCloseEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QMediaPlayer>
#include <QPushButton>
#include <QSlider>
#include <QUrl>
#include <QVBoxLayout>
#include <QVideoWidget>
#include <algorithm>

namespace kestrel::player {
namespace {

QString Q(const std::map<std::string, std::string>& params, const char* key) {
    auto it = params.find(key);
    return it == params.end() ? QString() : QString::fromStdString(it->second);
}

// Negative times count as 0. 65000 ms gives 65 s and "01:05"; 3725000 ms gives 3725 s, so 3725 /
// 3600 = 1, 3725 / 60 % 60 = 2 and 3725 % 60 = 5: "1:02:05".
QString Clock(qint64 ms) {
    const qint64 s = std::max<qint64>(0, ms) / 1000;
    return s >= 3600
               ? QString("%1:%2:%3").arg(s / 3600).arg(s / 60 % 60, 2, 10, QChar('0')).arg(s % 60, 2, 10, QChar('0'))
               : QString("%1:%2").arg(s / 60, 2, 10, QChar('0')).arg(s % 60, 2, 10, QChar('0'));
}

QPushButton* Button(const char* name, const QString& text, const QString& accessible, QWidget* parent) {
    auto* b = new QPushButton(text, parent);
    b->setObjectName(name);
    b->setAccessibleName(accessible);
    b->setToolTip(accessible);
    return b;
}

// These values are exact in binary, so the == inside std::find matches the rate read back from the
// player. A rate outside the table leaves both speed buttons without effect.
constexpr double kSpeeds[] = {0.5, 0.75, 1.0, 1.25, 1.5, 2.0};

}  // namespace

CPlayerWnd::CPlayerWnd(const std::map<std::string, std::string>& params, QWidget* parent) : QWidget(parent) {
    setObjectName("PlayerWnd");
    m_path = Q(params, "file_path_name_");
    const QString name = Q(params, "file_name_");
    const QString title = Q(params, "title_text_");
    setWindowTitle(title.isEmpty() ? name : title);
    resize(820, 560);

    auto* layout = new QVBoxLayout(this);
    auto* heading = new QLabel(title.isEmpty() ? name : title, this);
    heading->setObjectName("playerTitle");
    // A file name may hold text that looks like markup; as plain text it is shown literally.
    heading->setTextFormat(Qt::PlainText);
    layout->addWidget(heading);
    m_video = new QVideoWidget(this);
    m_video->setObjectName("playerVideo");
    m_video->setMinimumSize(320, 180);
    layout->addWidget(m_video, 1);
    m_info = new QLabel(Q(params, "file_info_").replace("\n", "<br>"), this);
    m_info->setObjectName("playerInfo");
    m_info->setTextFormat(Qt::RichText);  // the preview escaped the values
    m_info->setWordWrap(true);
    m_info->hide();
    layout->addWidget(m_info, 1);
    m_state = new QLabel(this);
    m_state->setObjectName("playerState");
    layout->addWidget(m_state);

    auto* controls = new QHBoxLayout;
    controls->setObjectName("medioLayout");
    m_playPause = Button("playPauseOpt", "▶", "播放", this);
    auto* slower = Button("speedDown", "«", "减速", this);
    m_seek = new QSlider(Qt::Horizontal, this);
    m_seek->setObjectName("playSeek");
    m_seek->setAccessibleName("播放进度");
    auto* faster = Button("speedUp", "»", "加速", this);
    m_time = new QLabel("00:00 / 00:00", this);
    m_time->setObjectName("timeLab");
    m_mute = Button("audioOnOff", "静音", "静音", this);
    m_volume = new QSlider(Qt::Horizontal, this);
    m_volume->setObjectName("audioSlid");
    m_volume->setAccessibleName("音量");
    m_volume->setRange(0, 100);
    // The slider's valueChanged is connected further down, so this does not reach the audio
    // output; the output gets its matching 0.8 separately.
    m_volume->setValue(80);
    m_volume->setMaximumWidth(120);
    auto* recover = Button("recoverBtn", "恢复", "恢复此文件", this);
    for (QWidget* w :
         std::initializer_list<QWidget*>{m_playPause, slower, m_seek, faster, m_time, m_mute, m_volume, recover})
        controls->addWidget(w, w == m_seek ? 1 : 0);
    layout->addLayout(controls);

    m_player = new QMediaPlayer(this);
    m_audio = new QAudioOutput(this);
    m_audio->setVolume(0.8f);
    m_player->setAudioOutput(m_audio);
    m_player->setVideoOutput(m_video);

    connect(m_playPause, &QPushButton::clicked, this, [this] {
        if (m_player->playbackState() == QMediaPlayer::PlayingState)
            m_player->pause();
        else
            m_player->play();
    });
    connect(m_player, &QMediaPlayer::playbackStateChanged, this, [this](QMediaPlayer::PlaybackState s) {
        const bool playing = s == QMediaPlayer::PlayingState;
        // Set from the player's signal rather than from the click, so the button also changes when
        // playback stops by itself at the end.
        m_playPause->setText(playing ? "❚❚" : "▶");
        m_playPause->setAccessibleName(playing ? "暂停" : "播放");
    });
    connect(slower, &QPushButton::clicked, this, [this] {
        auto it = std::find(std::begin(kSpeeds), std::end(kSpeeds), Speed());
        if (it != std::begin(kSpeeds) && it != std::end(kSpeeds)) SetSpeed(*(it - 1));
    });
    connect(faster, &QPushButton::clicked, this, [this] {
        auto it = std::find(std::begin(kSpeeds), std::end(kSpeeds), Speed());
        if (it != std::end(kSpeeds) && it + 1 != std::end(kSpeeds)) SetSpeed(*(it + 1));
    });
    connect(m_player, &QMediaPlayer::durationChanged, this, [this](qint64 d) {
        // QSlider counts in int while the player counts in 64-bit milliseconds; values past
        // INT32_MAX, about 24.8 days, are held at that limit.
        m_seek->setRange(0, int(std::min<qint64>(d, INT32_MAX)));
        UpdateTime();
    });
    connect(m_player, &QMediaPlayer::positionChanged, this, [this](qint64 p) {
        // While the user drags, the playing position must not pull the handle away.
        if (!m_seeking) m_seek->setValue(int(std::min<qint64>(p, INT32_MAX)));
        UpdateTime();
    });
    connect(m_seek, &QSlider::sliderPressed, this, [this] { m_seeking = true; });
    connect(m_seek, &QSlider::sliderReleased, this, [this] {
        m_seeking = false;
        m_player->setPosition(m_seek->value());
    });
    // Keyboard and the accessibility interface move the slider without pressing it.
    connect(m_seek, &QSlider::actionTriggered, this, [this](int) {
        // actionTriggered comes before the slider takes its new value; the queued call runs
        // afterwards and reads that new value. During a drag nothing is done here, since
        // sliderReleased does the seek.
        if (!m_seeking)
            QMetaObject::invokeMethod(
                this, [this] { m_player->setPosition(m_seek->value()); }, Qt::QueuedConnection);
    });
    connect(m_volume, &QSlider::valueChanged, this, [this](int v) { m_audio->setVolume(float(v) / 100.0f); });
    connect(m_mute, &QPushButton::clicked, this, [this] {
        m_audio->setMuted(!m_audio->isMuted());
        m_mute->setText(m_audio->isMuted() ? "取消静音" : "静音");
        m_mute->setAccessibleName(m_audio->isMuted() ? "取消静音" : "静音");
    });
    connect(recover, &QPushButton::clicked, this, [this] { End(kRecover); });
    connect(m_player, &QMediaPlayer::errorOccurred, this, [this](QMediaPlayer::Error, const QString& why) {
        m_state->setText("无法播放此文件：" + why.toHtmlEscaped());
    });
}

CPlayerWnd::~CPlayerWnd() = default;

double CPlayerWnd::Speed() const { return m_player->playbackRate(); }

void CPlayerWnd::SetSpeed(double speed) {
    m_player->setPlaybackRate(speed);
    m_state->setText(QString("速度 %1x").arg(speed));
}

void CPlayerWnd::Play(bool audio) {
    // One of the two fills the space: the information for audio, the picture for video.
    m_video->setVisible(!audio);
    m_info->setVisible(audio);
    m_player->setSource(QUrl::fromLocalFile(m_path));
    m_player->play();
}

void CPlayerWnd::UpdateTime() { m_time->setText(Clock(m_player->position()) + " / " + Clock(m_player->duration())); }

void CPlayerWnd::End(int how) {
    // close() below runs closeEvent(), which calls End(kClosed) again. With recover pressed,
    // ended(2) has gone out by then and this test keeps a second ended(0) from following it.
    if (m_ended) return;
    m_ended = true;
    m_player->stop();
    emit ended(how);
    close();
}

void CPlayerWnd::closeEvent(QCloseEvent* e) {
    End(kClosed);
    QWidget::closeEvent(e);
}

}  // namespace kestrel::player
