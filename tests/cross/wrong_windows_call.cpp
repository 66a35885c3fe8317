// Deliberately wrong: GetCurrentProcessId takes no argument. The Windows
// syntax check must reject this file with the compiler's own error, which it
// can only do when it really compiles against the Windows headers.
#include <windows.h>

DWORD own_process() { return GetCurrentProcessId(42); }
