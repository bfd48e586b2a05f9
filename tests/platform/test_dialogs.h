// The dialog templates of the platform tests: 1000 is the module's own hidden window, 1001 a shown
// dialog with two controls. Read by the resource compiler for the Windows test program and by the
// simulated machine's set-up, so both make the same windows. Plain macros only.
#pragma once
#include "resources/dialog1000.h"

#define TEST_HIDDEN_DIALOG_ID TAVRIN_DIALOG_ID
#define TEST_HIDDEN_DIALOG_CAPTION TAVRIN_DIALOG_CAPTION
#define TEST_DIALOG_STYLE TAVRIN_DIALOG_STYLE
#define TEST_SHOWN_DIALOG_ID 1001
#define TEST_SHOWN_DIALOG_CAPTION "Shown"
#define TEST_SHOWN_DIALOG_CONTROLS 2
// An id no template has.
#define TEST_MISSING_DIALOG_ID 4242
