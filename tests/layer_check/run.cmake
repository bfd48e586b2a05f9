# The layers check judged on a small tree: it must fail, name each include the tree's rules refuse
# and the folder they do not list, and name nothing else.
#   cmake -DCHECK=<check_layers.cmake> -DHERE=<this folder> -P run.cmake
include(${CMAKE_CURRENT_LIST_DIR}/../../cmake/expect_refusal.cmake)
expect_refusal("${CHECK}" "${HERE}/tree" "-DRULES=${HERE}/rules.txt"
  "low/bad.cpp: includes high/high.h, and low/ may not include it"
  "low/bad.cpp: includes <windows.h>, and low/ may include no such header"
  "high/high.cpp: includes low/sub/inner.h, and high/ may not include it"
  "stray/stray.cpp: its folder stray/ has no line in the layers file"
  "4 line(s) above break the layers")
