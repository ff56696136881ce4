// kestrel-cli: the recovery engine without a window, for scripts, servers, tests and benchmarks.
#include <fcntl.h>
#include <fnmatch.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app/data_man.h"
#include "app/startup.h"
#include "base/format_utils.h"
#include "base/log.h"
#include "base/messages.h"
#include "cli/cli_output.h"
#include "filetypes/base_type.h"
#include "filetypes/type_table.h"
#include "records/scan_state.h"
#include "recovery/recovery_state.h"
#include "recovery/result_file.h"
#include "scan/scan_man.h"
#include "storage/disk_man.h"
#include "storage/target_guard.h"

using namespace kestrel;

namespace {

constexpr int kExitOk = 0;
constexpr int kExitBad = 1;
constexpr int kExitPartial = 2;

int Fail(const std::string& message) {
    std::fprintf(stderr, "kestrel-cli: %s\n", message.c_str());
    return kExitBad;
}

// The resume question: --resume answers yes; without it a terminal is asked, anything else says no.
bool AnswerResume(int flag) {
    if (flag >= 0) return flag == 1;
    if (!isatty(STDIN_FILENO) || !isatty(STDERR_FILENO)) return false;
    std::fprintf(stderr, "\r\033[KThis device and mode have a saved result file. Continue that scan? [y/N] ");
    std::fflush(stderr);
    char line[16] = {};
    if (!std::fgets(line, sizeof line, stdin)) return false;
    return line[0] == 'y' || line[0] == 'Y';
}

// With --save, Ctrl-C stops the scan instead of the program, so that what was found is saved and a
// later --resume goes on from there; a second Ctrl-C ends the program at once.
void InterruptStopsTheScan() {
    struct sigaction sa {};
    sa.sa_handler = [](int) { GetScanState().stop.store(true, std::memory_order_relaxed); };
    sa.sa_flags = SA_RESETHAND;
    sigaction(SIGINT, &sa, nullptr);
}

// Messages from the worker arrive here; the main thread waits for the ones that end an operation.
class CliSink : public MessageSink {
public:
    void Post(uint32_t id, intptr_t w, intptr_t l) override {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_queue.push_back({id, w, l});
        }
        m_cv.notify_all();
    }
    intptr_t Send(uint32_t id, intptr_t, intptr_t) override {
        if (id == WM_RESULTS_LOAD_ASK) GetScanState().resume_answer = AnswerResume(resume) ? 1 : 0;
        return 0;
    }
    // Waits for message `id`, calling tick about every 200 ms meanwhile.
    template <typename Tick>
    Message WaitFor(uint32_t id, Tick tick) {
        std::unique_lock<std::mutex> lock(m_mutex);
        for (;;) {
            for (auto it = m_queue.begin(); it != m_queue.end(); ++it) {
                if (it->id == id) {
                    Message m = *it;
                    m_queue.erase(it);
                    return m;
                }
            }
            m_cv.wait_for(lock, std::chrono::milliseconds(200));
            lock.unlock();
            tick();
            lock.lock();
        }
    }
    int resume = -1;  // 1 --resume, -1 ask

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::deque<Message> m_queue;
};

struct ScanOptions {
    std::string target;
    std::string mode = "quick";
    std::string fs;
    bool whole_disk = false;
    bool json = false;
    bool resume = false;
    bool save = false;
    std::string save_path;  // empty: the result file of the device and mode
    std::string types;      // --types: the extensions the deep scan looks for (empty: all)
};

int ParseMode(const std::string& name) {
    static const char* kModes[] = {"quick", "damaged", "deep", "format", "deleted", "recycle", "external", "chk"};
    for (int i = 0; i < 8; ++i)
        if (name == kModes[i]) return i;
    return -1;
}

FsCode ParseFs(const std::string& name) {
    if (name == "ntfs") return FS_NTFS;
    // One scanner reads the FAT family and tells the three apart by the boot sector.
    if (name == "fat" || name == "fat32") return FS_FAT32;
    if (name == "fat16") return FS_FAT16;
    if (name == "fat12") return FS_FAT12;
    if (name == "exfat") return FS_EXFAT;
    return FS_UNKNOWN;
}

bool IsLetter(const std::string& t) {
    return (t.size() == 1 || (t.size() == 2 && t[1] == ':')) && std::isalpha(static_cast<unsigned char>(t[0]));
}

std::string ReadableError(const std::string& path, int err) {
    if (err == EACCES || err == EPERM) return "permission denied: " + path + " (run as root)";
    if (err == ENOENT) return "no such file or device: " + path;
    return "cannot read " + path + ": " + std::strerror(err);
}

