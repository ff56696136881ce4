#pragma once
// The preview of one found file ("preview.xml"): its content (text, picture, PDF, office text, a
// mind map's thumbnail), its first 512 bytes in hexadecimal and its information. The bytes are
// loaded into memory, or the file is recovered into a preview folder of its own for the PDF view;
// that folder is removed however the window closes. Closes with kRecover when a recover button was
// pressed: the owner then opens the recovery dialog for the record.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <QBasicTimer>
#include <QPointer>
#include <QString>

#include "app/ui/qt_message_sink.h"
#include "app/ui/xml_wnd.h"
#include "preview/preview_content.h"

class QImage;
class QLocalServer;
class QLocalSocket;
class QProcess;

namespace kestrel::ui {

class CPreviewWnd : public CBaseWnd {
    Q_OBJECT
public:
    static constexpr int kRecover = 2;
    // Office documents larger than this are parsed on a thread of their own.
    static constexpr size_t kThreadedParseBytes = 819200;

    CPreviewWnd(QWidget* owner, int64_t index);
    ~CPreviewWnd() override;

    void Notify(TNotifyUI& msg) override;
    int Page() const;      // 0 content, 1 hexadecimal, 2 information
    int FilePage() const;  // the content page (PreviewPage)
    // Still waiting for the bytes or the parse.
    bool Loading() const { return m_waiting || m_parsing; }
    const PreviewPlan& Plan() const { return m_plan; }
    // The preview folder and file (empty when the file was not recovered for the preview).
    const std::string& PreviewFolder() const { return m_folder; }
    const std::string& PreviewFile() const { return m_file; }
    // Whether the last office document was parsed off the window's thread (pictures always are).
    bool ParsedOnThread() const { return m_parsedOnThread; }
    intptr_t HandleMessage(uint32_t id, intptr_t wparam, intptr_t lparam);

    // The media player program (default: "player" beside the running program).
    static void SetPlayerProgram(const QString& path);
    // The player has announced itself (the owner's contents are disabled until it ends).
    bool PlayerAnnounced() const { return m_announced; }
    bool HoldsOwner() const { return !m_heldOwnerParts.empty(); }
    bool PlayerRunning() const;

public slots:
    void done(int result) override;

protected:
    void timerEvent(QTimerEvent* e) override;

private:
    void Open();
    void StartPlayer(const CFileItemData& r, const std::string& icon, const HexDump& dump);
    void OnPlayerLine(const QByteArray& line);
    void SendPlay();
    void PlayerEnded();
    void HoldOwner(bool hold);
    void SetFilePage(int page);
    void ShowBytes(std::unique_ptr<std::vector<uint8_t>> bytes);
    void ShowText(const std::string& utf8);
    void ShowImageBytes(std::unique_ptr<std::vector<uint8_t>> bytes);
    bool ShowPicture(const QImage& image);
    // Runs `work` on the parse thread; what it returns runs on the window's thread afterwards.
    void OffThread(std::function<std::function<void()>()> work);
    void ShowOfficeText(std::unique_ptr<std::vector<uint8_t>> bytes, int kind);
    void ShowRecoveredFile();
    void RemovePreviewFolder();

    CQtMessageSink m_sink;
    int64_t m_index;
    std::string m_name, m_extension;
    int32_t m_category = 0;
    bool m_plainText = false;
    PreviewPlan m_plan;
    std::string m_folder, m_file;
    bool m_waiting = false;
    std::atomic<bool> m_parsing{false};
    bool m_parsedOnThread = false;
    std::thread m_parser;

    // Audio and video: the player program, its link, and the watch over it (once a second).
    QProcess* m_player = nullptr;
    QLocalServer* m_playerServer = nullptr;
    QPointer<QLocalSocket> m_playerLink;
    QBasicTimer m_playerWatch;
    bool m_announced = false, m_fileReady = false, m_playSent = false;
    int m_playerAnswer = 0;
    std::vector<QPointer<QWidget>> m_heldOwnerParts;
};

}  // namespace kestrel::ui
