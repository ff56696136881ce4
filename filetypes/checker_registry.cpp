#include "filetypes/checker_registry.h"

#include "filetypes/checkers/image_bmp.h"
#include "filetypes/checkers/image_emf.h"
#include "filetypes/checkers/image_gif.h"
#include "filetypes/checkers/image_icc.h"
#include "filetypes/checkers/image_ico.h"
#include "filetypes/checkers/image_jpg.h"
#include "filetypes/checkers/image_png.h"
#include "filetypes/checkers/image_psd.h"
#include "filetypes/checkers/image_tiff.h"

namespace kestrel {

namespace {
template <class T> std::unique_ptr<CBaseType> Make() { return std::make_unique<T>(); }

// Registry order is behaviour: the first checker that accepts a sector owns it.
constexpr CheckerRegistryEntry kRegistry[kCheckerSlotCount] = {
    {"CFilePdf", nullptr},
    {"CFileDoc", nullptr},
    {"CFileZip", nullptr},
    {"CFileRar", nullptr},
    {"CFile7z", nullptr},
    {"CFileCab", nullptr},
    {"CFileIcc", Make<CFileIcc>},
    {"CFilePng", Make<CFilePng>},
    {"CFileJpg", Make<CFileJpg>},
    {"CFileIco", Make<CFileIco>},
    {"CFileBmp", Make<CFileBmp>},
    {"CFileGif", Make<CFileGif>},
    {"CFilePsd", Make<CFilePsd>},
    {"CFileReg", nullptr},
    {"CFileChm", nullptr},
    {"CFilePst", nullptr},
    {"CFileWpd", nullptr},
    {"CFileEmf", Make<CFileEmf>},
    {"CFileMp3", nullptr},
    {"CFileRiff", nullptr},
    {"CFileSwf", nullptr},
    {"CFileFlv", nullptr},
    {"CFileAsf", nullptr},
    {"CFileMkv", nullptr},
    {"CFileMov", nullptr},
    {"CFileTxt_", nullptr},
    {"CFileTiff", Make<CFileTiff>},
};
}  // namespace

std::span<const CheckerRegistryEntry> CheckerRegistry() { return kRegistry; }

std::vector<std::unique_ptr<CBaseType>> CreateCheckers() {
    std::vector<std::unique_ptr<CBaseType>> out;
    for (const CheckerRegistryEntry& e : kRegistry)
        if (e.create) out.push_back(e.create());
    return out;
}

}  // namespace kestrel
