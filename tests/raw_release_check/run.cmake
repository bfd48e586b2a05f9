# The raw-release check judged on a small tree: it must fail, name each raw release the tree plants
# and nothing it lets pass (the owners, the simulated platform, the declarations, tests, comments,
# owners' own verbs, a name that only ends in a release's); the Windows machine, once let through,
# is held too.
#   cmake -DCHECK=<check_raw_releases.cmake> -DHERE=<this folder> -P run.cmake
include(${CMAKE_CURRENT_LIST_DIR}/../../cmake/expect_refusal.cmake)
expect_refusal("${CHECK}" "${HERE}/tree" ""
  "legacy/bad.cpp: releases by hand: RegCloseKey(key)"
  "legacy/bad.cpp: releases by hand: if (event) CloseHandle (event)"
  "legacy/bad.cpp: releases by hand: object->Release()"
  "legacy/bad.cpp: releases by hand: CoTaskMemFree(text)"
  "tools/other/tool.cpp: releases by hand: unknown -> Release ( )"
  "tools/other/tool.cpp: releases by hand: holder.get()->Release()"
  "tools/tavrin-sim/wine_machine.cpp: releases by hand: void Done(HANDLE h) { CloseHandle(h) }"
  "7 raw release(s) above")
