// The layout table of CInterfaceLayoutTest.c, checked as the C++ compiler that builds the library
// lays the C interface out.
#include "CInterfaceLayoutTest.c"
