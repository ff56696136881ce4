// The engine's folders include only downwards: base, platform, storage, records, filetypes, scan,
// recovery, preview, app, then the front ends (the windows of app/ui and of any subsystem's ui/ folder, cli,
// wait). An include against that order is a fault even when it links: the next change makes it a cycle.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Bottom to top. "ui" is the windows: app/ui and any subsystem's ui/ folder (recovery/ui, ...).
const std::vector<std::string> kLayers = {"base",     "platform", "storage", "records", "filetypes", "scan",
                                          "recovery", "preview",  "app",     "ui",      "cli",       "wait"};

int Rank(const std::string& layer) {
    for (size_t i = 0; i < kLayers.size(); ++i)
        if (kLayers[i] == layer) return int(i);
    return -1;
}

// The layer a path below the source root belongs to ("recovery/ui/x.cpp" -> "ui"); "" for none.
std::string LayerOf(const std::string& relative) {
    const size_t slash = relative.find('/');
    if (slash == std::string::npos) return "";
    const std::string top = relative.substr(0, slash);
    if (Rank(top) < 0) return "";
    return relative.compare(slash, 4, "/ui/") == 0 ? "ui" : top;
}

// Every include of one layer's sources that names a higher layer, as "file: include".
std::vector<std::string> BackEdges(const fs::path& root) {
    std::vector<std::string> out;
    static const std::regex kInclude(R"re(^\s*#\s*include\s*"([^"]+)")re");
    for (const std::string& top : kLayers) {
        const fs::path dir = root / top;
        if (top == "ui" || !fs::is_directory(dir)) continue;
        for (const auto& entry : fs::recursive_directory_iterator(dir)) {
            const std::string ext = entry.path().extension().string();
            if (!entry.is_regular_file() || (ext != ".cpp" && ext != ".h")) continue;
            const std::string rel = fs::relative(entry.path(), root).generic_string();
            const int from = Rank(LayerOf(rel));
            std::ifstream in(entry.path());
            std::smatch m;
            for (std::string line; std::getline(in, line);) {
                if (!std::regex_search(line, m, kInclude)) continue;
                if (Rank(LayerOf(m[1].str())) > from) out.push_back(rel + ": " + m[1].str());
            }
        }
    }
    return out;
}

void Write(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
}

TEST(Layering, NoFolderIncludesAFolderAboveIt) {
    const std::vector<std::string> edges = BackEdges(KESTREL_SOURCE_DIR);
    std::string all;
    for (const std::string& e : edges) all += "\n  " + e;
    EXPECT_TRUE(edges.empty()) << "includes against the layer order:" << all;
}

TEST(Layering, ABackEdgeIsFound) {
    const fs::path root = fs::temp_directory_path() / ("kestrel-layers-" + std::to_string(::getpid()));
    fs::remove_all(root);
    Write(root / "records/file_item.h", "#include \"base/bytes.h\"\n#include \"scan/fs_base.h\"\n");
    Write(root / "scan/fs_base.h", "#include \"records/file_item.h\"\n#include <vector>\n");
    Write(root / "app/data_man.cpp", "  #  include \"app/ui/main_wnd.h\"\n");
    Write(root / "app/ui/main_wnd.h", "#include \"app/data_man.h\"\n#include \"cli/cli_output.h\"\n");
    Write(root / "cli/main.cpp",
          "#include \"app/ui/main_wnd.h\"\n// #include \"wait/x.h\" in a comment line is not an include\n");
    Write(root / "recovery/ui/recovery_wnd.cpp", "#include \"app/ui/controls.h\"\n#include \"app/data_man.h\"\n");
    Write(root / "recovery/recovery_writer.cpp", "#include \"recovery/ui/recovery_wnd.h\"\n");
    std::vector<std::string> edges = BackEdges(root);
    std::sort(edges.begin(), edges.end());
    const std::vector<std::string> want = {"app/data_man.cpp: app/ui/main_wnd.h", "app/ui/main_wnd.h: cli/cli_output.h",
                                           "records/file_item.h: scan/fs_base.h",
                                           "recovery/recovery_writer.cpp: recovery/ui/recovery_wnd.h"};
    EXPECT_EQ(edges, want);
    fs::remove_all(root);
}

}  // namespace
