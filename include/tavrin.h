/* Tavrin.dll's two exports, for the host process that loads the module (C and C++).
 *
 * Both are called on the same thread: the host's GUI thread, a single-threaded COM apartment (or a
 * thread that has not initialised COM yet) that runs a message loop for as long as the module runs.
 * The card's events and the module's own posted messages reach it only through that loop.
 * docs/hosting.md says more.
 *
 *   InitDLL     starts the synchronizer: a hidden window of the module's own, the device table and
 *               the first sync. Returns when start-up is done. A second call while one runs tears the
 *               first down and starts again.
 *   ReleaseDLL  stops it and releases everything it holds; COM's initialisation on the thread goes
 *               back to what it was before InitDLL. Does nothing when nothing runs.
 *
 * Neither takes an argument, returns a result or reports a failure: a step that fails is skipped.
 * Both use the C calling convention and are exported undecorated, so a host that loads the module
 * at run time looks them up as "InitDLL" and "ReleaseDLL" and calls them through TavrinExportFn.
 */
#ifndef TAVRIN_H
#define TAVRIN_H

#ifndef TAVRIN_API
#ifdef _WIN32
#define TAVRIN_API __declspec(dllimport)
#else
#define TAVRIN_API
#endif
#endif

#ifdef _WIN32
#define TAVRIN_CALL __cdecl
#else
#define TAVRIN_CALL
#endif

#ifdef __cplusplus
extern "C" {
#endif

TAVRIN_API void TAVRIN_CALL InitDLL(void);
TAVRIN_API void TAVRIN_CALL ReleaseDLL(void);

/* The type of both exports, for GetProcAddress. */
typedef void(TAVRIN_CALL* TavrinExportFn)(void);

#define TAVRIN_MODULE_NAME "Tavrin.dll"
#define TAVRIN_INIT_EXPORT "InitDLL"
#define TAVRIN_RELEASE_EXPORT "ReleaseDLL"

#ifdef __cplusplus
}
#endif

#endif /* TAVRIN_H */
