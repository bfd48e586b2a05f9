// The module's version: in Tavrin.dll's version information, and in what the tools that run it say.
#pragma once

#define TAVRIN_VERSION 1,0,0,0
#define TAVRIN_VERSION_TEXT "1.0.0.0"
