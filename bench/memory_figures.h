#pragma once
// The memory figures page_speed and floor_window report, so that the program
// and the floor are read the same way.

#include "page_probe.h"
#include "proc_tree.h"

#include "base/json.h"

#include <chrono>
#include <string>

namespace tavrin::bench {

// Longer than WebKit's own memory check (every 30 s unless the program sets
// another interval), so a reading at rest comes after it.
inline constexpr int REST_S = 40;

// Each key begins with `prefix`.
inline Json memory_json(const std::string& prefix = "") {
  const GroupMemory m = group_memory();
  return Json{{prefix + "pss_mb", m.pss_mb},         {prefix + "resident_mb", m.resident_mb},
              {prefix + "program_mb", m.own_mb},     {prefix + "web_mb", m.web_mb},
              {prefix + "program_anon_mb", m.own_anon_mb}, {prefix + "web_anon_mb", m.web_anon_mb}};
}

// REST_S seconds at rest: memory after them, keys prefixed "rest_", and the
// page's longest task meanwhile.
inline Json memory_at_rest(PageProbe& probe) {
  probe.run("__probe.resetTasks();");
  PageProbe::pump_for(std::chrono::seconds(REST_S));
  Json r = memory_json("rest_");
  r["rest_longest_task_ms"] = probe.eval("__probe.longest");
  return r;
}

}  // namespace tavrin::bench
