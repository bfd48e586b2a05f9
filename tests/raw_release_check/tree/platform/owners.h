// The owners make the calls themselves.
inline void Close(HANDLE h) { CloseHandle(h); }
template <typename T> void Drop(T* p) { p->Release(); }
