// Listed as temporary: let through until its split.
void Done(HANDLE h) { CloseHandle(h); }
