// Stands for a DLL someone put next to the program under a name it loads.
#include <windows.h>

extern "C" __declspec(dllexport) int Planted() { return 1; }
