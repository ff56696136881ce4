/*
 * Supplies the table of tutorial pages and opens a help page from the program folder with the
 * system's default handler, telling the user when that fails.
 */
#include "app/ui/help_pages.h"

#include <QDesktopServices>
#include <QFileInfo>
#include <QUrl>

#include "app/data_man.h"
#include "app/ui/message_wnd.h"
#include "base/log.h"

namespace kestrel::ui {

// Built on the first call and kept until exit, so callers may hold the reference.
const std::vector<TutorialPage>& TutorialPages() {
    static const std::vector<TutorialPage> pages = {
        {"MenuDeleteRecovery", "误删除文件恢复", "delete.html"},
        {"MenuFormatRecovery", "格式化分区恢复", "format.html"},
        {"MenuRecycleRecovery", "清空回收站恢复", "recycle.html"},
        {"MenuDamageRecovery", "分区丢失或损坏恢复", "damaged.html"},
        {"MenuHDRecovery", "硬盘数据恢复", "harddisk.html"},
        {"MenuURecovery", "U盘数据恢复", "usb.html"},
        {"MenuCardRecovery", "存储卡数据恢复", "card.html"},
        {"MenuDeepRecovery", "深度恢复", "deep.html"},
    };
    return pages;
}

QString HelpPagePath(const QString& file) {
    // The folder has to end with a separator, since "help/" is joined straight on.
    return QString::fromStdString(CDataMan::Instance().ProgramFolder()) + "help/" + file;
}

void OpenHelpPage(QWidget* owner, const QString& file) {
    const QString path = HelpPagePath(file);
    if (!QFileInfo(path).isFile()) {
        LogError("Help page missing: " + path.toStdString());
        ShowMessage(owner, "提示", "帮助页面 " + path + " 不存在，请重新安装程序。", 1);
        return;
    }
    // True means only that the request was passed on, not that a page appeared.
    if (!QDesktopServices::openUrl(QUrl::fromLocalFile(path))) {
        LogError("Help page not opened: " + path.toStdString());
        ShowMessage(owner, "提示", "无法打开帮助页面 " + path + "：未找到打开网页的默认程序。", 1);
    }
}

}  // namespace kestrel::ui
