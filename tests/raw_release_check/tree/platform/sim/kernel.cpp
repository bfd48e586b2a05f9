// The simulated platform implements the call.
BOOL WINAPI CloseHandle(HANDLE handle) { return Table().Close(handle) ? TRUE : FALSE; }