void DrawProgress(bool tty, const char* what) {
    if (!tty) return;
    ScanState& s = GetScanState();
    double pct = s.progress.load() / 100.0;
    int filled = int(pct / 100.0 * 30);
    std::string bar(size_t(std::clamp(filled, 0, 30)), '#');
    bar.resize(30, ' ');
    std::string name = s.CurrentName();
    if (name.size() > 40) name = name.substr(0, 37) + "...";
    std::fprintf(stderr, "\r\033[K%s [%s] %6.2f%%  %u files  %s", what, bar.c_str(), pct, s.found_count.load(),
                 name.c_str());
    std::fflush(stderr);
}

// The extensions each deep-scan checker can give a found file, by its primary extension (m_ext).
// A checker names its files from their content (a zip holding word/ is a docx, a RIFF form AVI an
// avi), so this lists what those rules produce; keep it beside them when a checker learns a name.
// A checker missing here answers to its primary extension alone.
const std::map<std::string, std::vector<std::string>>& CheckerFamilies() {
    static const std::map<std::string, std::vector<std::string>> families = {
        {"pdf", {"pdf", "ai"}},
        {"doc", {"doc", "xls", "ppt", "max", "amb", "wps", "p65", "jnb", "albm", "xlr", "vsd", "sldprt", "sdc",
                 "sda", "sdd", "qpw", "sdw", "msg", "dgn", "db",  "mdb", "fla",  "pub", "wdb", "mws"}},
        {"zip", {"zip", "docx", "xlsx",  "pptx", "odt",  "ods", "odp",   "odg", "ora", "sxc",      "sxd", "sxw",
                 "sxi", "kra",  "xmind", "xrns", "sh3d", "kmz", "pages", "jar", "xpi", "notebook", "mmap"}},
        {"png", {"png", "mng", "jng"}},
        {"pst", {"pst", "dbx", "wab"}},
        {"riff", {"riff", "avi", "wav", "cda", "cdr", "mid", "agn", "mdl", "qcp", "idf", "aep", "cpr", "ani"}},
        {"asf", {"asf", "wmv", "wma"}},
        {"mkv", {"mkv", "webm", "ebml"}},
        {"mov", {"mov", "mp4", "m4p", "3gp", "3g2", "jp2"}},
        {"txt", {"txt", "html", "h",   "cpp", "py",  "dc",  "ers",   "ics",    "mbox", "java", "pm",  "rtf", "smil",
                 "stl", "xml",  "gsb", "gcs", "fst", "svg", "plist", "prproj", "sla",  "fb2",  "ttd", "xmp"}},
        {"tif", {"tif", "pef", "nef", "dcr", "cr2", "dng", "sr2", "arw"}},
    };
    return families;
}

// `--types images`: the picture checkers (colour profiles, PNG, JPEG, icons, BMP, GIF, Photoshop,
// metafiles, TIFF), by primary extension.
const std::set<std::string> kImageCheckers = {"icc", "png", "jpg", "ico", "bmp", "gif", "psd", "emf", "tif"};

std::vector<std::string> CheckerExtensions(const CBaseType& c) {
    auto it = CheckerFamilies().find(c.m_ext);
    return it == CheckerFamilies().end() ? std::vector<std::string>{c.m_ext} : it->second;
}

// Turns off every deep-scan checker that can name none of the listed extensions; returns the
// message of a bad list (nothing is changed then), or empty.
std::string EnableCheckersFor(const std::string& list) {
    std::set<std::string> wanted;
    bool images = false;
    size_t start = 0;
    while (start <= list.size()) {
        size_t comma = list.find(',', start);
        if (comma == std::string::npos) comma = list.size();
        std::string ext = list.substr(start, comma - start);
        start = comma + 1;
        ext.erase(0, ext.find_first_not_of(" \t."));
        ext.erase(ext.find_last_not_of(" \t") + 1);
        std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return char(std::tolower(c)); });
        if (ext.empty()) continue;
        if (ext == "images")
            images = true;
        else if (ext == "jpeg")
            wanted.insert("jpg");
        else if (ext == "tiff")
            wanted.insert("tif");
        else
            wanted.insert(ext);
    }
    if (wanted.empty() && !images) return "--types needs at least one extension, e.g. --types jpg,png,docx";
    CTypeDataMan& types = CTypeDataMan::Instance();
    types.EnsureCheckers();
    std::set<std::string> known;
    std::vector<bool> enable;
    for (const auto& c : types.Checkers()) {
        bool on = images && c && kImageCheckers.count(c->m_ext) != 0;
        if (c)
            for (const std::string& e : CheckerExtensions(*c)) {
                known.insert(e);
                on = on || wanted.count(e) != 0;
            }
        enable.push_back(on);
    }
    std::string unknown;
    for (const std::string& e : wanted)
        if (!known.count(e)) unknown += (unknown.empty() ? "" : ", ") + e;
    if (!unknown.empty())
        return "unknown extension for --types: " + unknown +
               " (the deep scan finds none such; see kestrel-cli scan --help)";
    for (size_t i = 0; i < enable.size(); ++i)
        if (types.Checkers()[i]) types.Checkers()[i]->m_bEnable = enable[i];
    return "";
}

