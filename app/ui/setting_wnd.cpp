/*
 * Shows the type registry's selection as a two-level tree of tick boxes and the program's settings
 * as check boxes and a combo box. Ticks in the tree are widget state until ConfirmTypes copies
 * them into the registry, then the type table, then the file on disk; the check boxes and the
 * combo box write straight into the shared configuration. BuildTypeTree fills the tree and m_nodes
 * together from the registry. Restoring defaults and regenerating the table are refused while a
 * scan is running, and the latter also while results are held.
 */
#include "app/ui/setting_wnd.h"

#include <QAbstractButton>
#include <QCheckBox>
#include <QComboBox>
#include <QFile>
#include <QSignalBlocker>
#include <QStackedWidget>
#include <QTreeWidget>

#include "app/config.h"
#include "app/data_man.h"
#include "app/ui/message_wnd.h"
#include "app/ui/type_icons.h"
#include "base/format_utils.h"
#include "base/log.h"
#include "filetypes/file_type_man.h"
#include "filetypes/type_table.h"

namespace kestrel::ui {
namespace {

constexpr int kIdRole = Qt::UserRole;  // the node's "DefTreeItemStrID"

QString Q(const std::string& s) { return QString::fromStdString(s); }

// Falls back to an icon drawn from the extension and category when the registry has no icon file
// ready or the file gives a null icon.
QIcon TypeIcon(const TypeInfo& info) {
    if (info.icon_ready && !info.icon_path.empty()) {
        QIcon icon(Q(info.icon_path));
        if (!icon.isNull()) return icon;
    }
    return QIcon(QPixmap::fromImage(DrawTypeIcon(Q(info.ext), info.category)));
}

}  // namespace

CSettingWnd::CSettingWnd(QWidget* owner) : CBaseWnd("setting.xml", owner) {
    setWindowTitle("系统设置");
    InitControls();
}

QString CSettingWnd::TypeSourcePath() { return Q(CDataMan::Instance().ProgramFolder()) + "Data/Type.txt"; }

QString CSettingWnd::TypeNodeText(const std::string& ext, const std::string& desc) {
    const QString e = Q(ext);
    // The two-argument arg() replaces both places in one pass, so a description that itself
    // contains "%1" is left as it is.
    return QString(" %1 (%2)").arg(e, desc.empty() ? e.toUpper() + " 文件" : Q(desc));
}

void CSettingWnd::InitControls() {
    m_tree = FindControl<QTreeWidget>("TypeTreeView");
    BuildTypeTree();
    const CConfig& config = CDataMan::Instance().Config();
    // setChecked raises "selectchanged", not "click", so filling in the boxes does not make Notify
    // write the values back.
    for (auto [name, on] :
         {std::pair{"CloseTipCheckbox", config.m_showCloseBox}, std::pair{"ShowIndexCheckbox", config.m_showIndex},
          std::pair{"DeepTimingCheckbox", config.m_deepTiming}})
        if (auto* box = FindControl<QCheckBox>(name)) box->setChecked(on);
    if (auto* combo = FindControl<QComboBox>("LogoCombo")) {
        // Showing the current level is no choice of one: a level outside the table stays as it is.
        const QSignalBlocker quiet(combo);
        combo->setCurrentIndex(LogLevelIndexOf(config.m_logType));
    }
}

// Sets every box from the registry, so ticks that were not confirmed are dropped; the reload
// button relies on this.
void CSettingWnd::BuildTypeTree() {
    if (!m_tree) return;
    m_tree->clear();
    // Clearing the tree deletes its items, so the pointers kept here must go with them.
    m_nodes.clear();
    CFileTypeMan& registry = CFileTypeMan::Instance();
    QMap<int32_t, QTreeWidgetItem*> categories;
    for (int32_t c = kCategoryDocument; c <= kCategoryOther; ++c) {
        const CategoryRow* row = CategoryInfo(c);
        auto* node = new QTreeWidgetItem(m_tree, {QString::fromUtf8(row->display)});
        node->setData(0, kIdRole, row->identifier);
        node->setIcon(0, QIcon(QPixmap::fromImage(DrawTypeIcon(QString(), c, 20))));
        // A category's box follows its types: ticked when all are, partly when some are.
        node->setFlags(node->flags() | Qt::ItemIsUserCheckable | Qt::ItemIsAutoTristate);
        // Set while the node has no children: later, an auto-tristate node would pass this state
        // on to all its types. Once types are added, the box shown is worked out from theirs.
        node->setCheckState(0, registry.CategoryState(c) ? Qt::Checked : Qt::Unchecked);
        categories[c] = node;
        m_nodes[row->identifier] = node;
    }
    for (const TypeInfo& info : registry.Entries()) {
        QTreeWidgetItem* parent = categories.value(info.category);
        if (!parent) continue;  // a category without a node is not shown
        auto* node = new QTreeWidgetItem(parent, {TypeNodeText(info.ext, info.desc)});
        node->setData(0, kIdRole, Q(info.ext));
        node->setIcon(0, TypeIcon(info));
        node->setFlags(node->flags() | Qt::ItemIsUserCheckable);
        node->setCheckState(0, info.checked ? Qt::Checked : Qt::Unchecked);
        m_nodes[Q(info.ext)] = node;
    }
    m_tree->collapseAll();
}

// Settings take effect at once, and the cancel button does not undo them; it just leaves the
// tree's ticks unapplied. Clicks that match no name here go to the base class, which handles the
// close button.
void CSettingWnd::Notify(TNotifyUI& msg) {
    const QString name = msg.Name();
    CConfig& config = CDataMan::Instance().Config();
    if (msg.sType == "itemselect" && name == "LogoCombo") {
        config.m_logType = LogLevelValueAt(int(msg.wParam));
        return;
    }
    // Switching between two options of a group sends one message for the option turned off (wParam
    // 0) and one for the option turned on (wParam 1); the page follows the second.
    if (msg.sType == "selectchanged" && (name == "FileTypeOpt" || name == "EditOpt") && msg.wParam == 1) {
        if (auto* tab = FindControl<QStackedWidget>("tab_switch")) tab->setCurrentIndex(name == "EditOpt" ? 1 : 0);
        return;
    }
    if (msg.sType != "click") return;
    // The cast is unchecked, so this may be called just for names that belong to buttons. A click
    // is reported after the box has toggled, so the value read is the new one.
    auto ticked = [&] { return static_cast<QAbstractButton*>(msg.pSender)->isChecked(); };
    if (name == "CancelBtn")
        done(0);
    else if (name == "ReloadBtn")
        BuildTypeTree();
    else if (name == "RetryBtn")
        RestoreDefaults();
    else if (name == "ConfirmBtn")
        ConfirmTypes();
    else if (name == "OpenFileBtn")
        EditTypeSource();
    else if (name == "SaveFileBtn")
        GenerateTypeTable();
    else if (name == "CloseTipCheckbox")
        config.m_showCloseBox = ticked();
    else if (name == "ShowIndexCheckbox")
        config.m_showIndex = ticked();
    else if (name == "DeepTimingCheckbox")
        config.m_deepTiming = ticked();
    else
        CBaseWnd::Notify(msg);
}

bool CSettingWnd::SaveTypeTable() {
    if (CTypeDataMan::Instance().Save()) return true;
    const QString path = Q(CTypeDataMan::Instance().DataPath());
    LogError("Save type table failed: " + path.toStdString());
    ShowMessage(this, "提示", "无法写入类型配置文件 " + path + "，所选类型在下次启动时不会保留！", 1);
    return false;
}

// Takes effect without the confirm button: registry, table, tree and file are all changed here.
void CSettingWnd::RestoreDefaults() {
    // Selecting every type also turns every checker on, which a running deep scan reads as it goes.
    if (CDataMan::Instance().ScanMan().IsScanning()) {
        ShowMessage(this, "提示", "扫描进行中，请在扫描结束后再恢复默认值。", 1);
        return;
    }
    CFileTypeMan& registry = CFileTypeMan::Instance();
    registry.SelectAll();
    // The table is what gets saved, so the registry's selection has to be copied into it before
    // SaveTypeTable.
    registry.SyncToTable();
    for (QTreeWidgetItem* node : m_nodes) node->setCheckState(0, Qt::Checked);
    SaveTypeTable();
}

// When the file cannot be written the window stays open, although the registry and table already
// hold the new selection.
void CSettingWnd::ConfirmTypes() {
    CFileTypeMan& registry = CFileTypeMan::Instance();
    for (QTreeWidgetItem* node : m_nodes)
        if (node->parent())
            registry.SetChecked(node->data(0, kIdRole).toString().toStdString(), node->checkState(0) == Qt::Checked);
    registry.SyncToTable();
    if (SaveTypeTable()) done(1);
}

bool CSettingWnd::TypeSourceThere() {
    const QString path = TypeSourcePath();
    if (QFile::exists(path)) return true;
    ShowMessage(this, "提示", QString("类型源文件 %1 不存在，不可编辑和存储！").arg(path), 1);
    return false;
}

void CSettingWnd::EditTypeSource() {
    if (!TypeSourceThere()) return;
    const std::string error = OpenWithShell(TypeSourcePath().toStdString());
    if (error.empty()) return;
    LogError("Open type source failed: " + error);
    ShowMessage(this, "提示", Q(error), 1);
}

void CSettingWnd::GenerateTypeTable() {
    if (!TypeSourceThere()) return;
    CScanMan& scan = CDataMan::Instance().ScanMan();
    // The registry is rebuilt from the new table, which forgets which files were found of each type:
    // results on screen would lose their type lists.
    if (scan.IsScanning() || scan.Store().size() != 0) {
        ShowMessage(this, "提示", "扫描结果仍在使用类型配置，请返回首页后再生成！", 1);
        return;
    }
    if (ShowMessage(this, "提示", "是否重新生成类型配置文件？", 0) != kMsgConfirm) return;
    const QString path = TypeSourcePath();
    // A source that yields no type would leave the deep scan looking for nothing.
    QFile source(path);
    TypeTable parsed;
    // A file that cannot be opened leaves the table empty as well, so it ends in the same message
    // as a source without types.
    if (source.open(QIODevice::ReadOnly)) ParseTypeText(source.readAll().toStdString(), parsed);
    if (parsed.empty()) {
        ShowMessage(this, "提示", "类型源文件 " + path + " 中没有可用的类型，未生成！", 1);
        return;
    }
    // The parsed table serves as a check; Generate is given the path, not the table.
    const bool saved = CTypeDataMan::Instance().Generate(path.toStdString());
    // The tree is rebuilt whether or not the file was written, so that it shows the registry as it
    // now stands.
    BuildTypeTree();
    if (saved)
        ShowMessage(this, "提示", "文件已重新生成！", 1);
    else
        ShowMessage(this, "提示",
                    "类型已重新加载，但无法写入 " + Q(CTypeDataMan::Instance().DataPath()) + "，下次启动时不会保留！",
                    1);
}

}  // namespace kestrel::ui
