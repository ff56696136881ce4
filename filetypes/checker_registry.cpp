#include "filetypes/checker_registry.h"

namespace kestrel {

namespace {
// Registry order is behaviour: the first checker that accepts a sector owns it.
constexpr CheckerRegistryEntry kRegistry[kCheckerSlotCount] = {
    {"CFilePdf", nullptr},  {"CFileDoc", nullptr},  {"CFileZip", nullptr},  {"CFileRar", nullptr},
    {"CFile7z", nullptr},   {"CFileCab", nullptr},  {"CFileIcc", nullptr},  {"CFilePng", nullptr},
    {"CFileJpg", nullptr},  {"CFileIco", nullptr},  {"CFileBmp", nullptr},  {"CFileGif", nullptr},
    {"CFilePsd", nullptr},  {"CFileReg", nullptr},  {"CFileChm", nullptr},  {"CFilePst", nullptr},
    {"CFileWpd", nullptr},  {"CFileEmf", nullptr},  {"CFileMp3", nullptr},  {"CFileRiff", nullptr},
    {"CFileSwf", nullptr},  {"CFileFlv", nullptr},  {"CFileAsf", nullptr},  {"CFileMkv", nullptr},
    {"CFileMov", nullptr},  {"CFileTxt_", nullptr}, {"CFileTiff", nullptr},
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
