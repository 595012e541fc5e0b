// System DLLs from the system folder only. The programs import at start only
// what their window needs; every other system DLL is delay-loaded (see
// cmake/SystemDlls.cmake) through the hook in system_dll.cpp, which loads it
// here. A DLL of the same name next to the program (a downloads folder) or in
// the current folder is never taken instead.
#pragma once

#include <windows.h>

namespace velmo::win {

// Loads a system DLL by file name ("winhttp.dll") from the system folder, its
// own dependencies too. Null on failure, with GetLastError set.
HMODULE LoadSystemLibrary(const wchar_t* name);

// Makes the system folder the only place the process's later loads by bare
// name search, including loads that system DLLs make on the program's behalf.
// Call first thing at a program's entry. False where the system has no such
// setting (GetLastError tells why); the delay-loaded DLLs are safe either way.
bool RestrictDllSearchToSystem();

}  // namespace velmo::win
