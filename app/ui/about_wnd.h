#pragma once
// "NewAboutWnd.xml": the program's name, version and licence, and the libraries it is built with.
#include "app/ui/xml_wnd.h"

namespace kestrel::ui {

class CAboutWnd : public CBaseWnd {
    Q_OBJECT
public:
    explicit CAboutWnd(QWidget* owner);
};

}  // namespace kestrel::ui