struct ScanResult {
    int exit_code = kExitOk;
    double seconds = 0;
};

// The recycle bin alone (the user's trash folders): no device is read, so no target is needed.
ScanResult RunRecycleBinScan(CliSink& sink) {
    ScanResult result;
    CScanMan& sm = CDataMan::Instance().ScanMan();
    sm.SetWindow(&sink);
    sm.SetScanMode(SCAN_RECYCLE);
    auto t0 = std::chrono::steady_clock::now();
    if (!CDataMan::Instance().StartScanPath("Recycle")) {
        result.exit_code = Fail("could not start the scan thread");
        return result;
    }
    sink.WaitFor(WM_SCAN_FINISHED, [] {});
    result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    return result;
}

// Resolves the target, configures the controller and runs one scan to its end.
ScanResult RunScan(const ScanOptions& o, CliSink& sink) {
    ScanResult result;
    int mode = ParseMode(o.mode);
    if (mode < 0) {
        result.exit_code =
            Fail("unknown mode: " + o.mode + " (quick, damaged, deep, format, deleted, recycle, external, chk)");
        return result;
    }
    FsCode chosen = FS_UNKNOWN;
    if (!o.fs.empty()) {
        chosen = ParseFs(o.fs);
        if (chosen == FS_UNKNOWN) {
            result.exit_code = Fail("unknown file system: " + o.fs + " (ntfs, fat, fat32, fat16, fat12, exfat)");
            return result;
        }
    }
    if (!o.types.empty()) {
        if (mode != SCAN_DEEP) {
            result.exit_code = Fail("--types works with --mode deep only");
            return result;
        }
        std::string error = EnableCheckersFor(o.types);
        if (!error.empty()) {
            result.exit_code = Fail(error);
            return result;
        }
    }
    if (mode == SCAN_RECYCLE && o.target.empty()) return RunRecycleBinScan(sink);
    if (o.target.empty()) {
        result.exit_code = Fail("missing target: give a block device, an image file or a letter such as D:");
        return result;
    }
    DiskMan& dm = DiskMan::Instance();
    CScanMan& sm = CDataMan::Instance().ScanMan();
    sm.SetWindow(&sink);
    // A script asks about the target alone; the host's trash and backup folders are --mode recycle's.
    sm.SetListElsewhereItems(false);
    sm.SetScanMode(mode);
    sm.SetChosenFileSystem(chosen);

    std::string device;
    if (IsLetter(o.target)) {
        dm.Refresh();
        std::string letter(1, char(std::toupper(static_cast<unsigned char>(o.target[0]))));
        auto v = dm.FindVolume(letter);
        if (!v) {
            result.exit_code = Fail("no volume with the letter " + letter + ": (see kestrel-cli devices)");
            return result;
        }
        std::optional<ScanTarget> target = o.whole_disk ? DiskTarget(v->disk_number) : VolumeTarget(letter);
        if (!target) {
            result.exit_code =
                Fail(o.whole_disk ? "the disk of " + letter + ": is unknown"
                                  : "no volume with the letter " + letter + ": (see kestrel-cli devices)");
            return result;
        }
        sm.SetTarget(*target);
        device = target->device;
    } else {
        RawDevice probe;
        if (!probe.Open(o.target)) {
            result.exit_code = Fail(ReadableError(o.target, errno));
            return result;
        }
        uint8_t sector[512];
        if (probe.ReadAt(sector, sizeof sector, 0) < 0) {
            result.exit_code = Fail(ReadableError(o.target, errno));
            return result;
        }
        probe.Close();
        DiskMan::OpenedTarget t;
        std::string error;
        if (!dm.OpenTarget(o.target, &t, &error)) {
            result.exit_code = Fail(error);
            return result;
        }
        device = o.target;
        if (o.whole_disk || !t.is_volume) {
            if (!o.whole_disk && mode != SCAN_DAMAGED && mode != SCAN_DEEP) {
                result.exit_code = Fail("no NTFS found in " + o.target +
                                        ": no NTFS, FAT or exFAT file system at its "
                                        "start (a disk with a partition table? use --mode damaged)");
                return result;
            }
        }
        sm.SetTarget(OpenedScanTarget(o.target, t, o.whole_disk));
    }

    bool tty = isatty(STDERR_FILENO);
    auto t0 = std::chrono::steady_clock::now();
    sink.resume = o.resume ? 1 : -1;
    if (o.save) InterruptStopsTheScan();
    if (!CDataMan::Instance().StartScan()) {
        result.exit_code = Fail("could not start the scan thread");
        return result;
    }
    sink.WaitFor(WM_SCAN_FINISHED, [&] { DrawProgress(tty, "scanning"); });
    if (tty) std::fprintf(stderr, "\r\033[K");
    result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();

    std::string status = sm.StatusText();
    if (!status.empty()) {
        result.exit_code = Fail("scan of " + o.target + " failed: " + status + " (" + ReadableError(device, EIO) + ")");
        return result;
    }
    if (mode == SCAN_DAMAGED) {
        if (sm.Store().size() <= 1)
            std::fprintf(stderr, "no NTFS, FAT or exFAT boot sector with readable contents found in %s\n",
                         o.target.c_str());
        return result;
    }
    // A deep scan reads content on any file system, and a whole disk is always swept this way.
    if (mode == SCAN_DEEP || sm.Target().whole_disk) return result;
    FsCode found = sm.DetectedFileSystem();
    bool quick_like = mode != SCAN_FORMAT;
    FsCode used = (!quick_like && chosen != FS_UNKNOWN) ? chosen : found;
    if (used == FS_UNKNOWN) {
        result.exit_code = Fail("no NTFS found in " + o.target + " (no NTFS, FAT or exFAT boot sector at its start)");
        return result;
    }
    return result;
}

