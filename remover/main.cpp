// remover: takes the installed Kestrel away again. Started from the menu or as kestrel-remover; the
// install step and the package's scripts also run it with --register / --unregister for the registry
// values alone.
#include <QApplication>
#include <cstdio>
#include <cstring>

#include "app/registry.h"
#include "app/ui/message_wnd.h"
#include "base/format_utils.h"
#include "remover/remover_wnd.h"

using namespace kestrel;

namespace {

std::string ProgramFolderWithoutSlash() {
    std::string folder = GetProgramFolder();
    if (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    return folder;
}

int Refuse(const QString& text) {
    ui::ShowMessage(nullptr, remover::kCaption, text, 1);
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::strcmp(argv[1], "--register") == 0) {
        std::string error;
        if (remover::RegisterInstallation(ProgramFolderWithoutSlash(), &error)) return 0;
        std::fprintf(stderr, "remover: %s\n", error.c_str());
        return 1;
    }
    if (argc == 2 && std::strcmp(argv[1], "--unregister") == 0) {
        if (remover::UnregisterInstallation()) return 0;
        std::fprintf(stderr, "remover: cannot write %s\n", RegistryFilePath().c_str());
        return 1;
    }

    QApplication app(argc, argv);
    ui::ApplyAppStyle(app);
    SingleInstance own_guard;
    QString refusal = remover::StartRefusal(own_guard);
    if (!refusal.isEmpty()) {
        ui::ShowMessage(nullptr, remover::kCaption, refusal, 1);
        return 0;
    }

    remover::RemoverSetup setup;
    setup.program_folder = ProgramFolderWithoutSlash();
    setup.own_program = setup.program_folder + "/remover";
    // A package's files and scripts are the package manager's: removing them behind its back would
    // leave it believing they are still there.
    QString package = remover::OwningPackage(QString::fromStdString(setup.own_program));
    if (!package.isEmpty())
        return Refuse(
            QString("KestrelRecovery 由软件包 %1 安装，请用软件包管理器卸载：\nsudo apt-get remove %1").arg(package));
    std::string error;
    if (!remover::ReadManifest(setup.program_folder + "/" + remover::kManifestName, &setup.manifest, &error))
        return Refuse("无法卸载：" + QString::fromStdString(error));
    setup.exit = [](int code) { QApplication::exit(code); };

    remover::CRemoverWnd window(std::move(setup));
    window.show();
    window.raise();
    window.activateWindow();
    return app.exec();
}
