// Each raw release below is one the check must name; the rest of the file it must let pass.
void Watch(HKEY key, HANDLE event, IUnknown* object, LPWSTR text) {
  RegCloseKey(key);
  if (event) CloseHandle (event);
  object->Release();
  CoTaskMemFree(text);
  // A comment may say CloseHandle(event) or object->Release().
  tavrin::KernelHandle owned(event);
  owned.reset();
  MyCloseHandle(event);
  ULONG STDMETHODCALLTYPE Release() override { return Object::Release(); }
}
