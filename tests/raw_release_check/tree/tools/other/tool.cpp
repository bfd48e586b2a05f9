// Two raw Release calls: one oddly spaced, one through get().
int main() {
  IUnknown* unknown = Make();
  unknown -> Release ( );
  holder.get()->Release();
  return 0;
}
