/*
 * Holds the fixed table of checkers and builds a working set from it. Each table row pairs a class
 * name with a factory function; CheckerRegistry exposes the rows without creating anything, while
 * CreateCheckers calls the factories from first to last. Rows must stay in step with the
 * CheckerSlot enum, because they are matched to it by position alone.
 */
#include "filetypes/checker_registry.h"

#include "filetypes/checkers/archive_7z.h"
#include "filetypes/checkers/archive_cab.h"
#include "filetypes/checkers/archive_rar.h"
#include "filetypes/checkers/archive_zip.h"
#include "filetypes/checkers/doc_chm.h"
#include "filetypes/checkers/doc_compound.h"
#include "filetypes/checkers/doc_pdf.h"
#include "filetypes/checkers/doc_pst.h"
#include "filetypes/checkers/doc_reg.h"
#include "filetypes/checkers/doc_txt.h"
#include "filetypes/checkers/doc_wpd.h"
#include "filetypes/checkers/image_bmp.h"
#include "filetypes/checkers/image_emf.h"
#include "filetypes/checkers/image_gif.h"
#include "filetypes/checkers/image_icc.h"
#include "filetypes/checkers/image_ico.h"
#include "filetypes/checkers/image_jpg.h"
#include "filetypes/checkers/image_png.h"
#include "filetypes/checkers/image_psd.h"
#include "filetypes/checkers/image_tiff.h"
#include "filetypes/checkers/media_asf.h"
#include "filetypes/checkers/media_flv.h"
#include "filetypes/checkers/media_mkv.h"
#include "filetypes/checkers/media_mov.h"
#include "filetypes/checkers/media_mp3.h"
#include "filetypes/checkers/media_riff.h"
#include "filetypes/checkers/media_swf.h"

namespace kestrel {

namespace {
// Gives every concrete checker a factory of the one function type that
// CheckerRegistryEntry::create can hold.
template <class T>
std::unique_ptr<CBaseType> Make() {
    // The result converts to a base pointer; deleting through it is sound because CBaseType has a
    // virtual destructor.
    return std::make_unique<T>();
}

// Registry order is behaviour: the first checker that accepts a sector owns it.
constexpr CheckerRegistryEntry kRegistry[kCheckerSlotCount] = {
    {"CFilePdf", Make<CFilePdf>}, {"CFileDoc", Make<CFileDoc>},   {"CFileZip", Make<CFileZip>},
    {"CFileRar", Make<CFileRar>}, {"CFile7z", Make<CFile7z>},     {"CFileCab", Make<CFileCab>},
    {"CFileIcc", Make<CFileIcc>}, {"CFilePng", Make<CFilePng>},   {"CFileJpg", Make<CFileJpg>},
    {"CFileIco", Make<CFileIco>}, {"CFileBmp", Make<CFileBmp>},   {"CFileGif", Make<CFileGif>},
    {"CFilePsd", Make<CFilePsd>}, {"CFileReg", Make<CFileReg>},   {"CFileChm", Make<CFileChm>},
    {"CFilePst", Make<CFilePst>}, {"CFileWpd", Make<CFileWpd>},   {"CFileEmf", Make<CFileEmf>},
    {"CFileMp3", Make<CFileMp3>}, {"CFileRiff", Make<CFileRiff>}, {"CFileSwf", Make<CFileSwf>},
    {"CFileFlv", Make<CFileFlv>}, {"CFileAsf", Make<CFileAsf>},   {"CFileMkv", Make<CFileMkv>},
    {"CFileMov", Make<CFileMov>}, {"CFileTxt_", Make<CFileTxt_>}, {"CFileTiff", Make<CFileTiff>},
    {"CFileText", Make<CFileText>},
};
}  // namespace

// The span refers to static storage, so it stays valid after the call.
std::span<const CheckerRegistryEntry> CheckerRegistry() { return kRegistry; }

std::vector<std::unique_ptr<CBaseType>> CreateCheckers() {
    std::vector<std::unique_ptr<CBaseType>> out;
    // A null factory is skipped and leaves no gap: were slot 2 empty, the checker of slot 3 would
    // land at index 2, so a result index equals its slot only while no earlier slot is empty.
    for (const CheckerRegistryEntry& e : kRegistry)
        if (e.create) out.push_back(e.create());
    return out;
}

}  // namespace kestrel
