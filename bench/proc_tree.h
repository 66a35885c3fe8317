#pragma once
// The processes this one started (the web view's), read from /proc, and
// what memory they hold together with this one.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <unordered_set>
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

// One figure of a process's smaps_rollup in kB ("Pss:", "Anonymous:").
inline long rollup_kb(int pid, const std::string& field) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/smaps_rollup");
  std::string key;
  long value = 0;
  while (f >> key) {
    if (key == field) {
      f >> value;
      return value;
    }
    f.ignore(1 << 20, '\n');
  }
  return 0;
}

// Pss of a process in kB.
inline long pss_kb(int pid) { return rollup_kb(pid, "Pss:"); }

// Resident pages of a group of processes, each physical page counted once.
// Unlike the sum of Pss, it does not move when other programs on the machine
// map the same libraries (a parallel test run lowers Pss by tens of MB).
// Needs root for the frame numbers; answers -1 without them.
inline long group_resident_kb(const std::vector<int>& pids) {
  std::unordered_set<uint64_t> frames;
  const long page = sysconf(_SC_PAGESIZE);
  for (int pid : pids) {
    int fd = open(("/proc/" + std::to_string(pid) + "/pagemap").c_str(), O_RDONLY);
    if (fd < 0) return -1;
    std::ifstream smaps("/proc/" + std::to_string(pid) + "/smaps");
    std::string line;
    uint64_t start = 0, end = 0;
    std::vector<uint64_t> entries;
    while (std::getline(smaps, line)) {
      unsigned long long a = 0, b = 0;
      // A range's header line; its attribute lines ("Rss:", "Anonymous:") never
      // read as two hex numbers joined by "-".
      if (std::sscanf(line.c_str(), "%llx-%llx", &a, &b) == 2) {
        start = a;
        end = b;
        continue;
      }
      long rss = 0;
      // Only ranges with resident pages: the JS heap reserves gigabytes.
      if (std::sscanf(line.c_str(), "Rss: %ld kB", &rss) != 1 || rss == 0) continue;
      entries.resize((end - start) / static_cast<uint64_t>(page));
      ssize_t want = static_cast<ssize_t>(entries.size() * sizeof(uint64_t));
      if (pread(fd, entries.data(), want, static_cast<off_t>(start / page * sizeof(uint64_t))) != want) continue;
      for (uint64_t e : entries) {
        const uint64_t pfn = e & ((uint64_t{1} << 55) - 1);
        if ((e >> 63) & 1) {
          if (pfn == 0) {
            close(fd);
            return -1;
          }
          frames.insert(pfn);
        }
      }
    }
    close(fd);
  }
  return static_cast<long>(frames.size() * static_cast<size_t>(page) / 1024);
}

inline std::string name_of(int pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(f, name);
  return name;
}

struct GroupMemory {
  double pss_mb = 0;        // this process and every process it started
  double resident_mb = -1;  // the same pages counted once; -1 without root
  double own_mb = 0;        // this process alone
  double web_mb = 0;        // the web content process alone
  // Anonymous memory (heaps, JS heap, DOM) of the two: unlike Pss it does not
  // move with how many other processes share the libraries and fonts.
  double own_anon_mb = 0;
  double web_anon_mb = 0;
};

inline GroupMemory group_memory() {
  std::vector<int> group = descendant_pids();
  group.push_back(getpid());
  GroupMemory m;
  long pss = 0;
  for (int pid : group) {
    const long kb = pss_kb(pid);
    pss += kb;
    const double anon_mb = static_cast<double>(rollup_kb(pid, "Anonymous:")) / 1024.0;
    if (pid == getpid()) {
      m.own_mb = static_cast<double>(kb) / 1024.0;
      m.own_anon_mb = anon_mb;
    }
    if (name_of(pid).rfind("WebKitWebProces", 0) == 0) {
      m.web_mb += static_cast<double>(kb) / 1024.0;
      m.web_anon_mb += anon_mb;
    }
  }
  m.pss_mb = static_cast<double>(pss) / 1024.0;
  if (long kb = group_resident_kb(group); kb >= 0) m.resident_mb = static_cast<double>(kb) / 1024.0;
  return m;
}

}  // namespace tavrin::bench
