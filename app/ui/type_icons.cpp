/*
 * Paints file-type and folder icons into images and writes them as PNG files for the type
 * registry. Both drawing functions work in a 32-unit square that is scaled to the size asked for.
 * The registry calls MakeTypeIconFile through the function installed by InstallTypeIconMaker,
 * while MakeCategoryIcons fills the icon folder with the pictures that do not depend on an
 * extension.
 */
#include "app/ui/type_icons.h"

#include <QFile>
#include <QPainter>
#include <QPainterPath>

#include "filetypes/file_type_man.h"
#include "filetypes/type_table.h"

namespace kestrel::ui {

QColor CategoryColour(int category) {
    switch (category) {
        case kCategoryDocument: return QColor(0x2F, 0x80, 0xED);
        case kCategoryPicture: return QColor(0x27, 0xAE, 0x60);
        case kCategoryVideo: return QColor(0x9B, 0x51, 0xE0);
        case kCategoryAudio: return QColor(0xF2, 0x99, 0x4A);
        case kCategoryCompress: return QColor(0xC0, 0x8B, 0x30);
        default: return QColor(0x82, 0x8C, 0x99);
    }
}

QImage DrawTypeIcon(const QString& ext, int category, int size) {
    QImage img(size, size, QImage::Format_ARGB32_Premultiplied);
    img.fill(Qt::transparent);
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    // All coordinates below are in 32nds of the icon. At size 20 the factor is 0.625, so the
    // page's right edge at 27 lands at 16.875.
    p.scale(size / 32.0, size / 32.0);
    const QColor colour = CategoryColour(category);
    // The page with its folded corner.
    QPainterPath page;
    page.moveTo(6, 1.5);
    page.lineTo(20, 1.5);
    page.lineTo(27, 8.5);
    page.lineTo(27, 30.5);
    page.lineTo(6, 30.5);
    page.closeSubpath();
    p.setPen(QPen(colour.darker(115), 1));
    p.setBrush(Qt::white);
    p.drawPath(page);
    p.setBrush(colour.lighter(160));
    p.drawPolygon(QPolygonF({QPointF(20, 1.5), QPointF(20, 8.5), QPointF(27, 8.5)}));
    // The extension on a band of the category's colour.
    p.setPen(Qt::NoPen);
    p.setBrush(colour);
    p.drawRoundedRect(QRectF(2, 15, 24, 11), 2, 2);
    // At most four characters fit the band: "jpeg" becomes "JPEG" at size 6, "jpg" becomes "JPG"
    // at size 8. An empty extension leaves the band blank.
    QString label = ext.left(4).toUpper();
    QFont font;
    font.setBold(true);
    font.setPixelSize(label.size() > 3 ? 6 : 8);
    p.setFont(font);
    p.setPen(Qt::white);
    p.drawText(QRectF(2, 15, 24, 11), Qt::AlignCenter, label);
    return img;
}

QImage DrawFolderIcon(int size) {
    QImage img(size, size, QImage::Format_ARGB32_Premultiplied);
    img.fill(Qt::transparent);
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    p.scale(size / 32.0, size / 32.0);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0xE8, 0xA8, 0x38));
    p.drawRoundedRect(QRectF(2, 6, 12, 6), 2, 2);
    p.drawRoundedRect(QRectF(2, 9, 28, 19), 2.5, 2.5);
    // The lighter front is painted last, over the darker back, which stays visible as a tab and a
    // strip along the top.
    p.setBrush(QColor(0xF7, 0xC5, 0x5C));
    p.drawRoundedRect(QRectF(2, 12, 28, 16), 2.5, 2.5);
    return img;
}

bool MakeTypeIconFile(const std::map<std::string, int>& categories, const std::string& ext,
                      const std::string& png_path) {
    QImage img;
    if (ext.empty()) {
        img = DrawFolderIcon();
    } else {
        auto it = categories.find(ext);
        // An extension missing from the map is drawn as the "other" category.
        img = DrawTypeIcon(QString::fromStdString(ext), it == categories.end() ? kCategoryOther : it->second);
    }
    return img.save(QString::fromStdString(png_path), "PNG");
}

void InstallTypeIconMaker() {
    std::map<std::string, int> categories;
    for (const auto& [ext, data] : CTypeDataMan::Instance().Table()) categories[ext] = data.category;
    // The maker carries its own copy of the map, so later changes to the type table do not reach
    // it.
    CFileTypeMan::Instance().SetIconMaker([categories](const std::string& ext, const std::string& png_path) {
        return MakeTypeIconFile(categories, ext, png_path);
    });
}

void MakeCategoryIcons() {
    const QString folder = QString::fromStdString(CFileTypeMan::Instance().IconFolder());
    if (folder.isEmpty()) return;
    for (int32_t c = 1; c < kCategoryCount; ++c) {
        QString path = folder + "/" + QString::fromUtf8(CategoryInfo(c)->display) + ".png";
        // An existing file is kept, so a changed drawing appears only after the old PNG is
        // removed.
        if (!QFile::exists(path)) DrawTypeIcon(QString(), c).save(path, "PNG");
    }
    if (!QFile::exists(folder + "/file.png")) DrawTypeIcon(QString(), kCategoryOther).save(folder + "/file.png", "PNG");
}

}  // namespace kestrel::ui