std::vector<CFileItemData*> SortedRecords(const FileItemMap& store) {
    std::vector<CFileItemData*> v;
    v.reserve(store.size());
    for (const auto& [k, r] : store) v.push_back(r);
    std::sort(v.begin(), v.end(), [](const CFileItemData* a, const CFileItemData* b) { return a->index_ < b->index_; });
    return v;
}

void PrintSummary(const FileItemMap& store, double seconds) {
    uint64_t files = 0, dirs = 0, deleted = 0;
    int64_t bytes = 0;
    for (const auto& [k, r] : store) {
        if (r->is_dir) {
            ++dirs;
        } else {
            ++files;
            // Sizes come from the disk or a result file: the sum stops at the largest value.
            if (r->file_size > 0 && __builtin_add_overflow(bytes, r->file_size, &bytes)) bytes = INT64_MAX;
            deleted += r->is_delete;
        }
    }
    std::fprintf(stderr, "files: %llu, folders: %llu, deleted files: %llu, bytes: %lld (%s), time: %.2f s\n",
                 (unsigned long long)files, (unsigned long long)dirs, (unsigned long long)deleted, (long long)bytes,
                 FormatFileSize(uint64_t(bytes)).c_str(), seconds);
}

int CmdDevices(bool json) {
    DiskMan& dm = DiskMan::Instance();
    dm.Refresh();
    auto volumes = dm.Volumes();
    auto disk_map = dm.Disks();
    std::vector<DiskInfo> disks;
    for (auto& [n, d] : disk_map) disks.push_back(d);
    if (json) {
        for (const auto& v : volumes) std::printf("%s\n", cli::VolumeJson(v).c_str());
        for (const auto& d : disks) std::printf("%s\n", cli::DiskJson(d).c_str());
    } else {
        std::printf("%s", cli::DevicesTable(volumes, disks).c_str());
    }
    return kExitOk;
}

// Saves the scan's results: to FILE, or (empty) to the result file of this device and mode.
int SaveResults(const std::string& path, CliSink& sink) {
    CScanMan& sm = CDataMan::Instance().ScanMan();
    if (!CDataMan::Instance().StartSave({}, path)) return Fail("could not start the save thread");
    sink.WaitFor(WM_RESULTS_SAVED, [] {});
    ResultFiles::Outcome saved = CDataMan::Instance().Results().LastSaveOutcome();
    if (saved.ok) {
        std::fprintf(stderr, "saved %zu records to %s\n", saved.records, saved.path.c_str());
        return kExitOk;
    }
    if (sm.Store().empty()) {
        std::fprintf(stderr, "nothing to save: the scan found no records\n");
        return kExitOk;
    }
    return Fail("cannot save the results to " + saved.path + " (is the folder writable and is there room?)");
}

