#pragma once
// The type registry's icons, drawn rather than taken from the desktop's icon theme: the registry
// makes them on its start-up worker thread, where only QImage painting is safe, and drawn icons look
// the same on every desktop. A page with a folded corner in the category's colour and the extension
// on it; a folder for folders.
#include <QImage>
#include <QString>
#include <map>
#include <string>

namespace kestrel::ui {

// The category colour of a type icon (categories as in the type table; others grey).
QColor CategoryColour(int category);
QImage DrawTypeIcon(const QString& ext, int category, int size = 32);
QImage DrawFolderIcon(int size = 32);

// The registry's icon maker: ext empty draws the folder. `categories` maps extensions to their
// category (taken once from the type table). True when the PNG was written.
bool MakeTypeIconFile(const std::map<std::string, int>& categories, const std::string& ext,
                      const std::string& png_path);

// Installs the maker on the registry (before it is initialised) and, after, draws the category
// icons of the type tree and the unknown-type icon "file.png" into its icon folder.
void InstallTypeIconMaker();
void MakeCategoryIcons();

}  // namespace kestrel::ui
