// Dialog template 1000: the synchronizer's hidden window. Read by the resource compiler for
// Tavrin.dll and by the simulated platform, so both create the same window. Plain macros only: the
// resource compiler understands nothing else.
#pragma once

#define TAVRIN_DIALOG_ID 1000
// WS_POPUP | WS_CAPTION | DS_SETFONT; without WS_VISIBLE the window is never shown.
#define TAVRIN_DIALOG_STYLE 0x80C00040
#define TAVRIN_DIALOG_EXSTYLE 0
#define TAVRIN_DIALOG_X 0
#define TAVRIN_DIALOG_Y 0
#define TAVRIN_DIALOG_WIDTH 170
#define TAVRIN_DIALOG_HEIGHT 86
#define TAVRIN_DIALOG_CAPTION "Tavrin"
#define TAVRIN_DIALOG_FONT_SIZE 8
#define TAVRIN_DIALOG_FONT_FACE "MS Shell Dlg"
// English (United States).
#define TAVRIN_RESOURCE_LANGUAGE 1033
