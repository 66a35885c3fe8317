#pragma once
// The processes this one started (the web view's), read from /proc.

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace tavrin::bench {

inline int parent_of(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  auto close = line.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream rest(line.substr(close + 2));
  std::string state;
  int ppid = -1;
  rest >> state >> ppid;
  return ppid;
}

// Every live process below this one, up to a few generations deep.
inline std::vector<int> descendant_pids() {
  const int self = getpid();
  std::vector<int> out;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::string n = entry.path().filename();
    if (n.empty() || !std::all_of(n.begin(), n.end(), ::isdigit)) continue;
    const int pid = std::stoi(n);
    for (int p = pid, depth = 0; depth < 8 && p > 1; ++depth) {
      p = parent_of(p);
      if (p == self) {
        out.push_back(pid);
        break;
      }
    }
  }
  return out;
}

}  // namespace tavrin::bench
