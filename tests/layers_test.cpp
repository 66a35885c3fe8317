// The source folders are layers: a file includes only headers of its own
// layer or of one below, and folders of one layer never include each other
// in a circle. This reads every `#include "..."` of the tree and names the
// file and line of each include that breaks the order.

#include "support/sandbox.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace tavrin {
namespace {

namespace fs = std::filesystem;

// Bottom-up. Folders of one rank may include each other one way only.
// generated/ is made by the build from the project version and the page;
// page/ (the embedded page text) is for the window alone.
const std::map<std::string, int>& layer_ranks() {
  static const std::map<std::string, int> ranks = {
      {"base", 0},      {"generated", 0}, {"store", 1}, {"chat", 2},   {"workspace", 3},
      {"mcp", 3},       {"cloud", 3},     {"bridge", 4}, {"app", 5},   {"page", 5},
      {"launcher", 6},
  };
  return ranks;
}

struct Include {
  std::string file;  // relative to the root, e.g. "store/db.cpp"
  int line = 0;
  std::string from_folder;
  std::string to_folder;
  std::string header;
};

std::string where(const Include& inc) {
  return inc.file + ":" + std::to_string(inc.line) + ": #include \"" + inc.header + "\"";
}

std::vector<Include> read_includes(const fs::path& root) {
  static const std::regex include_line(R"(^\s*#\s*include\s*"([^"]+)\")");
  std::vector<Include> out;
  for (const auto& [folder, rank] : layer_ranks()) {
    const fs::path dir = root / folder;
    if (!fs::is_directory(dir)) continue;
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
      const std::string ext = entry.path().extension().string();
      if (!entry.is_regular_file() || (ext != ".cpp" && ext != ".h")) continue;
      std::ifstream in(entry.path());
      std::string text;
      for (int number = 1; std::getline(in, text); ++number) {
        std::smatch m;
        if (!std::regex_search(text, m, include_line)) continue;
        const std::string header = m[1];
        const auto slash = header.find('/');
        // A bare name is a neighbour in the same folder.
        const std::string to = slash == std::string::npos ? folder : header.substr(0, slash);
        out.push_back({fs::relative(entry.path(), root).generic_string(), number, folder, to, header});
      }
    }
  }
  return out;
}

// Every include that points up or out of the known folders, and every
// circle of folders, each named by file and line.
std::vector<std::string> layer_violations(const fs::path& root) {
  const auto& ranks = layer_ranks();
  std::vector<std::string> found;
  std::map<std::string, std::map<std::string, Include>> edges;  // folder -> folder -> first include
  for (const Include& inc : read_includes(root)) {
    auto to = ranks.find(inc.to_folder);
    if (to == ranks.end()) {
      found.push_back(where(inc) + ": folder " + inc.to_folder + " is in no layer");
      continue;
    }
    const int from_rank = ranks.at(inc.from_folder);
    if (to->second > from_rank) {
      found.push_back(where(inc) + ": " + inc.from_folder + " may not include " + inc.to_folder +
                      ", a higher layer");
      continue;
    }
    if (inc.to_folder != inc.from_folder) edges[inc.from_folder].emplace(inc.to_folder, inc);
  }

  // Depth-first search for circles among the folders that remain.
  std::map<std::string, int> mark;  // 1 on the path, 2 done
  std::vector<std::string> path;
  std::set<std::string> reported;
  std::function<void(const std::string&)> visit = [&](const std::string& folder) {
    mark[folder] = 1;
    path.push_back(folder);
    for (const auto& [next, inc] : edges[folder]) {
      if (mark[next] == 1) {
        auto start = std::find(path.begin(), path.end(), next);
        std::string circle;
        std::string detail;
        for (auto it = start; it != path.end(); ++it) {
          const std::string& after = (it + 1 == path.end()) ? next : *(it + 1);
          circle += *it + " -> ";
          detail += "\n  " + where(edges[*it].at(after));
        }
        if (reported.insert(circle).second)
          found.push_back("folders include each other in a circle: " + circle + next + detail);
      } else if (mark[next] == 0) {
        visit(next);
      }
    }
    path.pop_back();
    mark[folder] = 2;
  };
  for (const auto& [folder, rank] : ranks)
    if (mark[folder] == 0) visit(folder);
  return found;
}

std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

TEST(Layers, TheSourceTreeIncludesOnlyDownward) {
  const fs::path root = fs::path(TAVRIN_TESTS_DIR).parent_path();
  ASSERT_TRUE(fs::is_regular_file(root / "bridge" / "api.h")) << root;
  // The reader must see the tree's real includes, or passing proves nothing.
  ASSERT_GT(read_includes(root).size(), 200u);
  const auto violations = layer_violations(root);
  EXPECT_TRUE(violations.empty()) << joined(violations);
}

TEST(Layers, AnUpwardIncludeACircleAndAnUnknownFolderAreNamed) {
  test::TempDir tree;
  test::create_file_with_contents(tree.path() / "store" / "db.cpp",
                                  "#include \"store/db.h\"\n#include \"base/json.h\"\n\n#include \"bridge/api.h\"\n");
  test::create_file_with_contents(tree.path() / "store" / "db.h", "#pragma once\n");
  test::create_file_with_contents(tree.path() / "mcp" / "servers.cpp", "#include \"cloud/http.h\"\n");
  test::create_file_with_contents(tree.path() / "cloud" / "http.cpp",
                                  "#include <curl/curl.h>\n#include \"workspace/tools.h\"\n");
  test::create_file_with_contents(tree.path() / "workspace" / "tools.cpp",
                                  "// #include \"app/app.h\" in a comment counts not\n  #include \"mcp/servers.h\"\n");
  test::create_file_with_contents(tree.path() / "chat" / "x.h", "#include \"util/y.h\"\n");
  test::create_file_with_contents(tree.path() / "app" / "main_window.cpp",
                                  "#include \"page/page.h\"\n#include \"chat/x.h\"\n");

  const auto violations = layer_violations(tree.path());
  const std::string all = joined(violations);
  ASSERT_EQ(violations.size(), 3u) << all;
  EXPECT_NE(all.find("store/db.cpp:4: #include \"bridge/api.h\": store may not include bridge, a higher layer"),
            std::string::npos) << all;
  EXPECT_NE(all.find("chat/x.h:1: #include \"util/y.h\": folder util is in no layer"), std::string::npos) << all;
  EXPECT_NE(all.find("folders include each other in a circle: cloud -> workspace -> mcp -> cloud"),
            std::string::npos) << all;
  for (const char* line : {"cloud/http.cpp:2:", "workspace/tools.cpp:2:", "mcp/servers.cpp:1:"})
    EXPECT_NE(all.find(line), std::string::npos) << line << "\n" << all;
}

}  // namespace
}  // namespace tavrin
