/* Plain declarations: the release calls are named here, not made. */
BOOL WINAPI CloseHandle(HANDLE handle);
LONG WINAPI RegCloseKey(HKEY key);
