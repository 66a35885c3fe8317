#pragma once
// Which system the program was built for; the pure choices that depend on it
// take it as an argument so that every system's branch can be tested here.

namespace tavrin {

enum class HostSystem { Linux, Windows, Darwin };

constexpr HostSystem host_system() {
#if defined(_WIN32)
  return HostSystem::Windows;
#elif defined(__APPLE__)
  return HostSystem::Darwin;
#else
  return HostSystem::Linux;
#endif
}

}  // namespace tavrin