// Lists the records of a saved result file the way scan lists a scan's.
int CmdImport(const std::string& path, bool json) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0 || access(path.c_str(), R_OK) != 0) return Fail(ReadableError(path, errno));
    if (!S_ISREG(st.st_mode)) return Fail(path + " is not a result file");
    CliSink sink;
    CScanMan& sm = CDataMan::Instance().ScanMan();
    sm.SetWindow(&sink);
    auto t0 = std::chrono::steady_clock::now();
    if (!CDataMan::Instance().StartImport(path)) return Fail("could not start the import thread");
    sink.WaitFor(WM_RESULTS_IMPORTED, [] {});
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (!CDataMan::Instance().Results().LastImportOutcome().ok)
        return Fail(path + " is not a Kestrel result file (or it was saved under another password)");
    std::string out;
    if (!json) out = cli::RecordTableHeader() + "\n";
    for (CFileItemData* rec : SortedRecords(sm.Store())) {
        out += json ? cli::RecordJson(*rec) : cli::RecordTableRow(*rec, sm.VolumeRoot());
        out += '\n';
        if (out.size() > (1 << 20)) {
            std::fwrite(out.data(), 1, out.size(), stdout);
            out.clear();
        }
    }
    std::fwrite(out.data(), 1, out.size(), stdout);
    std::fflush(stdout);
    ResultFileNameParts parts = ParseResultFileName(path);
    std::fprintf(stderr, "result file of disk %u, drive '%s', mode %d; scan position: sector %llu\n", parts.disk_number,
                 parts.drive.c_str(), parts.scan_mode, (unsigned long long)GetScanState().sector_position.load());
    PrintSummary(sm.Store(), seconds);
    return kExitOk;
}

int CmdScan(const ScanOptions& o) {
    CliSink sink;
    ScanResult r = RunScan(o, sink);
    if (r.exit_code != kExitOk) return r.exit_code;
    const FileItemMap& store = CDataMan::Instance().ScanMan().Store();
    auto records = SortedRecords(store);
    std::string out;
    if (!o.json) out = cli::RecordTableHeader() + "\n";
    for (CFileItemData* rec : records) {
        if (o.json)
            cli::AppendRecordJson(out, *rec);
        else
            out += cli::RecordTableRow(*rec, CDataMan::Instance().ScanMan().VolumeRoot());
        out += '\n';
        if (out.size() > (1 << 20)) {
            std::fwrite(out.data(), 1, out.size(), stdout);
            out.clear();
        }
    }
    std::fwrite(out.data(), 1, out.size(), stdout);
    std::fflush(stdout);
    PrintSummary(store, r.seconds);
    // A volume whose own records yield nothing may still hold files its damaged metadata lost.
    const bool metadata_mode = o.mode != "deep" && o.mode != "damaged" && o.mode != "recycle";
    if (metadata_mode &&
        std::none_of(records.begin(), records.end(), [](const CFileItemData* rec) { return !rec->is_dir; }))
        std::fprintf(stderr,
                     "no files found in %s through its file system: if it was damaged or reformatted, "
                     "--mode damaged or --mode deep may still find them\n",
                     o.target.c_str());
    if (o.save) {
        if (int saved = SaveResults(o.save_path, sink); saved != kExitOk) return saved;
    }
    // Files whose records or directories lay on unreadable sectors are missing from the list: say so.
    if (std::string faults = ReadFaults::Instance().Describe(); !faults.empty()) {
        std::fprintf(stderr, "unreadable: %s of %s, read as zeros: files recorded there may be missing\n",
                     faults.c_str(), o.target.c_str());
        return kExitPartial;
    }
    return kExitOk;
}

std::string RelativePath(const CFileItemData& r, const std::string& volume_root) {
    std::string p = r.file_path.str();
    if (p.size() >= volume_root.size()) p = p.substr(volume_root.size());
    std::replace(p.begin(), p.end(), '\\', '/');
    return p + r.file_name;
}

