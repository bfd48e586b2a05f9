// Once let through as temporary; now held to the owners like every other file.
void Done(HANDLE h) { CloseHandle(h); }
