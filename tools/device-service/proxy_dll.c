/* The proxy/stub DLL of the device service's interfaces and of its test control interface. Its
   class id is its own (not the first interface's), so registration can name it without guessing. */
#define PROXY_CLSID_IS {0xC980D9BE, 0x6F67, 0x4687, {0xB6, 0xCC, 0xD4, 0x9C, 0xDB, 0xCE, 0xBF, 0x3E}}
#include "dlldata.c"