int CmdRecover(const ScanOptions& o, const std::string& out, bool deleted_only, const std::vector<std::string>& globs,
               const std::vector<long long>& indexes, bool flat) {
    if (out.empty()) return Fail("missing --out DIR");
    CliSink sink;
    // Refuse before scanning: the target path is known already for devices.
    std::string device = o.target;
    if (IsLetter(o.target)) {
        DiskMan::Instance().Refresh();
        device = DiskMan::Instance().DevicePathForLetter(std::string(1, char(std::toupper(o.target[0]))));
    }
    std::string why;
    if (!device.empty() && OutputIsOnTarget(out, device, &why))
        return Fail("refusing to write into " + out + ": it is on the device being scanned (" + why +
                    "); choose a folder on another drive");
    ScanResult r = RunScan(o, sink);
    if (r.exit_code != kExitOk) return r.exit_code;
    CScanMan& sm = CDataMan::Instance().ScanMan();
    FileItemMap& store = sm.Store();
    std::set<long long> wanted(indexes.begin(), indexes.end());
    size_t selected = 0;
    int64_t selected_bytes = 0;
    for (const auto& entry : store) {
        CFileItemData* rec = entry.second;
        rec->is_checked = 0;
        if (rec->is_dir && rec->parent_index != RECYCLE_ROOT_INDEX) continue;  // a trashed folder is one item
        bool take;
        if (!wanted.empty()) {
            take = wanted.count(rec->index_) != 0;
        } else {
            take = !deleted_only || rec->is_delete;
            if (take && !globs.empty()) {
                std::string rel = RelativePath(*rec, sm.VolumeRoot());
                take = std::any_of(globs.begin(), globs.end(), [&](const std::string& g) {
                    const std::string& subject = g.find('/') != std::string::npos ? rel : rec->file_name;
                    return fnmatch(g.c_str(), subject.c_str(), 0) == 0;
                });
            }
        }
        if (take) {
            rec->is_checked = 1;
            ++selected;
            selected_bytes += rec->file_size;
        }
    }
    if (selected == 0) {
        std::fprintf(stderr, "nothing to recover: no file matches the selection\n");
        PrintSummary(store, r.seconds);
        return kExitOk;
    }
    // A recycle-bin restore makes the folder itself, once it knows the folder lies in no trash folder.
    if (!sm.ScannedRecycleBinAlone() && !CreateDirectories(out))
        return Fail("cannot create the output folder " + out + ": " + std::strerror(errno));
    CDataMan::Instance().Recovery().keep_dir = !flat;
    CDataMan::Instance().Recovery().pause_after_record = false;  // no window to repaint
    RecoveryState& rs = GetRecoveryState();
    rs.total_bytes = selected_bytes;
    bool tty = isatty(STDERR_FILENO);
    auto t0 = std::chrono::steady_clock::now();
    std::string folder = std::filesystem::absolute(out).lexically_normal().string();
    if (folder.back() != '/') folder += '/';
    auto progress = [&] {
        if (!tty) return;
        std::string name = rs.CurrentName();
        if (name.size() > 40) name = name.substr(0, 37) + "...";
        std::fprintf(stderr, "\r\033[Krecovering %6.2f%%  %u/%zu  %s", rs.percent.load(), rs.done_files.load(),
                     selected, name.c_str());
        std::fflush(stderr);
    };
    if (!CDataMan::Instance().StartRecoverChecked(folder, &sink)) return Fail("could not start the recovery thread");
    sink.WaitFor(WM_RECOVERY_DONE, progress);
    if (tty) std::fprintf(stderr, "\r\033[K");
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    uint32_t failed = rs.failed_files.load();
    uint32_t done = rs.done_files.load();
    const uint32_t partial = rs.partial_files.load();
    std::printf("recovered %u of %zu files (%s) into %s in %.2f s; failed: %u", done >= failed ? done - failed : 0,
                selected, FormatFileSize(uint64_t(rs.done_bytes.load())).c_str(), folder.c_str(), secs, failed);
    if (partial)
        std::printf("; partly recovered: %u (%llu unreadable sectors written as zeros)", partial,
                    (unsigned long long)rs.bad_sectors.load());
    std::printf("\n");
    if (partial) {
        // Every readable byte is in place; the user must know which files have holes, and where.
        for (const std::string& note : rs.PartialNotes()) std::fprintf(stderr, "partly recovered: %s\n", note.c_str());
        if (partial > RecoveryState::kPartialNotes)
            std::fprintf(stderr, "(and %u more)\n", partial - uint32_t(RecoveryState::kPartialNotes));
    }
    // What the scan could not read may hold files that are then missing from the selection.
    const std::string scan_faults = ReadFaults::Instance().Describe();
    if (!scan_faults.empty())
        std::fprintf(stderr,
                     "unreadable while scanning: %s of %s, read as zeros: files recorded there may be missing\n",
                     scan_faults.c_str(), o.target.c_str());
    if (failed || partial || !scan_faults.empty()) {
        std::string info = rs.LastInfo();
        if (failed && !info.empty()) std::fprintf(stderr, "last failure: %s\n", info.c_str());
        if (CDataMan::Instance().LogProblem().empty()) std::fprintf(stderr, "details in %s\n", GetLogPath().c_str());
        return kExitPartial;
    }
    return kExitOk;
}

