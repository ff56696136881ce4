#pragma once
// "setting.xml": the file types the deep scan looks for (the type registry's selection, regenerated
// from Data/Type.txt on request) and the program's settings that the user may change.
#include <QMap>
#include <QString>

#include "app/ui/xml_wnd.h"

class QTreeWidget;
class QTreeWidgetItem;

namespace kestrel::ui {

class CSettingWnd : public CBaseWnd {
    Q_OBJECT
public:
    explicit CSettingWnd(QWidget* owner);
    void Notify(TNotifyUI& msg) override;

    // The node of a category identifier ("id_document") or a type's extension ("jpg").
    QTreeWidgetItem* Node(const QString& id) const { return m_nodes.value(id); }
    // The tree's text of a type: " ext (description)", or " ext (EXT 文件)" without a description.
    static QString TypeNodeText(const std::string& ext, const std::string& desc);
    // Data/Type.txt in the program folder.
    static QString TypeSourcePath();

private:
    void InitControls();
    void BuildTypeTree();
    void RestoreDefaults();
    void ConfirmTypes();
    void EditTypeSource();
    void GenerateTypeTable();
    // False, with the message, when the text source is missing.
    bool TypeSourceThere();
    // Writes data.zt; says so when it cannot be written (the selection would be lost at the next start).
    bool SaveTypeTable();

    QTreeWidget* m_tree = nullptr;
    QMap<QString, QTreeWidgetItem*> m_nodes;
};

}  // namespace kestrel::ui