void AddScanOptions(CLI::App* cmd, ScanOptions& o) {
    cmd->add_option(
        "TARGET", o.target,
        "block device, image file, or a letter such as D: (none with --mode recycle: the recycle bin alone)");
    cmd->add_option("--mode", o.mode, "quick|damaged|deep|format|deleted|recycle|external|chk (default quick)");
    cmd->add_option("--fs", o.fs, "file system for the format scan: ntfs|fat|fat32|fat16|fat12|exfat");
    cmd->add_flag("--whole-disk", o.whole_disk, "scan the whole physical disk holding TARGET");
    cmd->add_flag("--resume", o.resume, "deep and damaged modes: continue from the saved result file of this device");
    cmd->add_option("--types", o.types,
                    "deep mode: look only for these extensions, comma-separated (jpg,png,docx,...), or `images` "
                    "for every picture checker (icc png jpg ico bmp gif psd emf tif). A checker that names "
                    "several extensions runs when any of them or its family is listed (zip: docx xlsx pptx odt "
                    "ods odp ...; doc: xls ppt ...; riff: avi wav ...; mov: mp4 3gp ...; asf: wmv wma; mkv: "
                    "webm; png: mng jng; txt: html rtf xml ...; tif: raw photos) and then finds all of them; "
                    "an unknown extension is refused. NTFS records and FAT/exFAT entries the sweep meets are "
                    "listed as without it")
        ->type_name("EXT[,EXT...]");
}

// The type table: with --generate, data.zt is made from the Type.txt text source (the shipped
// Data/data.zt is made this way); otherwise the table in data.zt is listed as Type.txt lines.
int CmdTypes(const std::string& generate_from, const std::string& data_path) {
    CTypeDataMan& types = CTypeDataMan::Instance();
    std::string path = data_path.empty() ? GetProgramFolder() + "data.zt" : data_path;
    if (!generate_from.empty()) {
        if (!std::filesystem::is_regular_file(generate_from)) return Fail("no such text source: " + generate_from);
        types.SetDataPath(path);
        if (!types.Generate(generate_from)) return Fail("cannot write " + path);
        std::fprintf(stderr, "%zu types written to %s\n", types.Table().size(), path.c_str());
        return kExitOk;
    }
    types.Load(path);
    if (types.Table().empty()) return Fail("no type table in " + path);
    std::string text = FormatTypeText(types.Table());
    std::fwrite(text.data(), 1, text.size(), stdout);
    return kExitOk;
}

// Makes each missing folder of `folder` with mode 0700 (how the per-user state and data folders
// are made), then checks that the last one is this user's own, reached without a link and writable
// by nobody else: the log in it is reopened by name for every line.
bool MakePrivateFolder(const std::string& folder) {
    for (size_t slash = folder.find('/', 1); slash != std::string::npos; slash = folder.find('/', slash + 1))
        mkdir(folder.substr(0, slash).c_str(), 0700);
    if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return false;
    int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st {};
    bool mine = fstat(fd, &st) == 0 && st.st_uid == geteuid() && (st.st_mode & 022) == 0;
    close(fd);
    return mine;
}

// A new folder of this process alone (mode 0700) below `parent`; "" when none can be made.
std::string MakeUniqueFolder(const std::string& parent, const std::string& prefix) {
    std::string pattern = parent + "/" + prefix + "-XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    return mkdtemp(name.data()) ? std::string(name.data()) : "";
}

// The window's start-up without the window: settings, log, crash reporter and type table. Scripts
// may run several copies side by side, so there is no single-instance guard, and each copy has its
// own temp folder and its own log. Both are made so that nothing planted under a guessable name in
// the shared temporary folder can be followed: the temp folder by mkdtemp, the log in the user's
// private state folder (or, when that cannot be made, a folder of its own made by mkdtemp and left
// behind for reading). False, with the reason shown, when there is no temp folder.
bool StartCli() {
    StartupOptions options;
    options.single_instance = false;
    std::error_code ec;
    std::string tmp = std::filesystem::temp_directory_path(ec).string();
    if (ec || tmp.empty()) tmp = "/tmp";
    while (tmp.size() > 1 && tmp.back() == '/') tmp.pop_back();
    options.temp_folder = MakeUniqueFolder(tmp, "kestrel-cli");
    if (options.temp_folder.empty()) {
        Fail("cannot make a temp folder in " + tmp + ": " + std::strerror(errno));
        return false;
    }
    const char* log = std::getenv("KESTREL_LOG");
    if (log && *log) {
        options.log_path = log;  // the user's choice of file, still never followed through a link
    } else {
        std::string folder = StateFolder();
        if (folder.empty() || !MakePrivateFolder(folder)) folder = MakeUniqueFolder(tmp, "kestrel-cli-log");
        // Time and process id: runs side by side, or one after another, keep their own logs.
        if (!folder.empty())
            options.log_path =
                folder + "/kestrel-cli-" + FormatNow("%Y%m%d-%H%M%S") + "-" + std::to_string(::getpid()) + ".log";
        else
            options.log_path = options.temp_folder + "/kestrel-cli.log";
    }
    SetTypeTableLoader([](CDataMan& dm) { CTypeDataMan::Instance().Load(dm.ProgramFolder() + "data.zt"); });
    AppStartup(options);
    const CDataMan& dm = CDataMan::Instance();
    if (!dm.LogProblem().empty())
        std::fprintf(stderr, "kestrel-cli: cannot open the log %s (%s); going on without it\n",
                     dm.LogFilePath().c_str(), dm.LogProblem().c_str());
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"kestrel-cli: find and recover lost files on NTFS volumes, disks and disk images"};
    app.require_subcommand(1);
    bool devices_json = false;
    auto* devices = app.add_subcommand("devices", "list volumes and disks");
    devices->add_flag("--json", devices_json, "JSON Lines output");

    ScanOptions scan_opts;
    auto* scan = app.add_subcommand("scan", "scan a target and list what was found");
    AddScanOptions(scan, scan_opts);
    scan->add_flag("--json", scan_opts.json, "JSON Lines output, one object per record");
    auto* save_opt =
        scan->add_option("--save", scan_opts.save_path,
                         "save the results and the scan position to FILE (--save=FILE), or without FILE "
                         "to the result file of this device and mode; Ctrl-C then stops the scan and saves")
            ->expected(0, 1);

    ScanOptions rec_opts;
    std::string out;
    bool deleted_only = false, flat = false;
    std::vector<std::string> globs;
    std::vector<long long> indexes;
    auto* recover = app.add_subcommand("recover", "scan a target and copy found files into a folder");
    AddScanOptions(recover, rec_opts);
    recover->add_option("--out", out, "output folder (on another drive)");
    recover->add_flag("--deleted", deleted_only, "only deleted files");
    recover->add_option("--match", globs, "glob on the file name (or on dir/name when it holds a /)");
    recover->add_option("--index", indexes, "record index_ to recover (repeatable)");
    recover->add_flag("--flat", flat, "write every file straight into the output folder");

    std::string types_source, types_data;
    auto* types = app.add_subcommand("types", "list the type table, or make data.zt from a Type.txt");
    types->add_option("--generate", types_source, "Type.txt to make data.zt from");
    types->add_option("--data", types_data, "data.zt to read or write (default: beside the program)");

    std::string import_file;
    bool import_json = false;
    auto* import = app.add_subcommand("import", "list the records of a saved result file (.dgrp)");
    import->add_option("FILE", import_file, "result file")->required();
    import->add_flag("--json", import_json, "JSON Lines output, one object per record");

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        if (e.get_exit_code() == 0) return app.exit(e);
        std::fprintf(stderr, "kestrel-cli: %s (see kestrel-cli --help)\n", e.what());
        return kExitBad;
    }
    if (!StartCli()) return kExitBad;
    int rc = kExitBad;
    scan_opts.save = save_opt->count() > 0;
    if (*devices)
        rc = CmdDevices(devices_json);
    else if (*scan)
        rc = CmdScan(scan_opts);
    else if (*recover)
        rc = CmdRecover(rec_opts, out, deleted_only, globs, indexes, flat);
    else if (*import)
        rc = CmdImport(import_file, import_json);
    else if (*types)
        rc = CmdTypes(types_source, types_data);
    AppExit();
    return rc;
}
